#pragma once
// Ids the store makes up: a prefix and the 32 lowercase hexadecimal digits of
// a random (version 4) UUID, without hyphens.

#include <uuid/uuid.h>

#include <string>
#include <string_view>

namespace tamsu::desktop::canonical_sessions::detail {

inline std::string generated_id(std::string_view prefix) {
  uuid_t raw;
  uuid_generate_random(raw);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(prefix);
  for (unsigned char byte : raw) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

}  // namespace tamsu::desktop::canonical_sessions::detail
