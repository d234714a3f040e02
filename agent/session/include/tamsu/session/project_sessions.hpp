#pragma once
// The sessions of scope "project", for the project groups of a listing.

#include <vector>

#include "tamsu/session/store.hpp"

namespace tamsu::session {

// Those rows of list_all_sessions, in its order.
std::vector<SessionRow> list_project_sessions(sqlite::Connection& conn);

}  // namespace tamsu::session
