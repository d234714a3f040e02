/*
 * Checks a JSON text and reports its objects without building a value for each item. The scanner
 * first walks the whole text, recording containers as nodes and the scalar members of objects in
 * one shared array; a second walk over the nodes then calls the visitor. Members are views into
 * the text or into strings the scanner owns, so they must not be kept after scan_objects returns.
 * A text that is refused gives false before the visitor has been called at all.
 */
#include "tamsu/core/json/scan.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::core::json {

namespace {

using Member = ScannedObject::Member;

// The outermost container has depth 1, so 128 nested ones pass and the 129th fails. This also
// bounds the recursion of the scan and of the visit.
constexpr int kMaxDepth = 128;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// A container of the text: an object with its scalar members, or an array;
// their containers are linked as children in document order.
struct Node {
  bool object = false;
  // A half-open range in Scanner::members_, set when the object closes; it stays empty for an
  // array.
  std::uint32_t members_begin = 0, members_end = 0;
  // Keeping the last child lets a new one be linked without walking the siblings.
  std::uint32_t first_child = kNone, last_child = kNone;
  std::uint32_t next_sibling = kNone;
  std::string_view key;  // under which it sits in its object
};

// Thrown wherever the text is refused and caught in scan_objects, so it carries no detail.
struct Failed {};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the text of the escaped string `raw` (validated by the scan).
void unescape(std::string_view raw, std::string& out) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // string_token has made sure that a character follows each backslash, so this step stays
    // inside `raw`.
    char e = raw[++i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto quad = [&](std::size_t at) {
          return char32_t((hex_digit(raw[at]) << 12) | (hex_digit(raw[at + 1]) << 8) | (hex_digit(raw[at + 2]) << 4) |
                          hex_digit(raw[at + 3]));
        };
        // `i` stands on the "u". After the step of 4 it is on the last digit, which puts the low
        // half's backslash at i + 1, its "u" at i + 2 and its digits at i + 3. The step of 6 ends
        // on the last digit of that half, and the loop moves past it.
        char32_t cp = quad(i + 1);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          char32_t low = quad(i + 3);
          // D83D with DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The low half needs no
          // test, because string_token refuses a high half without one.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        core::text::append_utf8(out, cp);
        break;
      }
      default: out.push_back(e); break;  // " \ /
    }
  }
}

