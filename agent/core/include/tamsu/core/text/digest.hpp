#pragma once
// Hashes of byte strings, computed here rather than through OpenSSL: a run
// that only needs a digest (request metrics, lock and artifact names, cache
// keys) then never maps and sets up the crypto library.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tamsu::core::text {

// SHA-256 (FIPS 180-4) of the bytes; the processor's SHA instructions when it
// has them.
std::array<unsigned char, 32> sha256(std::string_view bytes);

// SHA-256 fed in pieces (a file read a part at a time, fields with their
// separators): the digest of all the pieces joined.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The digest of what was fed so far; more may be fed after.
  std::array<unsigned char, 32> finish() const;

 private:
  std::uint32_t state_[8];
  unsigned char pending_[64];  // the bytes past the last whole block
  std::size_t pending_size_ = 0;
  std::uint64_t length_ = 0;
};

// The bytes as lower-case hexadecimal, two digits each.
std::string lower_hex(std::span<const unsigned char> bytes);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits (names, cache keys).
std::string sha256_hex(std::string_view bytes);

namespace detail {
// The same without the processor's SHA instructions, as machines without them run it.
std::array<unsigned char, 32> sha256_portable(std::string_view bytes);
}  // namespace detail

// SipHash-1-3 with a 64-bit result (one compression round per 8-byte word,
// three at the end): a fast keyed hash for tables, fed in pieces.
class SipHash13 {
 public:
  explicit SipHash13(const std::array<unsigned char, 16>& key);
  void update(std::string_view bytes);
  std::uint64_t finish() const;

 private:
  std::uint64_t v_[4];
  std::uint64_t tail_ = 0;  // the bytes past the last whole word, little-endian
  std::size_t length_ = 0;
};

}  // namespace tamsu::core::text
