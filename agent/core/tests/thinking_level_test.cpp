/*
 * Checks two ways to read a thinking level. parse_thinking_level is lenient: it trims, folds ASCII
 * case and drops separators. read_thinking_level takes a JSON string from a fixed list of
 * spellings. Both give the same ThinkingLevel values, and thinking_level_name and
 * write_thinking_level turn a level back into its one canonical name.
 */
#include "tamsu/core/thinking_level.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"

namespace tamsu::core {
namespace {

using L = ThinkingLevel;

TEST(ThinkingLevelParse, LenientSpellings) {
  struct Case {
    std::string text;
    // Unknown text is reported as nullopt, not by an exception.
    std::optional<ThinkingLevel> want;
  };
  // " Extra-High " is trimmed, folded and loses its hyphen, leaving "extrahigh", another name for
  // XHigh. Several names may share one level, as auto, thinking and default do.
  const std::vector<Case> cases = {
      {"off", L::Off},
      {"Auto", L::Default},
      {"thinking", L::Default},
      {"DEFAULT", L::Default},
      {"minimal", L::Minimal},
      {"low", L::Low},
      {"Medium", L::Medium},
      {"high", L::High},
      {" Extra-High ", L::XHigh},
      {"x_high", L::XHigh},
      {"extra high", L::XHigh},
      {"MAXIMUM", L::Max},
      {"max", L::Max},
      // Unicode white space at either end is trimmed (no-break space, ideographic space, line feed).
      {"\xC2\xA0high\xE3\x80\x80", L::High},
      {"\n\tlow\r\n", L::Low},
      // Inside the text only space, '-' and '_' are removed.
      {"m-a_x", L::Max},
      {"extra\thigh", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"none", std::nullopt},
      {"hi gh!", std::nullopt},
      // Only ASCII letters fold: a non-ASCII capital is not a letter of a name.
      {"H\xC3\x8FGH", std::nullopt},
      // A broken UTF-8 byte at the end is not white space and is kept.
      {"high\xC2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_thinking_level(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(ThinkingLevelParse, CanonicalNamesRoundTrip) {
  // A level added to the enum needs a row here, since nothing walks the enum itself.
  const std::vector<std::pair<ThinkingLevel, std::string>> levels = {
      {L::Off, "off"},       {L::Default, "default"}, {L::Minimal, "minimal"}, {L::Low, "low"},
      {L::Medium, "medium"}, {L::High, "high"},       {L::XHigh, "xhigh"},     {L::Max, "max"},
  };
  for (const auto& [level, name] : levels) {
    EXPECT_EQ(thinking_level_name(level), name);
    EXPECT_EQ(parse_thinking_level(name), level);
  }
}

TEST(ThinkingLevelJson, ReadsStoredSpellingsOnly) {
  EXPECT_EQ(read_thinking_level(json::parse(R"("Extra High")")), L::XHigh);
  EXPECT_EQ(read_thinking_level(json::parse(R"("xHigh")")), L::XHigh);
  EXPECT_EQ(read_thinking_level(json::parse(R"("auto")")), L::Default);
  EXPECT_EQ(read_thinking_level(json::parse(R"("max")")), L::Max);

  // The list is case-sensitive, which is why "Extra High" and "extra high" both appear. "maximum"
  // is accepted by the lenient parser but not here.
  const std::string expected_names =
      "expected one of `off`, `auto`, `default`, `thinking`, `minimal`, `low`, `medium`, `high`, "
      "`Extra High`, `extra high`, `extra-high`, `extra_high`, `x-high`, `xHigh`, `xhigh`, `max`";
  for (const char* text : {R"("XHIGH")", R"("maximum")", R"("none")"}) {
    try {
      read_thinking_level(json::parse(text));
      // Reached only when the read did not throw; the loop then goes on to the next text.
      ADD_FAILURE() << text << " was accepted";
    } catch (const json::ReadError& e) {
      EXPECT_EQ(e.kind(), json::ReadError::Kind::UnknownVariant) << text;
      EXPECT_NE(e.message().find(expected_names), std::string::npos) << e.message();
    }
  }
  // A value that is not a string throws the same error type; its kind is not checked.
  EXPECT_THROW(read_thinking_level(json::parse("3")), json::ReadError);
}

TEST(ThinkingLevelJson, WritesCanonicalName) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  // The spelling read is not kept: "Extra High" is written back as "xhigh".
  write_thinking_level(w, read_thinking_level(json::parse(R"("Extra High")")));
  write_thinking_level(w, L::Default);
  w.end_array();
  EXPECT_EQ(out, R"(["xhigh","default"])");
}

}  // namespace
}  // namespace tamsu::core
