#include "tamsu/core/text/utf8_decoder.hpp"

namespace tamsu::core::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

enum class Scan { Valid, Invalid, Incomplete };

// Looks at the sequence starting at p[0]. Valid: `length` is its size.
// Invalid: `length` is the maximal subpart to replace (at least 1).
// Incomplete: the input ended inside an otherwise valid sequence.
Scan scan_one(const unsigned char* p, std::size_t n, std::size_t& length) {
  unsigned char b = p[0];
  if (b < 0x80) {
    length = 1;
    return Scan::Valid;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    length = 1;
    return Scan::Invalid;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= n) return Scan::Incomplete;
    unsigned char c = p[i];
    bool ok = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) {
      length = i;
      return Scan::Invalid;
    }
  }
  length = need;
  return Scan::Valid;
}

}  // namespace

std::string_view Utf8Decoder::decode(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t pos = 0;
  out_.clear();
  bool copying = false;

  if (pending_size_ > 0) {
    // Complete the held-back character with the first bytes of this piece.
    unsigned char joined[8];
    std::size_t joined_size = 0;
    for (std::size_t i = 0; i < pending_size_; ++i) joined[joined_size++] = static_cast<unsigned char>(pending_[i]);
    for (std::size_t i = 0; i < n && i < 4; ++i) joined[joined_size++] = p[i];
    std::size_t length = 0;
    switch (scan_one(joined, joined_size, length)) {
      case Scan::Incomplete:
        for (std::size_t i = 0; i < n; ++i) pending_[pending_size_++] = static_cast<char>(p[i]);
        return {};
      case Scan::Valid:
        out_.append(reinterpret_cast<const char*>(joined), length);
        bytes_copied_ += length;
        pos = length - pending_size_;
        break;
      case Scan::Invalid:
        // The held-back bytes were a valid prefix, so the subpart ends there.
        out_.append(kReplacement);
        pos = length > pending_size_ ? length - pending_size_ : 0;
        break;
    }
    pending_size_ = 0;
    copying = true;
  }

  std::size_t run_start = pos;  // start of valid bytes not yet copied
  while (pos < n) {
    // ASCII runs are the common case.
    if (p[pos] < 0x80) {
      ++pos;
      continue;
    }
    std::size_t length = 0;
    Scan s = scan_one(p + pos, n - pos, length);
    if (s == Scan::Valid) {
      pos += length;
      continue;
    }
    if (s == Scan::Incomplete) {
      for (std::size_t i = pos; i < n; ++i) pending_[pending_size_++] = static_cast<char>(p[i]);
      if (!copying) return bytes.substr(0, pos);
      out_.append(bytes.data() + run_start, pos - run_start);
      bytes_copied_ += pos - run_start;
      return out_;
    }
    copying = true;
    out_.append(bytes.data() + run_start, pos - run_start);
    bytes_copied_ += pos - run_start;
    out_.append(kReplacement);
    pos += length;
    run_start = pos;
  }
  if (!copying) return bytes;
  out_.append(bytes.data() + run_start, n - run_start);
  bytes_copied_ += n - run_start;
  return out_;
}

std::string_view Utf8Decoder::finish() {
  out_.clear();
  if (pending_size_ > 0) {
    out_.append(kReplacement);
    pending_size_ = 0;
  }
  return out_;
}

}  // namespace tamsu::core::text
