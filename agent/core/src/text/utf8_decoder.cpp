/*
 * Turns a byte stream that arrives in pieces into valid UTF-8, with a replacement mark for each
 * broken sequence. A character cut off at the end of a piece is held in pending_ and completed by
 * the next decode; finish closes the stream. The returned view points either into the caller's
 * bytes or into out_, which the next call clears, so use it before then.
 */
#include "tamsu/core/text/utf8_decoder.hpp"

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::core::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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
    // At most three bytes are held back, so with four more `joined` needs seven at most.
    for (std::size_t i = 0; i < n && i < 4; ++i) joined[joined_size++] = p[i];
    const Utf8Scan scan = scan_utf8(std::string_view(reinterpret_cast<const char*>(joined), joined_size), 0);
    const std::size_t length = scan.length;
    switch (scan.kind) {
      case Utf8Scan::Kind::Truncated:
        // Still incomplete: the whole piece was needed, so it joins the held bytes, and nothing
        // comes out yet.
        for (std::size_t i = 0; i < n; ++i) pending_[pending_size_++] = static_cast<char>(p[i]);
        return {};
      case Utf8Scan::Kind::Valid:
        out_.append(reinterpret_cast<const char*>(joined), length);
        bytes_copied_ += length;
        // Skip what the character took from this piece: with E2 held and 82 AC 41 arriving, length
        // 3 less 1 starts the loop at 41.
        pos = length - pending_size_;
        break;
      case Utf8Scan::Kind::Broken:
        // The held-back bytes were a valid prefix, so the subpart ends there.
        out_.append(kReplacement);
        pos = length > pending_size_ ? length - pending_size_ : 0;
        break;
    }
    pending_size_ = 0;
    // out_ already holds the start of the result, so the rest of the piece must be copied behind
    // it.
    copying = true;
  }

  std::size_t run_start = pos;  // start of valid bytes not yet copied
  while (pos < n) {
    // ASCII runs are the common case.
    pos = skip_ascii(bytes, pos);
    if (pos >= n) break;
    const Utf8Scan scan = scan_utf8(bytes, pos);
    if (scan.kind == Utf8Scan::Kind::Valid) {
      pos += scan.length;
      continue;
    }
    if (scan.kind == Utf8Scan::Kind::Truncated) {
      for (std::size_t i = pos; i < n; ++i) pending_[pending_size_++] = static_cast<char>(p[i]);
      // Without a replacement so far, the part before the cut-off character can be returned
      // uncopied.
      if (!copying) return bytes.substr(0, pos);
      out_.append(bytes.data() + run_start, pos - run_start);
      bytes_copied_ += pos - run_start;
      return out_;
    }
    copying = true;
    // Valid bytes are copied in one run up to the break; the new run starts after the broken part.
    out_.append(bytes.data() + run_start, pos - run_start);
    bytes_copied_ += pos - run_start;
    out_.append(kReplacement);
    pos += scan.length;
    run_start = pos;
  }
  if (!copying) return bytes;
  out_.append(bytes.data() + run_start, n - run_start);
  bytes_copied_ += n - run_start;
  return out_;
}

// However many bytes are held, they are one unfinished character and give one mark. Clearing them
// leaves the decoder ready for a new stream.
std::string_view Utf8Decoder::finish() {
  out_.clear();
  if (pending_size_ > 0) {
    out_.append(kReplacement);
    pending_size_ = 0;
  }
  return out_;
}

}  // namespace tamsu::core::text
