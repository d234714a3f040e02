#pragma once
// How much reasoning a model is asked for.
//
// Two readers with different leniency: `parse_thinking_level` takes what users
// type, settings hold and model arguments carry (any case and spacing, never
// fails); `read_thinking_level` reads the stored JSON form and accepts only the
// fixed set of names that sessions have been written with.

#include <optional>
#include <string_view>

namespace tamsu::core {

namespace json {
class Value;
class Writer;
}  // namespace json

// Declaration order matters: level lists and comparisons follow it.
enum class ThinkingLevel { Off, Default, Minimal, Low, Medium, High, XHigh, Max };

// Trims Unicode white space, lower-cases ASCII letters, drops every space, '-'
// and '_', then matches "off", "auto"/"default"/"thinking", "minimal", "low",
// "medium", "high", "xhigh"/"extrahigh", "max"/"maximum". Anything else: none.
std::optional<ThinkingLevel> parse_thinking_level(std::string_view text);

// Canonical name: "off", "default", "minimal", "low", "medium", "high", "xhigh", "max".
std::string_view thinking_level_name(ThinkingLevel level);

// JSON form: the canonical name as a string. Reading accepts exactly the stored
// spellings (e.g. "auto", "Extra High", "x-high") and fails with
// "unknown variant `x`, expected one of ..." for anything else.
ThinkingLevel read_thinking_level(const json::Value& value);
void write_thinking_level(json::Writer& writer, ThinkingLevel level);

}  // namespace tamsu::core
