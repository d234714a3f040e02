#pragma once
// Session rows of many ids read at once, for callers that would otherwise
// look them up one statement at a time.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/session/sqlite.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::session {

// The rows of those of `session_ids` that exist, by id, read in one statement.
std::map<std::string, SessionRow, std::less<>> get_sessions(sqlite::Connection& conn,
                                                            const std::vector<std::string_view>& session_ids);

}  // namespace tamsu::session
