#include "tamsu/runtime/session_connections.hpp"

#include "tamsu/session/schema.hpp"

namespace tamsu::runtime {

session::SessionConnection wrap_conn(session::sqlite::Connection conn) {
  return session::SharedConnection::make(std::move(conn));
}

session::SessionConnection open_sibling_conn(const session::sqlite::Connection& conn) {
  return wrap_conn(session::open_like(conn));
}

}  // namespace tamsu::runtime