// Call run first, and visit_all only if run did not throw. Nodes refer to each other by index
// instead of by pointer because nodes_ reallocates as it grows.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void run() {
    skip_space();
    value(std::string_view{}, kNone, 0);
    skip_space();
    if (pos_ != text_.size()) throw Failed{};
  }

  // Node 0 is the outermost container, as a node is added before its contents are scanned. A text
  // that is a lone scalar has no nodes and visits nothing.
  void visit_all(const std::function<void(const ScannedObject&)>& visit) const {
    if (!nodes_.empty()) visit_node(0, visit);
  }

 private:
  // Visits an object before the objects inside it. Arrays are not reported themselves but are
  // walked for the objects they hold.
  void visit_node(std::uint32_t index, const std::function<void(const ScannedObject&)>& visit) const {
    const Node& node = nodes_[index];
    std::vector<std::uint32_t> children;
    for (std::uint32_t c = node.first_child; c != kNone; c = nodes_[c].next_sibling) children.push_back(c);
    if (node.object) {
      ScannedObject object;
      object.members =
          std::span<const Member>(members_.data() + node.members_begin, node.members_end - node.members_begin);
      visit(object);
      // The tree holds an object's members by key.
      std::stable_sort(children.begin(), children.end(),
                       [&](std::uint32_t a, std::uint32_t b) { return nodes_[a].key < nodes_[b].key; });
    }
    for (std::uint32_t c : children) visit_node(c, visit);
  }

  // Gives a zero byte at the end, so callers can compare without a bounds check. A real zero byte
  // in the text looks the same but matches no token, and run compares pos_ with the size to tell
  // the end.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  void skip_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }

  void expect(char c) {
    if (peek() != c) throw Failed{};
    ++pos_;
  }

  // Does not look at what follows the word: "truex" passes here and fails when the caller wants a
  // separator or the end.
  void literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) throw Failed{};
    pos_ += word.size();
  }

  // The string at the position, without its quotes; `escaped` when it holds a backslash.
  std::string_view string_token(bool& escaped) {
    expect('"');
    const std::size_t start = pos_;
    escaped = false;
    while (true) {
      if (pos_ >= text_.size()) throw Failed{};
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') break;
      if (c < 0x20) throw Failed{};
      if (c != '\\') {
        ++pos_;
        continue;
      }
      escaped = true;
      if (++pos_ >= text_.size()) throw Failed{};
      const char e = text_[pos_++];
      if (e == 'u') {
        char32_t cp = hex4();
        // A low half may not come first, and a high half must be followed at once by an escaped
        // low half.
        if (cp >= 0xDC00 && cp <= 0xDFFF) throw Failed{};
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") throw Failed{};
          pos_ += 2;
          char32_t low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) throw Failed{};
        }
      } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
        // strchr also finds the terminating zero of its list, hence the separate test for a zero
        // byte.
        throw Failed{};
      }
    }
    std::string_view raw = text_.substr(start, pos_ - start);
    ++pos_;
    return raw;
  }

  char32_t hex4() {
    if (pos_ + 4 > text_.size()) throw Failed{};
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = hex_digit(text_[pos_ + k]);
      if (d < 0) throw Failed{};
      v = (v << 4) | char32_t(d);
    }
    pos_ += 4;
    return v;
  }

  // Checks the number's form and returns its characters unconverted. A leading zero ends the
  // integer part, so in "01" the "1" is left over and the caller refuses it.
  std::string_view number_token() {
    const std::size_t start = pos_;
    auto digits = [&] {
      std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (digits() == 0) {
      throw Failed{};
    }
    if (peek() == '.') {
      ++pos_;
      if (digits() == 0) throw Failed{};
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (digits() == 0) throw Failed{};
    }
    return text_.substr(start, pos_ - start);
  }

  // Appends the node first and only then takes a reference to the parent, since push_back may move
  // the nodes.
  std::uint32_t add_node(bool object, std::string_view key, std::uint32_t parent) {
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(Node{object, 0, 0, kNone, kNone, kNone, key});
    if (parent != kNone) {
      Node& p = nodes_[parent];
      if (p.last_child == kNone) {
        p.first_child = index;
      } else {
        nodes_[p.last_child].next_sibling = index;
      }
      p.last_child = index;
    }
    return index;
  }

  // A value; a container becomes a node under `parent`, a scalar is the caller's.
  void value(std::string_view key, std::uint32_t parent, int depth) {
    const char c = peek();
    if (c == '{') {
      object(key, parent, depth + 1);
    } else if (c == '[') {
      array(key, parent, depth + 1);
    } else {
      // The result is dropped: scalars in an array, or alone as the whole text, are checked but
      // not recorded.
      scalar();
    }
  }

  // Leaves `key` empty for `object` to fill in. true, false and null share the kind Other and have
  // no raw text.
  Member scalar() {
    Member m{{}, Member::Kind::Other, {}, false};
    switch (peek()) {
      case '"':
        m.kind = Member::Kind::String;
        m.raw = string_token(m.escaped);
        break;
      case 't': literal("true"); break;
      case 'f': literal("false"); break;
      case 'n': literal("null"); break;
      default:
        m.kind = Member::Kind::Number;
        m.raw = number_token();
        break;
    }
    return m;
  }

  void array(std::string_view key, std::uint32_t parent, int depth) {
    if (depth > kMaxDepth) throw Failed{};
    const std::uint32_t self = add_node(false, key, parent);
    expect('[');
    skip_space();
    if (peek() == ']') {
      ++pos_;
      return;
    }
    while (true) {
      skip_space();
      // After a comma a value is required, so "[1,]" fails in number_token, which finds no digit
      // at the bracket.
      value(std::string_view{}, self, depth);
      skip_space();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      expect(']');
      return;
    }
  }

  void object(std::string_view key, std::uint32_t parent, int depth) {
    if (depth > kMaxDepth) throw Failed{};
    const std::uint32_t self = add_node(true, key, parent);
    // Depth starts at 1, so a slot for index `depth` needs depth + 1 entries. Slots are reused by
    // later objects of the same depth, which saves allocations.
    if (scratch_.size() <= static_cast<std::size_t>(depth)) {
      scratch_.resize(depth + 1);
      scratch_keys_.resize(depth + 1);
    }
    // By index: a deeper object may grow the scratch vectors.
    scratch_[depth].clear();
    scratch_keys_[depth].clear();
    expect('{');
    skip_space();
    if (peek() != '}') {
      while (true) {
        skip_space();
        bool escaped = false;
        std::string_view name = string_token(escaped);
        if (escaped) {
          std::string& owned = keys_.emplace_back();
          unescape(name, owned);
          name = owned;
        }
        // A repeated key: the tree keeps only its last value.
        auto& keys = scratch_keys_[depth];
        if (std::find(keys.begin(), keys.end(), name) != keys.end()) throw Failed{};
        keys.push_back(name);
        skip_space();
        expect(':');
        skip_space();
        const char c = peek();
        // A container keeps its key in its own node and does not appear among the object's
        // members.
        if (c == '{' || c == '[') {
          value(name, self, depth);
        } else {
          Member m = scalar();
          m.key = name;
          scratch_[depth].push_back(m);
        }
        skip_space();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        expect('}');
        break;
      }
    } else {
      ++pos_;
    }
    // Members are copied out at the close so that each object's lie side by side. In
    // {"a":1,"b":{"c":2},"d":3} the inner object closes first and takes [0,1) for c, then the
    // outer one takes [1,3) for a and d. The node is looked up only now because nested containers
    // may have moved the array.
    Node& node = nodes_[self];
    node.members_begin = static_cast<std::uint32_t>(members_.size());
    members_.insert(members_.end(), scratch_[depth].begin(), scratch_[depth].end());
    node.members_end = static_cast<std::uint32_t>(members_.size());
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Node> nodes_;
  std::vector<Member> members_;
  std::vector<std::vector<Member>> scratch_;                 // the members of the object open at each depth
  std::vector<std::vector<std::string_view>> scratch_keys_;  // and all its keys
  // A deque, because appending leaves its strings where they are, and the views in nodes and
  // members point into them.
  std::deque<std::string> keys_;                             // unescaped keys
};

}  // namespace

