#pragma once
// Which external events the store already holds: the references among those
// asked for which a message with that transport and event id exists.

#include <cstddef>
#include <vector>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"

namespace tamsu::desktop::canonical_sessions::commands::catalog::message_sources {

inline constexpr std::size_t kMessageSourceLookupLimit = 50000;

// Trimmed, blank and repeated references dropped, in order of first occurrence.
Result<std::vector<CanonicalMessageSourceRef>> existing_message_sources_in_db(
    session::sqlite::Connection& conn, std::vector<CanonicalMessageSourceRef> sources);
Result<std::vector<CanonicalMessageSourceRef>> desktop_canonical_existing_message_sources(
    std::vector<CanonicalMessageSourceRef> sources);

}  // namespace tamsu::desktop::canonical_sessions::commands::catalog::message_sources
