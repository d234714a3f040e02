/*
 * Pins the exact JSON text of token usage, costs and stop reasons, in both directions. The table
 * tests pass each input and a reader to `rewrite` and compare the text that comes back, where a
 * result starting with `error: ` stands for a refused input. Other tests write records directly or
 * through a JSON tree and read them back. Since results are compared as text, key order, number
 * form and the wording of messages are all part of what is tested.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rewrite.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/types/usage.hpp"

namespace tamsu::core::types {
namespace {

using testing::kSame;
using testing::rewrite;
using testing::RewriteCase;

// Costs are floating point, so a zero is written `0.0`, while a zero token count is written `0`.
constexpr std::string_view kZeroCost = R"({"input":0.0,"output":0.0,"cache_read":0.0,"cache_write":0.0,"total":0.0})";

// Builds a usage object around the zero cost. `counts` holds the members before `cost`, without
// braces, and `tail` the text after it, so a tail that isn't empty must bring its own leading
// comma.
std::string usage_text(std::string_view counts, std::string_view tail = "") {
  return "{" + std::string(counts) + R"(,"cost":)" + std::string(kZeroCost) + std::string(tail) + "}";
}

// An unset metrics source leaves its key out altogether, whereas `Unknown` is a value of its own
// and is written as `"unknown"`.
TEST(UsageJson, WritesKeysInDeclarationOrder) {
  Usage u;
  u.input = 10;
  u.output = 5;
  u.total_tokens = 15;
  EXPECT_EQ(to_json_text(u), usage_text(R"("input":10,"output":5,"cache_read":0,"cache_write":0,"total_tokens":15)"));
  u.cache_metrics_source = CacheMetricsSource::Unknown;
  EXPECT_EQ(to_json_text(u), usage_text(R"("input":10,"output":5,"cache_read":0,"cache_write":0,"total_tokens":15)",
                                        R"(,"cache_metrics_source":"unknown")"));
}

TEST(UsageJson, ReadAndWriteBack) {
  // The total is 99 although the four counts add up to 10. The first case expects it back
  // unchanged, so reading neither recomputes nor checks the sum.
  const std::string counts = R"("input":1,"output":2,"cache_read":3,"cache_write":4,"total_tokens":99)";
  // The limits of a count are tried from both sides: 18446744073709551615 is 2^64 - 1, the largest
  // u64, and survives, while one more no longer fits an integer, arrives as a floating point
  // number and is refused. `3.0` is refused too, although it is whole. A null is accepted for the
  // optional metrics source, which is then dropped on writing, but not for a count.
  const std::string cases_storage[][2] = {
      {usage_text(counts), std::string(kSame)},
      {usage_text(counts, R"(,"cache_metrics_source":null)"), usage_text(counts)},
      {usage_text(counts, R"(,"cache_metrics_source":"official")"), std::string(kSame)},
      {usage_text(counts, R"(,"cache_metrics_source":"estimated","future":{"x":1})"),
       usage_text(counts, R"(,"cache_metrics_source":"estimated")")},
      {usage_text(counts, R"(,"cache_metrics_source":"Official")"),
       "error: unknown variant `Official`, expected one of `unknown`, `official`, `estimated`"},
      {usage_text(counts, R"(,"cache_metrics_source":1)"),
       "error: invalid type: integer `1`, expected enum CacheMetricsSource"},
      {usage_text(R"("input":1,"output":2,"cache_read":3,"cache_write":4)"), "error: missing field `total_tokens`"},
      {R"({"input":1,"output":2,"cache_read":3,"cache_write":4,"total_tokens":10})", "error: missing field `cost`"},
      {usage_text(R"("input":3.0,"output":2,"cache_read":3,"cache_write":4,"total_tokens":9)"),
       "error: invalid type: floating point `3.0`, expected u64"},
      {usage_text(R"("input":-1,"output":2,"cache_read":3,"cache_write":4,"total_tokens":9)"),
       "error: invalid value: integer `-1`, expected u64"},
      {usage_text(R"("input":"1","output":2,"cache_read":3,"cache_write":4,"total_tokens":9)"),
       "error: invalid type: string \"1\", expected u64"},
      {usage_text(R"("input":null,"output":2,"cache_read":3,"cache_write":4,"total_tokens":9)"),
       "error: invalid type: unit value, expected u64"},
      {usage_text(R"("input":18446744073709551615,"output":0,"cache_read":0,"cache_write":0,"total_tokens":0)"),
       std::string(kSame)},
      {usage_text(R"("input":18446744073709551616,"output":0,"cache_read":0,"cache_write":0,"total_tokens":0)"),
       "error: invalid type: floating point `18446744073709552000.0`, expected u64"},
      {usage_text(R"("input":1,"input":1,"output":2,"cache_read":3,"cache_write":4,"total_tokens":9)"),
       "error: duplicate field `input`"},
      {R"("usage")", "error: invalid type: string \"usage\", expected struct Usage"},
      {"[1,2,3,4,5]", "error: invalid type: sequence, expected struct Usage"},
  };
  for (const auto& c : cases_storage) {
    // `kSame` in the second column means that the input must come back byte for byte.
    std::string want = c[1] == kSame ? c[0] : c[1];
    EXPECT_EQ(rewrite(c[0], read_usage), want) << c[0];
  }
}

// Unlike counts, prices may be negative and may be given as whole numbers, which come back as
// floating point: `1` becomes `1.0`. The unknown key `currency` is dropped, while strings and null
// are refused.
TEST(CostJson, ReadAndWriteBack) {
  const RewriteCase cases[] = {
      {R"({"input":0.0015,"output":1e-7,"cache_read":0,"cache_write":2.5,"total":1})",
       R"({"input":0.0015,"output":1e-7,"cache_read":0.0,"cache_write":2.5,"total":1.0})"},
      {R"({"input":-0.5,"output":12340000000,"cache_read":0,"cache_write":0,"total":0,"currency":"usd"})",
       R"({"input":-0.5,"output":12340000000.0,"cache_read":0.0,"cache_write":0.0,"total":0.0})"},
      {R"({"input":0,"output":0,"cache_read":0,"cache_write":0})", "error: missing field `total`"},
      {R"({"input":"0.1","output":0,"cache_read":0,"cache_write":0,"total":0})",
       "error: invalid type: string \"0.1\", expected f64"},
      {R"({"input":null,"output":0,"cache_read":0,"cache_write":0,"total":0})",
       "error: invalid type: unit value, expected f64"},
  };
  for (const auto& c : cases) {
    std::string want(c.expected == kSame ? c.input : c.expected);
    EXPECT_EQ(rewrite(c.input, read_cost), want) << c.input;
  }
}

// JSON has no notation for NaN or infinity, and `read_cost` refuses null, so the writers must put
// finite numbers in their place. NaN comes back as 0 and an infinity as the largest finite double
// of the same sign.
TEST(CostJson, NonFinitePricesStillReadBack) {
  Cost c;
  c.input = std::nan("");
  c.output = std::numeric_limits<double>::infinity();
  c.total = -std::numeric_limits<double>::infinity();
  // The direct writer and the route through a tree are separate paths, and both have to make the
  // same replacement.
  for (const std::string& text : {to_json_text(c), json::to_text(to_json_value(c))}) {
    Cost back = read_cost(json::parse(text));
    EXPECT_EQ(back.input, 0.0) << text;
    EXPECT_EQ(back.output, std::numeric_limits<double>::max()) << text;
    EXPECT_EQ(back.total, -std::numeric_limits<double>::max()) << text;
  }
}

// The tree's objects keep their keys sorted, so `cache_metrics_source` comes first here but last
// in the direct writer's text. The number kinds must survive as well: a cost total of 1 prints as
// `1.0`, a token count of 10 as `10`.
TEST(UsageJson, TreeFormKeepsNumberKindsAndSortsKeys) {
  Usage u;
  u.input = 10;
  u.total_tokens = 10;
  u.cost.total = 1;
  u.cache_metrics_source = CacheMetricsSource::Official;
  EXPECT_EQ(json::to_text(to_json_value(u)),
            R"({"cache_metrics_source":"official","cache_read":0,"cache_write":0,)"
            R"("cost":{"cache_read":0.0,"cache_write":0.0,"input":0.0,"output":0.0,"total":1.0},)"
            R"("input":10,"output":0,"total_tokens":10})");
  // Reads straight from the tree, with no text in between, and compares the whole record.
  EXPECT_EQ(read_usage(json::Value::from_tree(to_json_value(u))), u);
}

// Names match by exact spelling and case, so `tool_use` and `ToolUse` both fail although `toolUse`
// is accepted.
TEST(StopReasonJson, ExactNamesOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("stop")", "stop"},
      {R"("length")", "length"},
      {R"("toolUse")", "toolUse"},
      {R"("error")", "error"},
      {R"("aborted")", "aborted"},
      {R"("tool_use")", "unknown variant `tool_use`, expected one of `stop`, `length`, `toolUse`, `error`, `aborted`"},
      {R"("ToolUse")", "unknown variant `ToolUse`, expected one of `stop`, `length`, `toolUse`, `error`, `aborted`"},
      {R"("STOP")", "unknown variant `STOP`, expected one of `stop`, `length`, `toolUse`, `error`, `aborted`"},
      {"0", "invalid type: integer `0`, expected enum StopReason"},
      {"[\"stop\"]", "invalid type: sequence, expected enum StopReason"},
  };
  for (const auto& [input, want] : cases) {
    // Holds either the name or the error message, so one column of expectations serves both
    // outcomes. A bad name that was accepted would show up as a mismatch.
    std::string got;
    try {
      got = stop_reason_name(read_stop_reason(json::parse(input)));
    } catch (const json::ReadError& e) {
      got = e.message();
    }
    EXPECT_EQ(got, want) << input;
  }
  EXPECT_EQ(to_json_value(StopReason::ToolUse), nlohmann::json("toolUse"));
}

}  // namespace
}  // namespace tamsu::core::types
