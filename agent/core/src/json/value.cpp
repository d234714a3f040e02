/*
 * Holds JSON values and parses text into them, noting the position where each value ends for later
 * error messages. The parser is recursive descent: `value` picks a reader by the next byte,
 * containers call it again for their contents, and pos_, line_ and column_ move together through
 * the text. Read strictly, the first error throws a ReadError; with a Repairs object, lone
 * surrogates become U+FFFD and containers nested too deep are dropped, both counted, while other
 * errors still throw. Conversion to and from nlohmann trees goes item by item, and positions are
 * lost on the way.
 */
#include "tamsu/core/json/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::core::json {

namespace {

std::string with_position(const std::string& message, std::optional<Position> position) {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
}

}  // namespace

// what() includes the position while message_ stays without it. The base class is initialized
// first, so it reads `message` before that is moved from.
ReadError::ReadError(Kind kind, std::string message, std::optional<Position> position)
    : std::runtime_error(with_position(message, position)),
      kind_(kind),
      message_(std::move(message)),
      position_(position) {}

// Value ----------------------------------------------------------------------

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;
Value::Value(Storage s) : storage_(std::move(s)) {}

Value Value::null() { return Value(); }
Value Value::boolean(bool b) { return Value(Storage(b)); }
// Non-negative numbers are stored unsigned, so 5 has the same kind whether it comes through here
// or through unsigned_integer, and NegInt is left for numbers below zero.
Value Value::integer(std::int64_t i) {
  if (i >= 0) return Value(Storage(static_cast<std::uint64_t>(i)));
  return Value(Storage(i));
}
Value Value::unsigned_integer(std::uint64_t u) { return Value(Storage(u)); }
Value Value::floating(double d) { return Value(Storage(d)); }
Value Value::string(std::string s) { return Value(Storage(std::move(s))); }
Value Value::array(std::vector<Value> items) { return Value(Storage(std::move(items))); }
Value Value::object(std::vector<Member> members) { return Value(Storage(std::move(members))); }

// Relies on Kind listing its values in the order of the alternatives in Storage; changing one
// without the other would mislabel values.
Value::Kind Value::kind() const { return static_cast<Kind>(storage_.index()); }
// This accessor and those below throw std::bad_variant_access when the value holds another
// alternative, so test the kind first.
bool Value::as_bool() const { return std::get<bool>(storage_); }
std::uint64_t Value::as_pos_int() const { return std::get<std::uint64_t>(storage_); }
std::int64_t Value::as_neg_int() const { return std::get<std::int64_t>(storage_); }
double Value::as_float() const { return std::get<double>(storage_); }
const std::string& Value::as_string() const { return std::get<std::string>(storage_); }
const std::vector<Value>& Value::items() const { return std::get<std::vector<Value>>(storage_); }
const std::vector<Member>& Value::members() const { return std::get<std::vector<Member>>(storage_); }
std::vector<Value>& Value::items() { return std::get<std::vector<Value>>(storage_); }
std::vector<Member>& Value::members() { return std::get<std::vector<Member>>(storage_); }

// Gives the first member with the key, or null when there is none or this is no object. Members
// are kept in a list and may repeat a key; to_tree keeps the last one instead.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& m : members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value Value::from_tree(const nlohmann::json& tree) {
  using T = nlohmann::json::value_t;
  switch (tree.type()) {
    case T::null:
    case T::discarded: return Value::null();
    case T::boolean: return Value::boolean(tree.get<bool>());
    // The library's signed type may hold non-negative numbers too; `integer` sorts them by sign.
    case T::number_integer: return Value::integer(tree.get<std::int64_t>());
    case T::number_unsigned: return Value::unsigned_integer(tree.get<std::uint64_t>());
    case T::number_float: return Value::floating(tree.get<double>());
    case T::string: return Value::string(tree.get_ref<const std::string&>());
    case T::array: {
      std::vector<Value> items;
      items.reserve(tree.size());
      for (const auto& item : tree) items.push_back(from_tree(item));
      return Value::array(std::move(items));
    }
    // Binary data has no kind of its own here and becomes an array with one number for each byte.
    case T::binary: {
      std::vector<Value> items;
      for (auto byte : tree.get_binary()) items.push_back(Value::unsigned_integer(byte));
      return Value::array(std::move(items));
    }
    case T::object: {
      std::vector<Member> members;
      members.reserve(tree.size());
      for (auto it = tree.begin(); it != tree.end(); ++it) {
        // A tree has no source text, so there is no key position to record.
        members.push_back(Member{it.key(), from_tree(it.value()), std::nullopt});
      }
      return Value::object(std::move(members));
    }
  }
  return Value::null();
}

