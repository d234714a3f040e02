#pragma once
// Listings of the desktop catalogue beyond the store's own: the sessions of
// scope "project" for the project groups, and the chat sessions of a folder
// for a caller that orders them itself.

#include <string_view>
#include <vector>

#include "tamsu/session/store.hpp"

namespace tamsu::session {

// Those rows of list_all_sessions, in its order.
std::vector<SessionRow> list_project_sessions(sqlite::Connection& conn);

// The rows of list_sessions in no set order: it reads no entries.
std::vector<SessionRow> list_sessions_unordered(sqlite::Connection& conn, std::string_view cwd);

}  // namespace tamsu::session
