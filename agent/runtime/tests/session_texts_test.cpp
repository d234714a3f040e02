/*
 * Pins the exact text the runtime shows for a session and the numbers behind it. A summary struct
 * is filled by hand and rendered into the session info page. Footer totals are rendered next to a
 * context window status, and context usage is worked out from a runtime whose message list and
 * entry tree the tests set directly. The two helpers supply a summary without optional values and
 * an assistant message with a chosen input count. The last test covers how the request metrics
 * tracker forgets its history.
 */
#include "tamsu/runtime/session_texts.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tamsu/core/agent_session_runtime/runtime.hpp"
#include "tamsu/monitor/tracker.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::runtime {
namespace {

using session_info::SessionInfoSummary;

// Leaves the optional fields unset, so a test adds just the ones it is about. The totals are
// stored values that agree with their parts: 1234 + 2 + 3 + 4 = 1243 messages and 1234567 + 89 =
// 1234656 tokens.
SessionInfoSummary plain_summary() {
  SessionInfoSummary s;
  s.session_file = "/data/sessions.db";
  s.session_id = "abc";
  s.model = "openai/gpt";
  s.thinking = "medium";
  s.execution_mode = tools::ToolExecutionPolicy::Safety;
  s.auth_source = "environment";
  s.auth_method = "API key";
  s.metrics.user_messages = 1234;
  s.metrics.assistant_messages = 2;
  s.metrics.tool_calls = 3;
  s.metrics.tool_results = 4;
  s.metrics.total_messages = 1243;
  s.metrics.input_tokens = 1234567;
  s.metrics.output_tokens = 89;
  s.metrics.total_tokens = 1234656;
  return s;
}

TEST(SessionInfoText, WithoutOptionalValues) {
  // Compares the whole text, so a line printed for an unset value fails here. Account, cache and
  // cost lines must leave no gap: the token total follows the output count directly.
  EXPECT_EQ(render_session_info_text(plain_summary()),
            "Session Info\n\n"
            "File: /data/sessions.db\nID: abc\nModel: openai/gpt\nThinking: medium\n"
            "Permissions: safety (current project only)\n"
            "Auth Source: environment\nAuth Method: API key\n"
            "\nMessages\nUser: 1,234\nAssistant: 2\nTool Calls: 3\nTool Results: 4\nTotal: 1,243\n\n"
            "Tokens\nInput: 1,234,567\nOutput: 89\nTotal: 1,234,656\n");
}

TEST(SessionInfoText, EveryOptionalLine) {
  auto s = plain_summary();
  s.execution_mode = tools::ToolExecutionPolicy::Shared;
  s.auth_account = "octo";
  s.auth_authority = "ghe.example.com";
  s.copilot_authority = "github.com";
  s.copilot_login = "octo";
  s.copilot_api = "https://api.example";
  // Printed as 12345, without the thousands commas that the message and token counts get.
  s.copilot_cached_models = 12345;
  // Zero is a value that was set, not a missing one, so the line appears and shows the start of
  // 1970.
  s.github_oauth_expires_at_ms = 0;
  s.copilot_runtime_expires_at_ms = 1500;
  s.metrics.cache_read_tokens = 1000;
  // A cache write count of zero drops its line altogether, which the last check of this test
  // relies on.
  s.metrics.cache_write_tokens = 0;
  s.cache_read_hit_rate = 37.5;
  // 66.666... is shown with two decimals as 66.67%, while the exact 37.5 is padded to 37.50%.
  s.cache_utilization = 2.0 / 3.0 * 100;
  s.metrics.cache_source = monitor::CacheSourceSummary::Estimated;
  // The cost is rounded to four decimals: 1.23456 becomes 1.2346.
  s.metrics.total_cost = 1.23456;
  const std::string text = render_session_info_text(s);
  // Each string is a run of neighbouring lines that starts with a newline, so the order and
  // adjacency inside a run are checked along with the wording.
  for (const char* line :
       {"\nPermissions: shared (shared conversation and public web only)\n", "\nAuth Account: octo\n",
        "\nAuth Authority: ghe.example.com\nCopilot Authority: github.com\nCopilot Login: octo\n"
        "Copilot API: https://api.example\nCopilot Cached Models: 12345\n"
        "GitHub OAuth Expires: 1970-01-01T00:00:00+00:00\nCopilot Runtime Expires: 1970-01-01T00:00:01.500+00:00\n",
        "\nOutput: 89\nCache Read: 1,000\nCache Read Hit Rate: 37.50%\nCache Utilization: 66.67%\n"
        "Cache Metrics Source: estimated\nTotal: 1,234,656\n\nCost\nTotal: 1.2346\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
  }
  EXPECT_EQ(text.find("Cache Write"), std::string::npos);
}

TEST(NumberFormats, CommasAndTimestamps) {
  struct Commas {
    std::uint64_t n;
    const char* text;
  };
  // 999 and 1000 sit on either side of the first comma. The largest 64-bit value has 20 digits, so
  // its leading group holds two.
  for (const Commas& c : {Commas{0, "0"}, Commas{999, "999"}, Commas{1000, "1,000"}, Commas{1234567, "1,234,567"},
                          Commas{18446744073709551615ull, "18,446,744,073,709,551,615"}}) {
    EXPECT_EQ(format_u64_with_commas(c.n), c.text);
  }
  // A whole second is written without a fraction; 1500 ms below needs one and gets three digits.
  EXPECT_EQ(format_timestamp(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_timestamp(1500), "1970-01-01T00:00:01.500+00:00");
  // A time before 1970 rounds down to the earlier second: -1 ms is second -1 plus 999 ms, not
  // second 0 with a negative rest.
  EXPECT_EQ(format_timestamp(-1), "1969-12-31T23:59:59.999+00:00");
  // A value too far out to be written as a date comes back as its plain decimal number instead of
  // failing.
  EXPECT_EQ(format_timestamp(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(format_timestamp(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

TEST(FooterUsage, PartsAndCost) {
  monitor::ContextWindowStatus status;
  status.context_window = 128000;
  // The expected ending comes from the monitor's own renderer, so these checks cover just the
  // parts placed in front of it.
  const std::string tail = monitor::render_context_window_status(status);
  EXPECT_EQ(render_footer_usage_text({}, false, status), tail);
  // The flag makes the cost part appear even at zero; without it, zero totals leave nothing but
  // the ending.
  EXPECT_EQ(render_footer_usage_text({}, true, status), "$0.000 (sub) " + tail);
  // Parts that are zero are skipped and the token total is not printed. 1500 is shortened to 1.5k,
  // 20 stays as it is, and the cost in the next case is cut to three decimals.
  EXPECT_EQ(render_footer_usage_text({1500, 20, 0, 0, 1520, 0.0}, false, status), "↑1.5k ↓20 " + tail);
  EXPECT_EQ(render_footer_usage_text({0, 0, 3, 4, 7, 0.01234}, false, status), "R3 W4 $0.012 " + tail);
  auto s = plain_summary();
  s.metrics.total_cost = 2.5;
  auto totals = footer_token_totals(s);
  EXPECT_EQ(totals.input_tokens, 1234567u);
  EXPECT_EQ(totals.cost, 2.5);
}

// Fills in the input count and the stop reason alone; the other usage fields keep their defaults.
core::types::AgentMessage answer(std::uint64_t input, core::types::StopReason stop = core::types::StopReason::Stop) {
  core::types::AssistantMessage a;
  a.usage.input = input;
  a.stop_reason = stop;
  return a;
}

TEST(ContextUsage, FromTheLastReportedAnswer) {
  core::agent_session_runtime::AgentSessionRuntime runtime(std::nullopt);
  EXPECT_EQ(get_context_usage(runtime, 128000), std::nullopt);
  runtime.set_model({"openai", "gpt", 0});
  // A window of zero gives no usage at all, since a percentage of it would have no meaning.
  EXPECT_EQ(get_context_usage(runtime, 0), std::nullopt);
  EXPECT_EQ(get_context_usage(runtime, 128000), (ContextUsage{0, 128000, 0}));
  // The newest answer reports zero tokens and is passed over, so the one before it counts: 64000
  // of 128000 is 50 percent.
  runtime.messages = {answer(10), answer(64000), answer(0)};
  EXPECT_EQ(get_context_usage(runtime, 128000), (ContextUsage{64000, 128000, 50}));
  runtime.messages.push_back(answer(400000));
  // 400000 of 128000 would be 312 percent; the percentage stops at 255 while the token count stays
  // exact.
  EXPECT_EQ(get_context_usage(runtime, 128000), (ContextUsage{400000, 128000, 255}));
  runtime.messages = {answer(64001)};
  EXPECT_EQ(get_context_usage(runtime, 128000)->percent, 50);  // 50.0008 rounds to 50
}

TEST(ContextUsage, UnknownAfterACompactionUntilAnAnswerReports) {
  core::agent_session_runtime::AgentSessionRuntime runtime(core::agent_session::ModelRef{"openai", "gpt", 0});
  // The leaf is the compaction entry, with no message after it. The 5000 tokens in the message
  // list are then no longer trusted: tokens and percent are unknown, but the window is still
  // given.
  runtime.session_tree.entries = {{"a", std::nullopt, "message"}, {"k", std::string("a"), "compaction"}};
  runtime.session_tree.leaf_id = "k";
  runtime.messages = {answer(5000)};
  EXPECT_EQ(get_context_usage(runtime, 1000), (ContextUsage{std::nullopt, 1000, std::nullopt}));
  runtime.session_tree.entries.push_back({"m", std::string("k"), "message"});
  runtime.session_tree.leaf_id = "m";
  // A message now follows the compaction, but its answer ended in an error, so its 900 tokens do
  // not count as a report.
  runtime.messages = {answer(900, core::types::StopReason::Error)};
  EXPECT_EQ(get_context_usage(runtime, 1000), (ContextUsage{std::nullopt, 1000, std::nullopt}));
  runtime.messages.push_back(answer(500));
  EXPECT_EQ(get_context_usage(runtime, 1000), (ContextUsage{500, 1000, 50}));
  // A parent chain that loops ends the walk.
  runtime.session_tree.entries[0].parent_id = "m";
  // The parent links now run from m to k to a and back to m. The check asks that the call returns
  // with a value, not which one.
  EXPECT_TRUE(get_context_usage(runtime, 1000).has_value());
}

TEST(ResetHistory, ForgetsThePreviousRequestAndSaturates) {
  monitor::RequestMetricsTracker tracker;
  tracker.previous_request_hash = "h";
  tracker.previous_cacheable_prompt = std::make_shared<const std::string>("p");
  // Starts at the largest value, where adding one would wrap to 0; the reset has to leave it
  // there.
  tracker.context_epoch = std::numeric_limits<std::uint64_t>::max();
  tracker.reset_history();
  EXPECT_EQ(tracker.previous_request_hash, std::nullopt);
  EXPECT_EQ(tracker.previous_cacheable_prompt, nullptr);
  EXPECT_EQ(tracker.context_epoch, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace tamsu::runtime
