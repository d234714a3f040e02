#include "tamsu/desktop/canonical_sessions/core.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "tamsu/core/stamp.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions {

std::int64_t now_ms(const session::sqlite::Connection& conn) { return core::now_ms(conn.clock()); }

std::string hash_hex(std::string_view text, std::size_t bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  std::size_t n = std::min<std::size_t>(bytes, length);
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0x0f];
  }
  return out;
}

// Paths that are not valid UTF-8 keep their bytes; both the id and the stored
// root use this same text, so they always agree.
std::string folder_display_text(const std::filesystem::path& folder) { return folder.string(); }

std::string stable_profile_id(const std::filesystem::path& folder) {
  return "profile:" + hash_hex(folder_display_text(folder), 10);
}

}  // namespace tamsu::desktop::canonical_sessions
