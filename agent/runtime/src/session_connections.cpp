#include "tamsu/runtime/session_connections.hpp"

#include "tamsu/session/schema.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::runtime {

session::SessionConnection wrap_conn(session::sqlite::Connection conn) {
  return session::SharedConnection::make(std::move(conn));
}

session::SessionConnection open_sibling_conn(const session::sqlite::Connection& conn) {
  // An in-memory store lives only while a connection to it is open: its
  // second one is opened now, while the first certainly is.
  if (conn.filename().empty()) return wrap_conn(session::open_like(conn));
  // A file's is opened by its first user, on a blocking thread: a turn with
  // no plugin, reflection or task call never reads the schema twice.
  auto open = [name = conn.filename(), vfs = conn.vfs(),
               clock = conn.shared_clock()]() -> asio::awaitable<session::sqlite::Connection> {
    auto job = [&name, &vfs, &clock] {
      session::sqlite::Connection sibling = session::open_db(name, vfs);
      sibling.set_clock(clock);
      return sibling;
    };
    co_return co_await tools::run_blocking_as_thrown(std::move(job));
  };
  return session::SharedConnection::deferred(std::move(open));
}

}  // namespace tamsu::runtime