nlohmann::json Value::to_tree() const {
  switch (kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return as_bool();
    case Kind::PosInt: return as_pos_int();
    case Kind::NegInt: return as_neg_int();
    case Kind::Float: return as_float();
    case Kind::String: return as_string();
    case Kind::Array: {
      auto out = nlohmann::json::array();
      for (const auto& item : items()) out.push_back(item.to_tree());
      return out;
    }
    case Kind::Object: {
      auto out = nlohmann::json::object();
      // Assigning by key lets a later duplicate replace an earlier one: members a=1 and a=2 become
      // {"a":2}.
      for (const auto& m : members()) out[m.key] = m.value.to_tree();
      return out;
    }
  }
  return nullptr;
}

// Parser ---------------------------------------------------------------------

namespace {

// The outermost container has depth 1 and one is refused at depth >= kMaxDepth, so at most
// kMaxDepth - 1 can be nested.
constexpr int kMaxDepth = static_cast<int>(kMaxNestingDepth);

// Each method starts at the byte it is to read and leaves pos_ just after what it has read. `peek`
// and `advance` do no bounds check, so at_end must be ruled out before them.
class Parser {
 public:
  explicit Parser(std::string_view text, Repairs* repairs = nullptr) : text_(text), repairs_(repairs) {}

  // The text must hold exactly one value with nothing but whitespace around it.
  Value document() {
    skip_ws();
    Value v = value(0);
    skip_ws();
    if (pos_ < text_.size()) fail_here("trailing characters");
    return v;
  }

 private:
  [[noreturn]] void fail(std::string message, Position at) {
    throw ReadError(ReadError::Kind::Syntax, std::move(message), at);
  }
  // An error at the byte about to be read.
  [[noreturn]] void fail_here(std::string message) { fail(std::move(message), Position{line_, column_ + 1}); }
  // An error at the end of the input.
  [[noreturn]] void fail_eof(std::string message) { fail(std::move(message), Position{line_, column_}); }

  Position here() const { return Position{line_, column_}; }

  bool at_end() const { return pos_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  // Code that moves pos_ without this method must add to column_ itself and may do so only over
  // bytes that hold no newline.
  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    ++pos_;
  }

  void skip_ws() {
    while (!at_end()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        advance();
      } else {
        break;
      }
    }
  }

