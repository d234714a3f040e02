/*
 * Turns parsed Values into plain C++ types and throws a ReadError with a kind, a message and
 * mostly a position when one does not fit. The scalar readers test the value's kind before they
 * call its accessor, and pass a mismatch to the fail functions, which word it through describe.
 * Records go through read_struct, which hands each member to the reader of the field with the same
 * key. read_tag and read_enum turn a name into its index in the caller's list, so the order of
 * that list is part of the contract.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"

#include "json/number_digits.hpp"

namespace tamsu::core::json {

// Handles NaN, infinities and zero first, so shortest_digits gets a finite, non-zero number. A
// finite result has a decimal point in every branch, which keeps a float such as 3.0 apart from
// the integer 3 in messages. signbit rather than d < 0 supplies the sign, so negative zero prints
// as "-0.0".
std::string display_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out = std::signbit(d) ? "-" : "";
  if (d == 0) return out + "0.0";
  std::string digits;
  int exp10 = 0;
  shortest_digits(d, digits, exp10);
  int len = static_cast<int>(digits.size());
  int point = exp10 + 1;  // digits before the decimal point
  // The point lies at or before the first digit: 0.0015 has digits "15" and exp10 -3, so point is
  // -2 and two zeros go between "0." and "15".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= len) {
    // A whole number: 1500 has digits "15" and exp10 3, so point is 4 and 4 - 2 zeros follow the
    // digits before ".0".
    out += digits;
    out.append(static_cast<std::size_t>(point - len), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: 12.5 has digits "125" and point 2, which splits them into
    // "12" and "5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string debug_quote(std::string_view raw) {
  std::string s = sanitize_utf8(raw);
  std::string out = "\"";
  // Going over unsigned bytes matters: as signed char, the bytes of multi-byte characters would be
  // negative, pass the c < 0x20 test and be escaped instead of copied.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

// Scalars are shown with their value, while arrays and objects are named by kind alone, so a
// message does not grow with the size of a container.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "unit value";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::PosInt: return "integer `" + std::to_string(v.as_pos_int()) + "`";
    case Value::Kind::NegInt: return "integer `" + std::to_string(v.as_neg_int()) + "`";
    case Value::Kind::Float: return "floating point `" + display_float(v.as_float()) + "`";
    case Value::Kind::String: return "string " + debug_quote(v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

void fail_invalid_type(const Value& found, std::string_view expected) {
  throw ReadError(ReadError::Kind::InvalidType,
                  "invalid type: " + describe(found) + ", expected " + std::string(expected), found.position());
}

// For a value of an acceptable kind whose content does not fit, such as an integer out of range;
// fail_invalid_type covers a wrong kind.
void fail_invalid_value(const Value& found, std::string_view expected) {
  throw ReadError(ReadError::Kind::InvalidValue,
                  "invalid value: " + describe(found) + ", expected " + std::string(expected), found.position());
}

void fail_invalid_length(std::size_t length, std::string_view expected, std::optional<Position> at) {
  throw ReadError(ReadError::Kind::InvalidLength,
                  "invalid length " + std::to_string(length) + ", expected " + std::string(expected), at);
}

void fail_unknown_variant(std::string_view variant, std::span<const std::string_view> expected,
                          std::optional<Position> at) {
  std::string message = "unknown variant `" + sanitize_utf8(variant) + "`, ";
  if (expected.empty()) {
    message += "there are no variants";
  } else {
    // One name gives "expected `a`", several give "expected one of `a`, `b`".
    message += expected.size() == 1 ? "expected " : "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i) message += ", ";
      message += "`" + std::string(expected[i]) + "`";
    }
  }
  throw ReadError(ReadError::Kind::UnknownVariant, std::move(message), at);
}

void fail_custom(std::string message, std::optional<Position> at) {
  throw ReadError(ReadError::Kind::Custom, std::move(message), at);
}

std::string read_string(const Value& v) {
  if (!v.is_string()) fail_invalid_type(v, "a string");
  return v.as_string();
}

bool read_bool(const Value& v) {
  if (v.kind() != Value::Kind::Bool) fail_invalid_type(v, "a boolean");
  return v.as_bool();
}

namespace {

// Range checks an integer before narrowing it to T; `name` is what the error says was expected.
// 300 read as u8 is an invalid value since 300 > 255, while a float is an invalid type even when
// it is whole, as 1.0 is.
template <class T>
T read_integer(const Value& v, std::string_view name) {
  switch (v.kind()) {
    case Value::Kind::PosInt: {
      std::uint64_t u = v.as_pos_int();
      // The largest T is not negative, so casting it to 64 bits keeps its value and both sides
      // compare unsigned.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) fail_invalid_value(v, name);
      return static_cast<T>(u);
    }
    case Value::Kind::NegInt: {
      std::int64_t i = v.as_neg_int();
      // Each negative integer is out of range for an unsigned T. The branch is chosen at compile
      // time, so the signed comparison below is not instantiated for those types.
      if constexpr (std::is_unsigned_v<T>) {
        fail_invalid_value(v, name);
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) fail_invalid_value(v, name);
        return static_cast<T>(i);
      }
    }
    default: fail_invalid_type(v, name);
  }
}

}  // namespace

std::uint64_t read_u64(const Value& v) { return read_integer<std::uint64_t>(v, "u64"); }
std::int64_t read_i64(const Value& v) { return read_integer<std::int64_t>(v, "i64"); }
std::uint32_t read_u32(const Value& v) { return read_integer<std::uint32_t>(v, "u32"); }
std::int32_t read_i32(const Value& v) { return read_integer<std::int32_t>(v, "i32"); }
std::uint16_t read_u16(const Value& v) { return read_integer<std::uint16_t>(v, "u16"); }
std::uint8_t read_u8(const Value& v) { return read_integer<std::uint8_t>(v, "u8"); }
// Reads the full 64-bit range whatever the platform's size type is; it differs from read_u64 in
// the name the error shows.
std::uint64_t read_usize(const Value& v) { return read_integer<std::uint64_t>(v, "usize"); }

// Accepts integers too. Beyond 2^53 a double cannot hold each integer, so large ones may lose
// their low digits.
double read_f64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::PosInt: return static_cast<double>(v.as_pos_int());
    case Value::Kind::NegInt: return static_cast<double>(v.as_neg_int());
    case Value::Kind::Float: return v.as_float();
    default: fail_invalid_type(v, "f64");
  }
}

nlohmann::json read_tree(const Value& v) { return v.to_tree(); }

void expect_array(const Value& v, std::string_view expected) {
  if (!v.is_array()) fail_invalid_type(v, expected);
}

std::vector<std::string> read_string_list(const Value& v) { return read_seq(v, read_string); }

// Records --------------------------------------------------------------------

void read_struct(const Value& v, std::string_view name, std::initializer_list<Field> fields,
                 const StructOptions& options) {
  read_struct(v, name, std::span<const Field>(fields.begin(), fields.size()), options);
}

// Takes a record as an object, matched by key, or, when options.positional is set, as an array
// matched by field order. Fields are read as they are met, before missing ones or surplus items
// are noticed, so a throw can leave some of the caller's targets already filled.
void read_struct(const Value& v, std::string_view name, std::span<const Field> fields, const StructOptions& options) {
  auto expecting = [&] {
    return options.expecting.empty() ? "struct " + std::string(name) : std::string(options.expecting);
  };
  if (v.is_object()) {
    // Records are small: a linear scan beats hashing here.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& m : v.members()) {
      // Comes before the field lookup, so the skipped key may occur more than once without
      // counting as a duplicate.
      if (!options.skip_key.empty() && m.key == options.skip_key) continue;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // A member that matches no field runs out of this loop and is ignored.
        if (fields[i].key != m.key) continue;
        // The error points at the second key. Since the check comes before the read, a duplicate
        // does not overwrite the value taken from the first.
        if (seen[i]) {
          throw ReadError(ReadError::Kind::DuplicateField, "duplicate field `" + std::string(m.key) + "`",
                          m.key_position);
        }
        seen[i] = true;
        fields[i].read(m.value);
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // An absent field of another presence is not an error here, and its reader is not called, so
      // its target keeps what it held.
      if (!seen[i] && fields[i].presence == Required) {
        throw ReadError(ReadError::Kind::MissingField, "missing field `" + std::string(fields[i].key) + "`",
                        v.position());
      }
    }
    return;
  }
  if (v.is_array() && options.positional) {
    const auto& items = v.items();
    std::size_t offset = options.positional_offset;
    // Testing first keeps the unsigned subtraction from wrapping: 1 item with offset 2 gives 0
    // available, not a huge number.
    std::size_t available = items.size() > offset ? items.size() - offset : 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < available) {
        fields[i].read(items[offset + i]);
      } else if (fields[i].presence != Defaulted) {
        // Stricter than the object form: each field that is not Defaulted needs an item here. The
        // length reported is the index of the field that found none.
        std::string what =
            expecting() + " with " + std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements");
        fail_invalid_length(i, what, v.position());
      }
    }
    // Surplus items are an error, unlike unknown members of an object. Items before the offset are
    // not counted.
    if (available > fields.size()) fail_invalid_length(available, "fewer elements in array", v.position());
    return;
  }
  fail_invalid_type(v, expecting());
}

// Finds which variant a value names and returns its index in `variants`. An object carries the
// name under `tag`, an array as its first item; the rest of the value is left for the caller to
// read.
std::size_t read_tag(const Value& v, std::string_view tag, std::span<const std::string_view> variants,
                     std::string_view expecting) {
  auto resolve = [&](const Value& t) -> std::size_t {
    if (!t.is_string()) fail_invalid_type(t, "variant identifier");
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == t.as_string()) return i;
    }
    fail_unknown_variant(t.as_string(), variants, t.position());
  };
  if (v.is_object()) {
    std::optional<std::size_t> found;
    for (const auto& m : v.members()) {
      if (m.key != tag) continue;
      if (found) {
        throw ReadError(ReadError::Kind::DuplicateField, "duplicate field `" + std::string(tag) + "`", m.key_position);
      }
      // The loop goes on after the first tag so that a second one is noticed. As resolving happens
      // at once, an unknown name is reported ahead of a later duplicate.
      found = resolve(m.value);
    }
    if (!found) {
      throw ReadError(ReadError::Kind::MissingField, "missing field `" + std::string(tag) + "`", v.position());
    }
    return *found;
  }
  if (v.is_array()) {
    if (v.items().empty()) {
      throw ReadError(ReadError::Kind::MissingField, "missing field `" + std::string(tag) + "`", v.position());
    }
    return resolve(v.items().front());
  }
  fail_invalid_type(v, expecting);
}

// Names are compared byte for byte, so case matters; the index returned is that of the first
// match.
std::size_t read_enum(const Value& v, std::span<const std::string_view> names, std::string_view expecting) {
  if (!v.is_string()) fail_invalid_type(v, expecting);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == v.as_string()) return i;
  }
  fail_unknown_variant(v.as_string(), names, v.position());
}

}  // namespace tamsu::core::json
