#pragma once
// The shared handles through which a session's parts reach its store: the
// front end's own connection, and the second one that the plugin context,
// the reflection and task-operator runtimes and the turns share.

#include "tamsu/session/shared_connection.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::runtime {

// The shared handle for a connection the caller opened itself.
session::SessionConnection wrap_conn(session::sqlite::Connection conn);

// A second connection to the same database: the same file through the full
// opening steps, done by the handle's first `lock()` (which throws the
// opening error), or the same in-memory store, opened now (throws here).
session::SessionConnection open_sibling_conn(const session::sqlite::Connection& conn);

}  // namespace tamsu::runtime