  // `depth` is the number of containers already open around the value. An empty rest of the text
  // is an error of its own, reported at the end of the input.
  Value value(int depth) {
    if (at_end()) fail_eof("EOF while parsing a value");
    switch (peek()) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': {
        Value v = Value::string(string_body());
        v.set_position(here());
        return v;
      }
      case 't': return literal("true", Value::boolean(true));
      case 'f': return literal("false", Value::boolean(false));
      case 'n': return literal("null", Value::null());
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        fail_here("expected value");
    }
  }

  Value literal(std::string_view word, Value v) {
    // Comparing byte by byte puts the error on the first wrong one: "trXe" fails at column 3.
    for (char c : word) {
      if (at_end()) fail_eof("EOF while parsing a value");
      if (text_[pos_] != c) fail_here("expected ident");
      advance();
    }
    v.set_position(here());
    return v;
  }

  // Checks the form by hand before converting, because from_chars stops at the first character it
  // cannot use instead of refusing the text. An integer keeps its exact value if 64 bits can hold
  // it; a fraction or an exponent makes the number a float.
  Value number() {
    std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      advance();
    }
    if (at_end()) fail_eof("EOF while parsing a value");
    if (peek() == '0') {
      advance();
      // A leading zero must stand alone, so "01" fails at its second digit while "0" and "0.5"
      // pass.
      if (!at_end() && peek() >= '0' && peek() <= '9') fail_here("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    } else {
      fail_here("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      advance();
      if (at_end()) fail_eof("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) fail_here("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end()) fail_eof("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) fail_here("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    std::string_view digits = text_.substr(start, pos_ - start);
    Value v;
    if (!is_float) {
      if (negative) {
        std::int64_t i = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), i);
        if (r.ec == std::errc() && i < 0) {
          v = Value::integer(i);
        } else {
          // "-0" and integers below the 64-bit range are floats, as in the usual readers.
          v = Value::floating(parse_double(digits));
        }
      } else {
        std::uint64_t u = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
        // 18446744073709551615 is the largest integer kept exact; one more makes from_chars report
        // a range error, and the number is read as a float.
        v = r.ec == std::errc() ? Value::unsigned_integer(u) : Value::floating(parse_double(digits));
      }
    } else {
      v = Value::floating(parse_double(digits));
    }
    v.set_position(here());
    return v;
  }

  double parse_double(std::string_view digits) {
    double d = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is an error.
      auto e = digits.find_first_of("eE");
      // from_chars gives the same error code for too large and too small, so the sign of the
      // exponent decides: "1e-400" becomes 0.0 and "-1e-400" becomes -0.0, while "1e400" fails.
      bool tiny = e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
      if (!tiny) fail(std::string("number out of range"), here());
      d = digits.front() == '-' ? -0.0 : 0.0;
    }
    return d;
  }

  // Digits are read one at a time so that an error points at the one that is wrong or missing.
  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fail_eof("EOF while parsing a string");
      unsigned char c = peek();
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        fail_here("invalid escape");
      }
      v = v * 16 + d;
      advance();
    }
    return v;
  }

  // The code point of a "\\u" escape whose four digits are next, with the
  // low half of a surrogate pair when it begins one.
  unsigned escaped_code_point() {
    const unsigned cp = hex4();
    // `unpaired` throws when reading strictly; while repairing it counts the loss and returns
    // U+FFFD in place of the half.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return unpaired("lone leading surrogate in hex escape");
    if (cp < 0xD800 || cp > 0xDBFF) return cp;
    // A high half needs another escape right behind it. If the text has ended, that is reported as
    // such in both modes, since repairing does not complete a string that is cut off.
    if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
      if (at_end()) fail_eof("EOF while parsing a string");
      return unpaired("unexpected end of hex escape");
    }
    if (repairs_ != nullptr) {
      // An escape that is no low half is read on its own after the U+FFFD.
      const std::size_t mark = pos_;
      const std::uint32_t column = column_;
      advance();
      advance();
      // Digits that are not hex still throw here, even while repairing.
      const unsigned low = hex4();
      if (low >= 0xDC00 && low <= 0xDFFF) return 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      pos_ = mark;
      column_ = column;
      return unpaired("");
    }
    advance();
    advance();
    const unsigned low = hex4();
    if (low < 0xDC00 || low > 0xDFFF) fail(std::string("lone leading surrogate in hex escape"), here());
    // D834 with DD1E gives 0x10000 + (0x34 << 10) + 0x11E = 0x1D11E.
    return 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }

  // The message matters only when reading strictly, which is why the repairing path above can pass
  // an empty one.
  unsigned unpaired(const char* message) {
    if (repairs_ == nullptr) fail(std::string(message), here());
    ++repairs_->surrogates;
    return 0xFFFD;
  }

  // Reads a string literal starting at the opening quote.
  std::string string_body() {
    advance();  // opening quote
    std::string out;
    while (true) {
      // Copy the plain run in one go.
      std::size_t run = pos_;
      while (run < text_.size()) {
        unsigned char c = static_cast<unsigned char>(text_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      // The run ends before any byte below 0x20, so it holds no newline and its length can be
      // added to the column directly.
      if (run > pos_) {
        out.append(text_.data() + pos_, run - pos_);
        column_ += static_cast<std::uint32_t>(run - pos_);
        pos_ = run;
      }
      if (at_end()) fail_eof("EOF while parsing a string");
      unsigned char c = peek();
      if (c == '"') {
        advance();
        return out;
      }
      if (c < 0x20) fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        // Bytes from 0x80 on are checked one whole sequence at a time, and a malformed one is an
        // error in both modes. Columns count bytes, so a two-byte character moves the column by 2.
        std::size_t n = text::sequence_length(text_, pos_);
        if (n == 0) fail_here("invalid unicode code point");
        out.append(text_.data() + pos_, n);
        pos_ += n;
        column_ += static_cast<std::uint32_t>(n);
        continue;
      }
      // Escape.
      advance();
      if (at_end()) fail_eof("EOF while parsing a string");
      char e = text_[pos_];
      switch (e) {
        case '"':
          out.push_back('"');
          advance();
          break;
        case '\\':
          out.push_back('\\');
          advance();
          break;
        case '/':
          out.push_back('/');
          advance();
          break;
        case 'b':
          out.push_back('\b');
          advance();
          break;
        case 'f':
          out.push_back('\f');
          advance();
          break;
        case 'n':
          out.push_back('\n');
          advance();
          break;
        case 'r':
          out.push_back('\r');
          advance();
          break;
        case 't':
          out.push_back('\t');
          advance();
          break;
        case 'u': {
          advance();
          // Read as a number and encoded afterwards, so a surrogate pair adds one character to the
          // string, not two halves.
          text::append_utf8(out, escaped_code_point());
          break;
        }
        default: fail_here("invalid escape");
      }
    }
  }

  // The items of an array, at its first item, that holds no strings, arrays or objects (a page's byte list): its
  // commas up to its `]` and one, so a long one is laid out once instead of growing by copies. 0 when anything else
  // comes first, or more commas than items of a character each could be: no text reserves more than it could fill.
  std::size_t flat_items_ahead() const {
    std::size_t commas = 0;
    for (std::size_t at = pos_; at < text_.size(); ++at) {
      switch (text_[at]) {
        case ',': ++commas; break;
        // For "1,2,3]" there are 2 commas and the bracket is at distance 5, so 4 < 6 gives 3
        // items. For ",,,]" the test 6 < 4 fails and nothing is reserved. The number only sizes
        // the allocation; the items themselves are still parsed and checked one by one.
        case ']': return 2 * commas < at - pos_ + 1 ? commas + 1 : 0;
        case '"':
        case '[':
        case '{': return 0;
        default: break;
      }
    }
    return 0;
  }

  Value array(int depth) {
    // Tested before the bracket is read, so the error points at the bracket. While repairing,
    // too_deep catches the container before it gets here.
    if (depth >= kMaxDepth) fail_here("recursion limit exceeded");
    advance();  // [
    std::vector<Value> items;
    skip_ws();
    if (at_end()) fail_eof("EOF while parsing a list");
    if (peek() == ']') {
      advance();
      Value v = Value::array(std::move(items));
      v.set_position(here());
      return v;
    }
    // pos_ must stand on the first item, behind the bracket and any whitespace, because the
    // estimate measures from there.
    items.reserve(flat_items_ahead());
    while (true) {
      if (too_deep(depth)) {
        // A dropped item leaves no placeholder, so the items after it move down by one index.
        skip_over_deep();
      } else {
        items.push_back(value(depth));
      }
      skip_ws();
      if (at_end()) fail_eof("EOF while parsing a list");
      if (peek() == ',') {
        advance();
        skip_ws();
        if (at_end()) fail_eof("EOF while parsing a value");
        // Checked right after the comma, since `value` would report the bracket as a missing value
        // instead.
        if (peek() == ']') fail_here("trailing comma");
        continue;
      }
      if (peek() == ']') {
        advance();
        break;
      }
      fail_here("expected `,` or `]`");
    }
    Value v = Value::array(std::move(items));
    v.set_position(here());
    return v;
  }

  // Members are kept in document order, repeated keys included, so that a reader such as
  // read_struct can report a duplicate with its position.
  Value object(int depth) {
    if (depth >= kMaxDepth) fail_here("recursion limit exceeded");
    advance();  // {
    std::vector<Member> members;
    skip_ws();
    if (at_end()) fail_eof("EOF while parsing an object");
    if (peek() == '}') {
      advance();
      Value v = Value::object(std::move(members));
      v.set_position(here());
      return v;
    }
    while (true) {
      if (at_end()) fail_eof("EOF while parsing an object");
      if (peek() != '"') fail_here("key must be a string");
      std::string key = string_body();
      // Saved now, because reading the value moves the position on; errors about the key itself
      // use it.
      Position key_end = here();
      skip_ws();
      if (at_end()) fail_eof("EOF while parsing an object");
      if (peek() != ':') fail_here("expected `:`");
      advance();
      skip_ws();
      if (too_deep(depth)) {
        // The key goes together with its value, so the object looks as if the member had not been
        // there.
        skip_over_deep();
      } else {
        Value v = value(depth);
        members.push_back(Member{std::move(key), std::move(v), key_end});
      }
      skip_ws();
      if (at_end()) fail_eof("EOF while parsing an object");
      if (peek() == ',') {
        advance();
        skip_ws();
        if (at_end()) fail_eof("EOF while parsing a value");
        if (peek() == '}') fail_here("trailing comma");
        continue;
      }
      if (peek() == '}') {
        advance();
        break;
      }
      fail_here("expected `,` or `}`");
    }
    Value v = Value::object(std::move(members));
    v.set_position(here());
    return v;
  }

  // Whether the value next would open a container past the bound while
  // repairing (reading strictly, `array` and `object` fail there).
  bool too_deep(int depth) const {
    // depth + 1 is what `value` would pass on, so this foresees exactly the case that `array` and
    // `object` refuse. Scalars at that depth are still read.
    return repairs_ != nullptr && depth + 1 >= kMaxDepth && !at_end() && (peek() == '[' || peek() == '{');
  }

  // Reads over one array or object, checking its syntax as `value` would,
  // with a stack of the open containers in place of recursion.
  void skip_over_deep() {
    // Counts once for the outermost container skipped, however many lie inside it.
    ++repairs_->dropped;
    // Holds the closing bracket each open container waits for, innermost last. It grows on the
    // heap, so the nesting of the text does not use up the call stack.
    std::vector<char> open;
    for (;;) {
      // A value is next.
      skip_ws();
      if (at_end()) fail_eof("EOF while parsing a value");
      const unsigned char c = peek();
      bool opened = false;
      // Brackets are taken care of here, which leaves only scalars for the value(0) call below; it
      // therefore does not recurse, and its depth of 0 has no effect.
      if (c == '[' || c == '{') {
        advance();
        open.push_back(c == '[' ? ']' : '}');
        skip_ws();
        if (at_end()) fail_eof(c == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        // An empty container is finished at once and counts as a value just read, so control goes
        // on to the separators.
        if (peek() == open.back()) {
          advance();
          open.pop_back();
        } else {
          opened = true;
        }
      } else {
        (void)value(0);
      }
      if (opened) {
        // In an object a key and colon come before the first value; in an array the value is next.
        if (open.back() == '}') member_key();
        continue;
      }
      // After a value: a separator, or the ends of the containers it closes.
      for (;;) {
        // The container that started the skipping has closed, and pos_ is just behind it. For
        // "[1,[]]" the inner pair is pushed and popped at once, then the last bracket empties the
        // stack and ends the loop.
        if (open.empty()) return;
        skip_ws();
        const char closer = open.back();
        if (at_end()) fail_eof(closer == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (peek() == ',') {
          advance();
          skip_ws();
          if (at_end()) fail_eof("EOF while parsing a value");
          if (peek() == closer) fail_here("trailing comma");
          if (closer == '}') member_key();
          // Leaves the inner loop alone, so that the outer one reads the value after the comma.
          break;
        }
        if (peek() != closer) fail_here(closer == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
        advance();
        // The closed container is itself a finished value, so the loop goes round to look for the
        // separator or closer that follows it.
        open.pop_back();
      }
    }
  }

  // A member's key and its colon, while reading over.
  void member_key() {
    // Reports the same errors as `object` does for a key, so a broken text fails in the same words
    // whether it is kept or skipped.
    if (at_end()) fail_eof("EOF while parsing an object");
    if (peek() != '"') fail_here("key must be a string");
    (void)string_body();
    skip_ws();
    if (at_end()) fail_eof("EOF while parsing an object");
    if (peek() != ':') fail_here("expected `:`");
    advance();
  }

  std::string_view text_;
  // Not owned; null means strict reading.
  Repairs* repairs_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  // Starts at 0 because nothing on the line has been read yet; fail_here adds 1 to name the byte
  // that is next.
  std::uint32_t column_ = 0;
};

}  // namespace

Value parse(std::string_view text) { return Parser(text).document(); }

// Adds to the counters in `repairs` without clearing them, so one object can total several texts.
Value parse_repairing(std::string_view text, Repairs& repairs) { return Parser(text, &repairs).document(); }

nlohmann::json parse_tree(std::string_view text) { return parse(text).to_tree(); }

// Counts brackets without checking syntax or recursing, and stops as soon as the depth is reached.
// With 2 levels, "[{" gives true, while ["[["] gives false because brackets inside strings are
// ignored. Zero levels still need one opening bracket to give true.
bool nests_as_deep_as(std::string_view text, std::size_t levels) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Closers are not matched to their openers by kind, and a stray one at depth 0 is ignored,
      // which keeps the unsigned count from wrapping.
      if (++depth >= levels) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace tamsu::core::json
