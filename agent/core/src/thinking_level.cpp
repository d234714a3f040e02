/*
 * Converts thinking levels to and from text. Free text goes through parse_thinking_level, which
 * folds spelling variants and may find nothing; JSON goes through a fixed list of names whose
 * index selects the level. Writing uses one canonical name per level, and each of those is
 * accepted by both ways of reading.
 */
#include "tamsu/core/thinking_level.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::core {
namespace {

// Paired by index with kJsonLevels: "auto" at 1 gives Default at 1. Add, remove or move entries in
// both arrays together, or names will silently select the wrong level.
constexpr std::array<std::string_view, 16> kJsonNames = {
    "off",        "auto",       "default",    "thinking",   "minimal", "low",   "medium", "high",
    "Extra High", "extra high", "extra-high", "extra_high", "x-high",  "xHigh", "xhigh",  "max",
};
constexpr std::array<ThinkingLevel, 16> kJsonLevels = {
    ThinkingLevel::Off,     ThinkingLevel::Default, ThinkingLevel::Default, ThinkingLevel::Default,
    ThinkingLevel::Minimal, ThinkingLevel::Low,     ThinkingLevel::Medium,  ThinkingLevel::High,
    ThinkingLevel::XHigh,   ThinkingLevel::XHigh,   ThinkingLevel::XHigh,   ThinkingLevel::XHigh,
    ThinkingLevel::XHigh,   ThinkingLevel::XHigh,   ThinkingLevel::XHigh,   ThinkingLevel::Max,
};

}  // namespace

std::optional<ThinkingLevel> parse_thinking_level(std::string_view text) {
  std::string folded;
  for (char c : core::text::trim(text)) {
    // Separators vanish wherever they stand, so " Extra-High " folds to "extrahigh" and gives
    // XHigh. Other white space is removed only at the ends, by trim.
    if (c == ' ' || c == '-' || c == '_') continue;
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (folded == "off") return ThinkingLevel::Off;
  if (folded == "auto" || folded == "default" || folded == "thinking") return ThinkingLevel::Default;
  if (folded == "minimal") return ThinkingLevel::Minimal;
  if (folded == "low") return ThinkingLevel::Low;
  if (folded == "medium") return ThinkingLevel::Medium;
  if (folded == "high") return ThinkingLevel::High;
  if (folded == "xhigh" || folded == "extrahigh") return ThinkingLevel::XHigh;
  // "maximum" is understood here but is not in the JSON list.
  if (folded == "max" || folded == "maximum") return ThinkingLevel::Max;
  return std::nullopt;
}

std::string_view thinking_level_name(ThinkingLevel level) {
  switch (level) {
    case ThinkingLevel::Off: return "off";
    case ThinkingLevel::Default: return "default";
    case ThinkingLevel::Minimal: return "minimal";
    case ThinkingLevel::Low: return "low";
    case ThinkingLevel::Medium: return "medium";
    case ThinkingLevel::High: return "high";
    case ThinkingLevel::XHigh: return "xhigh";
    case ThinkingLevel::Max: return "max";
  }
  // Reached only by a value outside the named levels; a new level needs its own case, or it would
  // be written as "off".
  return "off";
}

ThinkingLevel read_thinking_level(const json::Value& value) {
  return kJsonLevels[json::read_enum(value, kJsonNames, "enum ThinkingLevel")];
}

// Aliases are not kept: a level read from "auto" is written as "default".
void write_thinking_level(json::Writer& writer, ThinkingLevel level) { writer.string(thinking_level_name(level)); }

}  // namespace tamsu::core
