#pragma once
// A new private chat with an agent (the default local one, or the agent of
// one of the user's own agent conversations) gets its canonical session the
// moment the desktop session is made, with its identities and metadata.

#include <optional>
#include <string>
#include <string_view>

#include "tamsu/desktop/canonical_sessions/core.hpp"

namespace tamsu::desktop::canonical_sessions::side_sessions {

// Nothing is written before the checks pass (the local profile's identities
// may be made by the lookups).
Result<void> initialize_private_side_session(std::string_view new_session_id,
                                             const std::optional<std::string>& source_session_id,
                                             std::string_view working_directory);

}  // namespace tamsu::desktop::canonical_sessions::side_sessions