// Looks at scalar members alone, so a key that holds an object or an array gives null as if it
// were absent.
const ScannedObject::Member* ScannedObject::find(std::string_view key) const {
  for (const auto& m : members) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

bool ScannedObject::is_string(std::string_view key) const {
  const Member* m = find(key);
  return m != nullptr && m->kind == Member::Kind::String;
}

std::optional<std::string> ScannedObject::string(std::string_view key) const {
  const Member* m = find(key);
  if (m == nullptr || m->kind != Member::Kind::String) return std::nullopt;
  // Without a backslash the raw text is already the string, so the decoding pass is skipped.
  if (!m->escaped) return std::string(m->raw);
  std::string out;
  unescape(m->raw, out);
  return out;
}

// Judges the written form, not the value: 1e3 and 5.0 give nothing although they are whole.
// Negative numbers give nothing either, apart from "-0", which is 0.
std::optional<std::uint64_t> ScannedObject::unsigned_integer(std::string_view key) const {
  const Member* m = find(key);
  if (m == nullptr || m->kind != Member::Kind::Number) return std::nullopt;
  std::string_view raw = m->raw;
  if (raw.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  if (raw == "-0") return 0;
  if (raw.starts_with('-')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  // 18446744073709551616 is one more than 64 bits hold; from_chars reports that as an error, and
  // the result is empty.
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  return value;
}

bool scan_objects(std::string_view text, const std::function<void(const ScannedObject&)>& visit) {
  // The tree parser decides about a byte-order mark and about bytes that are no UTF-8.
  if (text.starts_with("\xEF\xBB\xBF") || !core::text::is_valid_utf8(text)) return false;
  Scanner scanner(text);
  try {
    scanner.run();
  } catch (const Failed&) {
    return false;
  }
  // Stands outside the try block and after the full scan: the visitor sees nothing of a text that
  // fails halfway, and what it throws itself reaches the caller.
  scanner.visit_all(visit);
  return true;
}

}  // namespace tamsu::core::json
