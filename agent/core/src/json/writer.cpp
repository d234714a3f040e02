/*
 * Builds JSON text, either call by call through a Writer or from a whole nlohmann tree, which
 * write_tree walks by making those same calls. Each call that writes a key or value first goes
 * through before_value, which places the comma, newline and indent from two pieces of state: a
 * stack with one flag per open container, and a mark that a key was just written. Strings pass
 * through append_quoted and doubles through format_f64. Begin and end calls must pair up, and
 * inside an object each value must follow a key.
 */
#include "tamsu/core/json/writer.hpp"

#include "json/number_digits.hpp"
#include "tamsu/core/text/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

namespace tamsu::core::json {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends the sequence at s[i] and moves past it; a broken or truncated
// sequence becomes one U+FFFD as a whole.
void append_scanned(std::string& out, std::string_view s, std::size_t& i) {
  // The caller must pass i below s.size(). Both callers' loops move on by scan.length alone, so
  // they end only if that length is at least 1 for broken input too.
  const text::Utf8Scan scan = text::scan_utf8(s, i);
  if (scan.kind == text::Utf8Scan::Kind::Valid) {
    out.append(s.data() + i, scan.length);
  } else {
    out.append(kReplacement);
  }
  i += scan.length;
}

}  // namespace

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  // Enough for well-formed input. A replacement takes three bytes, so text with broken single
  // bytes can outgrow this and make the string reallocate.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) append_scanned(out, s, i);
  return out;
}

namespace {

// Bytes a JSON string holds as they are: printable ASCII but the quote and
// the backslash.
constexpr bool is_plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Offset of the first byte at or after `i` that is not plain ASCII (n when
// there is none). Text is mostly plain, so it is looked at in blocks.
std::size_t skip_plain_ascii(const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed: bytes from 0x80 on are negative, so below 0x20 too.
    const __m128i special =
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    // Bit k of the mask stands for byte k, so the lowest set bit marks the first special byte. For
    // a block starting with abc and then a quote, the low bits are 1000 and the result is i + 3.
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // A byte's high bit is set when it is non-ASCII, a control byte, a quote or a backslash. The
    // subtractions can borrow into the next byte and flag it wrongly (a 0x01 just above a 0x00),
    // so the word only tells that a special byte exists; the bytewise loop below finds where.
    const std::uint64_t special =
        (w & kHigh) | ((w - 0x20 * kOnes) & ~w & kHigh) | has_zero(w ^ ('"' * kOnes)) | has_zero(w ^ ('\\' * kOnes));
    if (special != 0) break;
    i += 8;
  }
#endif
  while (i < n && is_plain_ascii(p[i])) ++i;
  return i;
}

}  // namespace

// Copies plain stretches in bulk and breaks them only where a byte needs an escape or a
// replacement. For a, newline, b the run "a" is flushed, \n is written as two characters, run
// moves to "b", and the final append writes it.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.push_back('"');
  // Bytes from `run` up to `i` go out as they are, in one append.
  std::size_t run = 0;
  std::size_t i = 0;
  while (true) {
    i = skip_plain_ascii(p, i, n);
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c >= 0x80) {
      // A well-formed sequence stays in the run; anything else becomes one U+FFFD.
      const text::Utf8Scan scan = text::scan_utf8(s, i);
      if (scan.kind != text::Utf8Scan::Kind::Valid) {
        out.append(s.data() + run, i - run);
        out.append(kReplacement);
        // The next run starts after the broken bytes, so they never reach the output.
        run = i + scan.length;
      }
      i += scan.length;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

std::string format_f64(double v) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  std::string digits;
  int exp10 = 0;
  shortest_digits(v, digits, exp10);
  int length = static_cast<int>(digits.size());
  // For 123.45 the digits are "12345" and exp10 is 2, so k is -2 and kk is 3: three digits go
  // before the point.
  int k = exp10 - (length - 1);  // value = digits * 10^k
  int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  std::string out = v < 0 ? "-" : "";
  // Whole numbers below 10^16 keep a ".0", so they still read as floating point: 1e15 gives
  // 1000000000000000.0, while 1e16 has kk 17 and falls through to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Writer ---------------------------------------------------------------------

void Writer::newline() {
  out_.push_back('\n');
  out_.append(has_items_.size() * static_cast<std::size_t>(indent_), ' ');
}

// A value right after its key needs no separator, since key() has already placed one for the pair.
// At top level nothing is added either, so text already in the output is not separated from the
// new value.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (indent_ > 0) newline();
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  // Needs an open container. The flag is popped before newline() so that the closing bracket is
  // indented like the line that opened it; an empty container stays on one line as {}.
  bool had = has_items_.back();
  has_items_.pop_back();
  if (indent_ > 0 && had) newline();
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  end_object();
  // end_object has just appended '}' as the last character, so replacing that one is enough.
  out_.back() = ']';
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::i64(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::f64(double v) {
  before_value();
  out_ += format_f64(v);
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  return *this;
}

// The text goes out unescaped and unchecked, so it must be one complete JSON value for the result
// to stay valid.
Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

namespace {

// Whether `tree` opens `levels` or more nested containers; looks no deeper.
bool nests_at_least(const nlohmann::json& tree, std::size_t levels) {
  if (tree.is_binary()) return levels <= 1;  // written as one array
  if (!tree.is_structured()) return false;
  if (levels <= 1) return true;
  for (const auto& item : tree) {
    if (nests_at_least(item, levels - 1)) return true;
  }
  return false;
}

}  // namespace

Writer& Writer::value(const nlohmann::json& tree) {
  if (max_nesting_ > 0) {
    const std::size_t open = has_items_.size();
    // The containers already open count against the limit. With a limit of 3 and one open, a tree
    // two levels deep is written as a string holding its JSON text, while a flat array is still
    // written as an array. At or past the limit, scalars go out as usual.
    if (nests_at_least(tree, max_nesting_ > open ? max_nesting_ - open : 0)) return string(to_text(tree));
  }
  write_tree(tree);
  return *this;
}

void Writer::write_tree(const nlohmann::json& tree) {
  using T = nlohmann::json::value_t;
  switch (tree.type()) {
    case T::null:
    case T::discarded: null(); return;
    case T::boolean: boolean(tree.get<bool>()); return;
    case T::number_integer: i64(tree.get<std::int64_t>()); return;
    case T::number_unsigned: u64(tree.get<std::uint64_t>()); return;
    case T::number_float: f64(tree.get<double>()); return;
    case T::string: string(tree.get_ref<const std::string&>()); return;
    case T::binary:
      begin_array();
      for (auto byte : tree.get_binary()) u64(byte);
      end_array();
      return;
    case T::array:
      begin_array();
      // Recurses into write_tree, not value(), because the nesting check has already covered the
      // whole tree.
      for (const auto& item : tree) write_tree(item);
      end_array();
      return;
    case T::object:
      begin_object();
      for (auto it = tree.begin(); it != tree.end(); ++it) {
        key(it.key());
        write_tree(it.value());
      }
      end_object();
      return;
  }
}

std::string to_text(const nlohmann::json& tree) {
  std::string out;
  Writer(out).value(tree);
  return out;
}

std::string to_pretty_text(const nlohmann::json& tree) {
  std::string out;
  Writer(out, 2).value(tree);
  return out;
}

}  // namespace tamsu::core::json
