#pragma once
// The small lookups the mirror of desktop sessions asks before it copies a
// message: whether a session holds an id, and whether an agent reply with the
// same words already came in through another transport.

#include <cstdint>
#include <string_view>

#include "tamsu/desktop/canonical_sessions/core.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::message_lookup {

Result<bool> canonical_message_exists(session::sqlite::Connection& conn, std::string_view session_id,
                                      std::string_view message_id);
// Equal after trimming, or after removing every White_Space character; an
// empty text is similar to nothing.
bool similar_agent_message_text(std::string_view a, std::string_view b);
// An agent turn of an owned or external agent from `source_transport`,
// created within `window_ms` of `created_at_ms` (inclusive), with similar text.
Result<bool> similar_agent_message_exists(session::sqlite::Connection& conn, std::string_view session_id,
                                          std::string_view text, std::string_view source_transport,
                                          std::int64_t created_at_ms, std::int64_t window_ms);

}  // namespace tamsu::desktop::canonical_sessions::message_lookup
