#pragma once
// Incremental UTF-8 decoding of command output with a fast path: a piece of
// plain ASCII, with no character held back from the piece before, is its own
// decoding and skips the validating decoder.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "tamsu/core/text/utf8_decoder.hpp"

namespace tamsu::tools::bash::detail {

class StreamDecoder {
 public:
  std::string_view decode(std::string_view bytes) {
    if (!holding_ && is_ascii(bytes)) return bytes;
    holding_ = ends_incomplete(bytes);
    return decoder_.decode(bytes);
  }
  std::string_view finish() {
    holding_ = false;
    return decoder_.finish();
  }

 private:
  static bool is_ascii(std::string_view s) {
    const char* p = s.data();
    std::size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) return false;
    }
    for (; n > 0; ++p, --n) {
      if (static_cast<unsigned char>(*p) & 0x80) return false;
    }
    return true;
  }

  // Whether the piece ends inside a multi-byte character, so the decoder
  // holds its start back for the next piece.
  static bool ends_incomplete(std::string_view s) {
    std::size_t back = 0;
    while (back < 4 && back < s.size()) {
      auto c = static_cast<unsigned char>(s[s.size() - 1 - back]);
      if ((c & 0xC0) != 0x80) {
        std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return back + 1 < need;
      }
      ++back;
    }
    // Only continuation bytes at the end: held back when a lead byte may
    // still be pending in the decoder from before this piece.
    return back == s.size();
  }

  core::text::Utf8Decoder decoder_;
  bool holding_ = false;
};

}  // namespace tamsu::tools::bash::detail
