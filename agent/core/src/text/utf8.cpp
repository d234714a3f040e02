/*
 * Counts, validates, decodes and slices UTF-8 held in string views, without assuming the bytes are
 * well formed. The bulk scans run over wide blocks first and hand the same index on to narrower
 * loops, which finish the tail. The character functions are built on next_char, which moves
 * forward even on a broken byte, so loops over it end. Functions that return views point into the
 * caller's text, which must outlive them.
 */
#include "tamsu/core/text/utf8.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define TAMSU_TEXT_AVX2 1
#endif

namespace tamsu::core::text {

namespace {

#if defined(TAMSU_TEXT_AVX2)
// A pass over a large file is bound by how fast its bytes arrive: four
// 32-byte loads a step keep up with memory where one 16-byte load a step
// does not. Chosen at run time, the build targeting the baseline processor.
// Asked of the processor on first use: the compiler's own check adds a
// start-up routine to every program that links it, whose CPUID
// instructions each trap to the hypervisor in a virtual machine.
bool ask_avx2() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  constexpr unsigned kOsSaves = 1u << 27, kAvx = 1u << 28;
  // XGETBV is an illegal instruction unless the system has enabled XSAVE, so this bit must be
  // tested before the next step.
  if ((c & (kOsSaves | kAvx)) != (kOsSaves | kAvx)) return false;
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 0x6) != 0x6) return false;  // the system saves the vector registers
  // AVX2 is reported in leaf 7, subleaf 0, EBX bit 5; AVX alone, checked above, lacks the 256-bit
  // integer operations used below.
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & (1u << 5)) != 0;
}

bool has_avx2() {
  // The static is initialised once, even with several threads calling, so the processor is asked a
  // single time.
  static const bool yes = ask_avx2();
  return yes;
}

constexpr std::size_t kWideBlock = 128;

// Counts the line feeds of the whole 128-byte blocks from the start of `s`;
// with `ascii_only`, stops before the first block holding a byte that is not
// ASCII. Returns where it stopped.
__attribute__((target("avx2"))) std::size_t wide_line_feeds(std::string_view s, bool ascii_only, std::uint64_t& count) {
  const char* p = s.data();
  const std::size_t n = s.size();
  const __m256i feed = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  __m256i totals = zero;
  std::size_t i = 0;
  bool stopped = false;
  while (!stopped && i + kWideBlock <= n) {
    // Per-byte counters gain at most four a block: 63 blocks stay below 256.
    __m256i counters = zero;
    for (int round = 0; round < 63 && i + kWideBlock <= n; ++round, i += kWideBlock) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64));
      const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96));
      // The top bit of a byte is set just when it is not ASCII, so one OR of the four loads tests
      // all 128 bytes. The break skips the loop's increment, leaving `i` at the start of the
      // refused block, whose line feeds are not counted.
      if (ascii_only && _mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d))) != 0) {
        stopped = true;
        break;
      }
      // An equal byte compares to 0xFF, which is -1, so subtracting the result adds one to that
      // byte's counter.
      counters = _mm256_sub_epi8(counters, _mm256_cmpeq_epi8(a, feed));
      counters = _mm256_sub_epi8(counters, _mm256_cmpeq_epi8(b, feed));
      counters = _mm256_sub_epi8(counters, _mm256_cmpeq_epi8(c, feed));
      counters = _mm256_sub_epi8(counters, _mm256_cmpeq_epi8(d, feed));
    }
    // Each group of eight counters is summed into a 64-bit lane. This runs after an early stop as
    // well, so the blocks accepted before it still count.
    totals = _mm256_add_epi64(totals, _mm256_sad_epu8(counters, zero));
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), totals);
  count += lanes[0] + lanes[1] + lanes[2] + lanes[3];
  return i;
}
#endif

}  // namespace

// Judges the sequence starting at `i`, which must lie inside `s`. For a broken one the length
// covers the bytes before the offending one, so that the caller looks at that byte afresh: E2 82
// 41 is Broken with length 2, and 41 is then read as "A". If the text ends first, as with E2 82,
// the result is Truncated with the number of bytes present.
Utf8Scan detail::scan_utf8_unusual(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const Utf8Lead lead = utf8_lead(p[0]);
  if (lead.length == 0) return {Utf8Scan::Kind::Broken, 1};
  const auto length = static_cast<std::size_t>(lead.length);
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) return {Utf8Scan::Kind::Truncated, k};
    // The second byte is held to the range that came with the lead, which can be narrower than 80
    // to BF; later bytes need only be continuation bytes.
    const bool in_range = k == 1 ? p[1] >= lead.lo && p[1] <= lead.hi : (p[k] & 0xC0) == 0x80;
    if (!in_range) return {Utf8Scan::Kind::Broken, k};
  }
  return {Utf8Scan::Kind::Valid, length};
}

std::uint64_t count_line_feeds(std::string_view s) {
  std::uint64_t count = 0;
  std::size_t i = 0;
#if defined(TAMSU_TEXT_AVX2)
  // The wide pass hands over the index it reached; the loops below continue from there and add to
  // the same count.
  if (has_avx2()) i = wide_line_feeds(s, false, count);
#endif
#if defined(__SSE2__)
  // Per-byte counters (a match subtracts -1), summed before they can wrap.
  const __m128i feed = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= s.size()) {
    __m128i counters = zero;
    // A counter gains at most one a round here, so 255 rounds just fit in a byte.
    for (int round = 0; round < 255 && i + 16 <= s.size(); ++round, i += 16) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(block, feed));
    }
    __m128i sums = _mm_sad_epu8(counters, zero);
    // The sum of absolute differences leaves two totals, one in each 64-bit half, and both are
    // needed.
    count += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < s.size(); ++i) count += s[i] == '\n';
  return count;
}

