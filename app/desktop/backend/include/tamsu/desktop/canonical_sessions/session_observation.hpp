#pragma once
// An observing agent's reads of a canonical session (the read_session tool):
// the index of a window of messages, selected messages in pages of text, the
// member directory, and one attached image. Reads only, on the caller's
// connection.

#include <cstddef>
#include <string>
#include <string_view>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/tools/types/session_observation.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::session_observation {

inline constexpr std::uint64_t kDefaultWindowSize = 30;
inline constexpr std::uint64_t kMaxWindowSize = 80;
inline constexpr std::size_t kMessageTextPage = 1200;

Result<tools::ReadSessionResponse> read_session_for_observation_in_db(session::sqlite::Connection& conn,
                                                                      const tools::ReadSessionRequest& request);

// At most `max` characters; a cut text ends in "…". Not trimmed.
std::string truncate_text(std::string_view text, std::size_t max);
// "%text%" with "%", "_" and "\" escaped by "\", for LIKE ... ESCAPE '\'.
std::string escaped_like_contains(std::string_view text);

}  // namespace tamsu::desktop::canonical_sessions::session_observation
