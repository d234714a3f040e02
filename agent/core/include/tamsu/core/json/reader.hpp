#pragma once
// Strict JSON reading for records.
//
// nlohmann::json is the generic value tree (object keys sorted byte by byte, a
// repeated key keeps its last value). Records are read differently: their
// members are walked in document order, a repeated key fails, an unlisted key
// is skipped, the first missing required field in field order is named, and
// integers are taken only when they are JSON integers within range. The error
// texts are the established serde-style sentences ("missing field `x`",
// "invalid type: string \"x\", expected u64", ...), and errors on values parsed
// from text carry "at line L column C".
//
// Use:
//   json::Value v = json::parse(text);                 // or Value::from_tree(tree)
//   Usage u;
//   json::read_struct(v, "Usage", {
//       {"input", json::Required, [&](const json::Value& x) { u.input = json::read_u64(x); }},
//       {"source", json::Optional, [&](const json::Value& x) {
//            u.source = json::read_optional(x, read_source); }},
//   });
// Tagged unions: `read_tagged` resolves the tag member and returns the variant
// index; the variant's record is then read with `read_struct(..., {.skip_key = tag})`.
// Every reader throws `ReadError`; nothing returns a partial record.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tamsu::core::json {

// Where a value ends in the source text: 1-based line, column of its last byte.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool operator==(const Position&) const = default;
};

class ReadError : public std::runtime_error {
 public:
  enum class Kind {
    Syntax,
    InvalidType,
    InvalidValue,
    InvalidLength,
    UnknownVariant,
    UnknownField,
    MissingField,
    DuplicateField,
    Custom,
  };

  ReadError(Kind kind, std::string message, std::optional<Position> position = std::nullopt);

  Kind kind() const { return kind_; }
  // The sentence without its position ("missing field `x`").
  const std::string& message() const { return message_; }
  std::optional<Position> position() const { return position_; }
  // what(): the sentence, then " at line L column C" when the position is known.

 private:
  Kind kind_;
  std::string message_;
  std::optional<Position> position_;
};

struct Member;

// A JSON value as written: members keep document order and repeated keys,
// numbers keep the integer/float distinction of their text, and values parsed
// from text know where they end.
class Value {
 public:
  enum class Kind { Null, Bool, PosInt, NegInt, Float, String, Array, Object };

  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value null();
  static Value boolean(bool b);
  static Value integer(std::int64_t i);  // non-negative values are stored as PosInt
  static Value unsigned_integer(std::uint64_t u);
  static Value floating(double d);
  static Value string(std::string s);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<Member> members);

  // Objects of a tree are already de-duplicated and sorted; no positions.
  static Value from_tree(const nlohmann::json& tree);
  // A repeated key keeps the last value, as in every value tree.
  nlohmann::json to_tree() const;

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_string() const { return kind() == Kind::String; }

  bool as_bool() const;
  std::uint64_t as_pos_int() const;  // Kind::PosInt
  std::int64_t as_neg_int() const;   // Kind::NegInt (always < 0)
  double as_float() const;           // Kind::Float
  const std::string& as_string() const;
  const std::vector<Value>& items() const;
  const std::vector<Member>& members() const;
  std::vector<Value>& items();
  std::vector<Member>& members();

  // First member with this key, byte for byte.
  const Value* find(std::string_view key) const;

  std::optional<Position> position() const { return position_; }
  void set_position(std::optional<Position> p) { position_ = p; }

 private:
  using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                               std::vector<Value>, std::vector<Member>>;
  explicit Value(Storage s);
  Storage storage_;
  std::optional<Position> position_;
};

struct Member {
  std::string key;
  Value value;
  std::optional<Position> key_position;  // end of the key's string in the text
};

// Arrays and objects nested this many levels deep (the outermost counting as
// level 1) do not read. Writers of records that must read back, and readers of
// peers' JSON, use the same bound.
inline constexpr std::size_t kMaxNestingDepth = 128;

// Whether `text` opens arrays and objects `levels` deep somewhere (brackets
// inside strings do not count). A look before a peer's text goes to a parser
// or a walk that recurses once per level; one pass, no allocation.
bool nests_as_deep_as(std::string_view text, std::size_t levels = kMaxNestingDepth);

// Parses one JSON document; anything but white space after it is an error
// ("trailing characters"). Arrays and objects nested kMaxNestingDepth levels
// deep fail ("recursion limit exceeded").
Value parse(std::string_view text);