// Counts line feeds up to the first byte that is not ASCII and returns that position as `end`, or
// the size if there is none. With that byte at 200, the wide pass stops at 128, the 16-byte loop
// at 192, and the byte loop at exactly 200.
AsciiLineFeeds count_ascii_line_feeds(std::string_view s) {
  AsciiLineFeeds out;
  std::size_t i = 0;
#if defined(TAMSU_TEXT_AVX2)
  if (has_avx2()) i = wide_line_feeds(s, true, out.line_feeds);
#endif
#if defined(__SSE2__)
  const __m128i feed = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  bool ascii = true;
  while (ascii && i + 16 <= s.size()) {
    __m128i counters = zero;
    for (int round = 0; round < 255 && i + 16 <= s.size(); ++round, i += 16) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      // Tested before counting, so a block with a non-ASCII byte is left whole to the byte loop.
      if (_mm_movemask_epi8(block) != 0) {
        ascii = false;
        break;
      }
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(block, feed));
    }
    __m128i sums = _mm_sad_epu8(counters, zero);
    out.line_feeds += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
                      static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < s.size() && static_cast<unsigned char>(s[i]) < 0x80; ++i) out.line_feeds += s[i] == '\n';
  out.end = i;
  return out;
}

std::size_t skip_ascii(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Sixteen (or eight) bytes at a time, then byte by byte.
#if defined(__SSE2__)
  while (i + 16 <= n && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) == 0) i += 16;
#endif
  while (i + 8 <= n) {
    std::uint64_t word;
    // memcpy reads eight bytes at any alignment without breaking the aliasing rules.
    std::memcpy(&word, p + i, 8);
    // The mask picks the top bit of each byte; the byte loop then finds which one was set.
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// Returns the offset of the first bad sequence, or npos. A character cut off by the end counts as
// bad only when `tail` is null: "ab" followed by E2 82 gives 2 without `tail`, but npos and *tail
// = 2 with it. When a broken sequence is returned, *tail is left untouched.
std::size_t find_invalid_utf8(std::string_view s, std::size_t* tail) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    i = skip_ascii(s, i);
    if (i >= n) break;
    const Utf8Scan scan = scan_utf8(s, i);
    if (scan.kind == Utf8Scan::Kind::Broken) return i;
    if (scan.kind == Utf8Scan::Kind::Truncated) {
      if (!tail) return i;
      *tail = i;
      return std::string_view::npos;
    }
    i += scan.length;
  }
  // With no character cut off, the tail is empty and starts at the end.
  if (tail) *tail = n;
  return std::string_view::npos;
}

// Decodes the character at `i` and moves `i` past it. Lead bits and continuation bits are joined
// by shifting: E2 82 AC becomes 0x2000 | 0x80 | 0x2C, which is U+20AC.
char32_t next_char(std::string_view s, std::size_t& i) {
  const std::size_t len = sequence_length(s, i);
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  char32_t c;
  switch (len) {
    case 1: c = b(0); break;
    case 2: c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    case 4: c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
    // Only one byte is skipped, so the bytes after it get their own chance to start a character.
    default: ++i; return kReplacementChar;
  }
  i += len;
  return c;
}

bool is_valid_utf8(std::string_view s) { return find_invalid_utf8(s) == std::string_view::npos; }

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them first keeps the output
  // valid.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// These are the code points with the Unicode White_Space property; the zero-width space U+200B is
// not among them.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    // Decoding moves `j`, not `i`, so the first character that is not white space stays in the
    // result.
    if (!is_white_space(next_char(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // The last character starts at most three continuation bytes back; when
    // no well-formed sequence ends exactly at `end`, the last byte is broken.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // Decoding forward confirms the guess. For "a" followed by U+2003 (E2 80 83), `end` is 4,
    // `start` goes back to 1, `j` comes out as 4, and the space is cut.
    std::size_t j = start;
    const char32_t c = next_char(s, j);
    if (j != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// npos in `word_start` means no word is open, so runs of white space and white space at either end
// yield no empty words.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, word_start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t start = i;
    if (is_white_space(next_char(s, i))) {
      if (word_start != std::string_view::npos) words.push_back(s.substr(word_start, start - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = start;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Only A to Z are folded; other bytes must be identical, so "É" and "é" differ.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Bytes of multi-byte characters are all above 0x7F and pass through unchanged, so valid UTF-8
// stays valid.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Counts code points, not graphemes; a broken byte that next_char steps over counts as one.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_char(s, i);
  return n;
}

// Text with fewer than `n` characters comes back whole.
std::string_view take_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_char(s, i);
  return s.substr(0, i);
}

// Takes the longest prefix of whole characters within the limit: "aé" is three bytes, and a limit
// of 2 gives "a". A broken byte counts as one step, so the loop still moves on.
std::string_view take_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = sequence_length(s, i);
    const std::size_t step = len == 0 ? 1 : len;
    if (i + step > max_bytes) break;
    i += step;
  }
  return s.substr(0, i);
}

}  // namespace tamsu::core::text
