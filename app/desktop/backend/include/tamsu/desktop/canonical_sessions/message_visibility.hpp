#pragma once
// Which messages of a session a reader's cursor may rest on.

#include <optional>
#include <string>
#include <string_view>

#include "tamsu/desktop/canonical_sessions/core.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions {

// The newest message (highest sequence, then latest creation) that is not a
// fork-snapshot copy, not still sending or processing, and not a hidden
// title notice; none when there is no such message.
Result<std::optional<std::string>> latest_readable_session_message_id(session::sqlite::Connection& conn,
                                                                      std::string_view session_id);

}  // namespace tamsu::desktop::canonical_sessions
