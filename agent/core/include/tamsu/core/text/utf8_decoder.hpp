#pragma once
// Incremental UTF-8 decoding of a byte stream that arrives in arbitrary
// pieces. A character split between two pieces is held back and completed by
// the next one; every invalid sequence becomes U+FFFD (one per maximal invalid
// subpart, as the Unicode standard recommends), so the output is always valid
// UTF-8.

#include <cstdint>
#include <string>
#include <string_view>

namespace tamsu::core::text {

class Utf8Decoder {
 public:
  // Decodes the next piece. The result stays valid until the next call; when
  // the piece is valid and nothing is held back it is a view of `bytes` itself.
  std::string_view decode(std::string_view bytes);
  // The end of the stream: a held-back incomplete character becomes U+FFFD.
  std::string_view finish();

  // Bytes this decoder copied into its own buffer (for measurements).
  std::uint64_t bytes_copied() const { return bytes_copied_; }

 private:
  std::string out_;
  char pending_[4] = {};
  std::size_t pending_size_ = 0;
  std::uint64_t bytes_copied_ = 0;
};

}  // namespace tamsu::core::text
