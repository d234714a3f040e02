/*
 * Turns a JSON tree into one compact text with no freedom in spacing or key order, and estimates
 * token counts from byte counts. The writer walks the tree recursively and appends to a single
 * string owned by the caller, so nested arrays and objects build no strings of their own. Object
 * keys and string values go through the same escaping routine.
 */
#include "tamsu/monitor/canonical.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/digest.hpp"

namespace tamsu::monitor {

namespace {

// Runs of bytes that need no escape are appended whole.
void write_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // The unsigned cast matters: where char is signed, UTF-8 bytes from 0x80 up would be negative,
    // fall below 0x20 and be escaped.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // For a"b the quote at index 1 flushes a, run becomes 2, and the append after the loop adds b.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

}  // namespace

void write_canonical_json(const nlohmann::json& value, std::string& out) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded: out += "null"; return;
    case T::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case T::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case T::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case T::number_float: {
      double d = value.get<double>();
      // JSON has no NaN or infinity, so they become null.
      out += std::isfinite(d) ? core::json::format_f64(d) : "null";
      return;
    }
    case T::string: write_string(value.get_ref<const std::string&>(), out); return;
    case T::binary: write_string("", out); return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        write_canonical_json(item, out);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      // The object's map already keeps its keys in byte order (std::string's
      // comparison is by unsigned bytes): a shorter key before any longer key
      // it begins.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(key, out);
        out.push_back(':');
        write_canonical_json(member, out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string canonical_json_from_serializable(const nlohmann::json& value) {
  std::string out;
  write_canonical_json(value, out);
  return out;
}

std::uint64_t estimate_tokens_from_bytes_for_model(std::uint64_t bytes, std::string_view model) {
  if (bytes == 0) return 0;
  const double divisor = model.find("claude") != std::string_view::npos ? 3.45 : 4.0;
  // Rounding up gives at least one token for non-empty input: 100 bytes are 28.99 and so 29 tokens
  // for a claude model, 25 for others.
  double estimate = std::ceil(static_cast<double>(bytes) / divisor);
  // The literal rounds to 2^64 as a double, the first value past the range; casting it would be
  // undefined behaviour.
  if (estimate >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(estimate);
}

}  // namespace tamsu::monitor
