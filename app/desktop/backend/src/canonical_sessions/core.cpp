#include "tamsu/desktop/canonical_sessions/core.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "tamsu/core/stamp.hpp"
#include "tamsu/core/text/digest.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions {

std::int64_t now_ms(const session::sqlite::Connection& conn) { return core::now_ms(conn.clock()); }

std::string hash_hex(std::string_view text, std::size_t bytes) {
  const std::array<unsigned char, 32> digest = core::text::sha256(text);
  return core::text::lower_hex(std::span(digest).first(std::min(bytes, digest.size())));
}

// Paths that are not valid UTF-8 keep their bytes; both the id and the stored
// root use this same text, so they always agree.
std::string folder_display_text(const std::filesystem::path& folder) { return folder.string(); }

std::string stable_profile_id(const std::filesystem::path& folder) {
  return "profile:" + hash_hex(folder_display_text(folder), 10);
}

}  // namespace tamsu::desktop::canonical_sessions