// A document from a peer that holds many items of others' content (a page's
// command with a batch of messages): what no record can hold is repaired
// where it stands, so one item cannot make the whole document unreadable.
// Syntax errors still fail.
struct Repairs {
  std::size_t surrogates = 0;  // unpaired surrogate escapes read as U+FFFD
  std::size_t dropped = 0;     // values left out for opening kMaxNestingDepth levels deep
  bool any() const { return surrogates != 0 || dropped != 0; }
};
// Like `parse`, but an unpaired surrogate escape ("\ud800") reads as U+FFFD
// and an array or object that would open kMaxNestingDepth levels deep is read
// over (its syntax checked, without recursing) and left out of the array or
// object holding it.
Value parse_repairing(std::string_view text, Repairs& repairs);
// Parses text into a value tree (a repeated key keeps the last value).
nlohmann::json parse_tree(std::string_view text);

// How serde-style messages describe a found value: "unit value", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);
// Rust-style display of a float in such messages: no exponent, ".0" for whole numbers.
std::string display_float(double d);
// Rust-style debug quoting of a text: "\"a\\\"b\"".
std::string debug_quote(std::string_view s);

[[noreturn]] void fail_invalid_type(const Value& found, std::string_view expected);
[[noreturn]] void fail_invalid_value(const Value& found, std::string_view expected);
[[noreturn]] void fail_invalid_length(std::size_t length, std::string_view expected, std::optional<Position> at);
[[noreturn]] void fail_unknown_variant(std::string_view variant, std::span<const std::string_view> expected,
                                       std::optional<Position> at);
[[noreturn]] void fail_custom(std::string message, std::optional<Position> at);

// Primitive readers. Expected texts: "a string", "a boolean", "u64", "i64", "u32",
// "i32", "u16", "u8", "usize", "f64", "a sequence".
std::string read_string(const Value& v);
bool read_bool(const Value& v);
std::uint64_t read_u64(const Value& v);
std::int64_t read_i64(const Value& v);
std::uint32_t read_u32(const Value& v);
std::int32_t read_i32(const Value& v);
std::uint16_t read_u16(const Value& v);
std::uint8_t read_u8(const Value& v);
std::uint64_t read_usize(const Value& v);
double read_f64(const Value& v);           // any JSON number
nlohmann::json read_tree(const Value& v);  // any value, null included

// null reads as absent; anything else through `read`.
template <class F>
auto read_optional(const Value& v, F&& read) -> std::optional<std::invoke_result_t<F, const Value&>> {
  if (v.is_null()) return std::nullopt;
  return read(v);
}

void expect_array(const Value& v, std::string_view expected = "a sequence");

template <class F>
auto read_seq(const Value& v, F&& read) -> std::vector<std::invoke_result_t<F, const Value&>> {
  expect_array(v);
  std::vector<std::invoke_result_t<F, const Value&>> out;
  out.reserve(v.items().size());
  for (const auto& item : v.items()) out.push_back(read(item));
  return out;
}

std::vector<std::string> read_string_list(const Value& v);

// Records ------------------------------------------------------------------

enum Presence {
  Required,   // missing: "missing field `key`"
  Optional,   // may be missing from an object; positional forms still need it
  Defaulted,  // may be missing from an object and from the end of a positional array
};

struct Field {
  std::string_view key;
  Presence presence;
  std::function<void(const Value&)> read;  // not called for a missing field
};

struct StructOptions {
  // Members with this key are passed over (the tag of an internally tagged union).
  std::string_view skip_key = {};
  // Also accept the fields' values as an array in field order.
  bool positional = false;
  // Positional form only: elements before this index belong to the caller
  // (1 for a tagged array whose first element is the tag).
  std::size_t positional_offset = 0;
  // Description for type errors; defaults to "struct <name>".
  std::string_view expecting = {};
};

// Reads an object (or, with `positional`, an array) as the record `name`.
void read_struct(const Value& v, std::string_view name, std::initializer_list<Field> fields,
                 const StructOptions& options = {});
void read_struct(const Value& v, std::string_view name, std::span<const Field> fields,
                 const StructOptions& options = {});

// An internally tagged union: the member `tag` names the variant. The tag is
// resolved where it stands (an unknown name fails before later members are
// looked at); a second tag member is a duplicate, a missing one "missing field".
// `expecting` describes the union for type errors, e.g. "internally tagged enum AgentMessage".
std::size_t read_tag(const Value& v, std::string_view tag, std::span<const std::string_view> variants,
                     std::string_view expecting);

// A unit enum written as its name: an unknown name fails with
// "unknown variant `x`, expected one of `a`, `b`"; a non-string with invalid type.
std::size_t read_enum(const Value& v, std::span<const std::string_view> names, std::string_view expecting);

}  // namespace tamsu::core::json
