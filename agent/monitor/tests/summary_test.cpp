/*
 * Checks the session summary, the choice of context-window figure and the short status texts. The
 * summary tests feed hand-built messages into one running summary, either wrapped as stored
 * entries or directly, and read its counters afterwards. The window tests resolve optional
 * estimates and reports to one status, and the text tests render such statuses and cache rates to
 * exact strings. Most expectations are tables or one-line calls, so precedence and rounding rules
 * show as differences between neighbouring cases.
 */
#include <gtest/gtest.h>

#include "tamsu/monitor/summary.hpp"
#include "tamsu/session/entry.hpp"

namespace tamsu::monitor {
namespace {

using namespace core::types;

// Tool calls come before the single text block, so the content holds tool_calls + 1 items.
AssistantMessage assistant(std::uint64_t in, std::uint64_t out, std::uint64_t read, std::uint64_t write,
                           std::optional<CacheMetricsSource> source, int tool_calls = 0) {
  AssistantMessage m;
  for (int i = 0; i < tool_calls; ++i) m.content.push_back(AssistantContent::ToolCall{"c", "read", {}});
  m.content.push_back(AssistantContent::Text{"done"});
  m.usage.input = in;
  m.usage.output = out;
  m.usage.cache_read = read;
  m.usage.cache_write = write;
  m.usage.total_tokens = 1;  // the message's own total is not used
  m.usage.cost.total = 0.25;
  m.usage.cache_metrics_source = source;
  return m;
}

// Entries built here share the id "e1" and have no parent, so the counts below cannot depend on
// distinct ids.
session::SessionEntry message_entry(AgentMessage m) {
  return session::SessionEntry::Message{session::EntryBase{session::EntryId("e1"), std::nullopt, {}}, std::move(m)};
}

TEST(SessionMetricsSummary, CountsMessagesToolCallsAndTokens) {
  SessionMetricsSummary s;
  s.observe_entry(message_entry(UserMessage{}));
  s.observe_entry(message_entry(assistant(100, 50, 300, 0, CacheMetricsSource::Official, 2)));
  s.observe_entry(message_entry(ToolResultMessage{}));
  // A compaction entry is not a message: the total stays at 3 after four observed entries.
  s.observe_entry(session::SessionEntry::Compaction{session::EntryBase{session::EntryId("c"), std::nullopt, {}},
                                                    "summary", session::EntryId("e1"), 10, std::nullopt, false});
  EXPECT_EQ(s.total_messages, 3u);
  EXPECT_EQ(s.user_messages, 1u);
  EXPECT_EQ(s.assistant_messages, 1u);
  EXPECT_EQ(s.tool_calls, 2u);
  EXPECT_EQ(s.tool_results, 1u);
  // Sum of the four usage figures, 100 + 50 + 300 + 0; taking the message's own total would give
  // 1.
  EXPECT_EQ(s.total_tokens, 450u);
  EXPECT_DOUBLE_EQ(s.total_cost, 0.25);
  EXPECT_EQ(s.cache_source, CacheSourceSummary::Official);

  // A branch summary raises the overall total but not the user count.
  s.observe_message(BranchSummaryMessage{"b", "e1", 0});
  EXPECT_EQ(s.total_messages, 4u);
  EXPECT_EQ(s.user_messages, 1u);
}

TEST(SessionMetricsSummary, FoldsTheCacheSource) {
  using S = CacheSourceSummary;
  using C = CacheMetricsSource;
  struct Case {
    std::vector<std::optional<C>> sources;
    std::optional<S> expected;
  };
  // No messages leave the source unset, while a message without a source counts as Unknown.
  // Unknown absorbs a lone Official in either order, but once Official and Estimated have met, the
  // result stays Mixed even if Unknown follows.
  for (const auto& c : std::vector<Case>{{{}, std::nullopt},
                                         {{C::Official, C::Estimated}, S::Mixed},
                                         {{C::Official, C::Estimated, C::Unknown}, S::Mixed},
                                         {{C::Official, C::Unknown}, S::Unknown},
                                         {{C::Unknown, C::Official}, S::Unknown},
                                         {{std::nullopt}, S::Unknown},
                                         {{C::Estimated, C::Estimated}, S::Estimated}}) {
    SessionMetricsSummary s;
    for (auto source : c.sources) s.observe_message(assistant(1, 1, 0, 0, source));
    EXPECT_EQ(s.cache_source, c.expected);
  }
}

TEST(ContextWindowStatus, ChoosesTheFigure) {
  auto resolve = [](std::optional<std::uint64_t> estimate, std::optional<ReportedContextUsage> reported,
                    bool require = false, bool force = false) {
    ContextWindowInputs in;
    in.estimated_tokens = estimate;
    in.reported_usage = reported;
    in.context_window = 1000;
    in.require_estimate = require;
    in.force_unknown = force;
    in.auto_ = true;
    return resolve_context_window_status(in);
  };
  using R = ReportedContextUsage;
  auto tokens = [](std::optional<std::uint64_t> t) { return ContextWindowStatus{t, std::nullopt, 1000, true}; };
  auto percent = [](double p) { return ContextWindowStatus{std::nullopt, p, 1000, true}; };
  const ContextWindowStatus unknown{std::nullopt, std::nullopt, 1000, true};

  // Forcing unknown overrides both the estimate and the report.
  EXPECT_EQ(resolve(5, R{9, 9}, false, true), unknown);
  EXPECT_EQ(resolve(5, std::nullopt), tokens(5));
  EXPECT_EQ(resolve(std::nullopt, std::nullopt), unknown);
  EXPECT_EQ(resolve(5, R{9, std::nullopt}), tokens(9));
  // A reported zero gives way to a positive estimate; with an estimate of 0 the zero stands.
  EXPECT_EQ(resolve(5, R{0, std::nullopt}), tokens(5));
  EXPECT_EQ(resolve(0, R{0, std::nullopt}), tokens(0));
  // With no estimate, a reported zero is accepted only when an estimate is not required.
  EXPECT_EQ(resolve(std::nullopt, R{0, std::nullopt}, true), unknown);
  EXPECT_EQ(resolve(std::nullopt, R{0, std::nullopt}), tokens(0));
  // A report with neither figure gives unknown and does not fall back to the estimate of 5, unlike
  // having no report at all.
  EXPECT_EQ(resolve(5, R{std::nullopt, std::nullopt}), unknown);
  EXPECT_EQ(resolve(5, R{std::nullopt, 40}), percent(40));
  // The zero rule holds for percentages too: 0% yields to the estimate of 5, but not to an
  // estimate of 0.
  EXPECT_EQ(resolve(5, R{std::nullopt, 0}), tokens(5));
  EXPECT_EQ(resolve(0, R{std::nullopt, 0}), percent(0));
  EXPECT_EQ(resolve(std::nullopt, R{std::nullopt, 0}, true), unknown);
  EXPECT_EQ(resolve(std::nullopt, R{std::nullopt, 0}), percent(0));
}

TEST(FormatCompactTokens, ShortensCounts) {
  // The unit is chosen before rounding, so 9999 gives "10.0k" and 999500 gives "1000k" rather than
  // "1.0M". One decimal is kept below ten units and none from there on. 1250 is an exact tie and
  // goes to the even digit, 1.2.
  std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0"},          {999, "999"},       {1000, "1.0k"},    {1234, "1.2k"},   {1250, "1.2k"},    {1350, "1.4k"},
      {9999, "10.0k"},   {10000, "10k"},     {12345, "12k"},    {999499, "999k"}, {999500, "1000k"}, {1000000, "1.0M"},
      {1234567, "1.2M"}, {9999999, "10.0M"}, {10000000, "10M"}, {12345678, "12M"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(format_compact_tokens(n), text) << n;
}

TEST(StatusTexts, RenderCacheAndContext) {
  EXPECT_FALSE(render_cache_monitor_text({}));
  CacheMonitorInputs only_flag;
  // The flag alone is enough to produce a text; missing rates then show as dashes and a missing
  // source as unknown.
  only_flag.has_cache_figures = true;
  EXPECT_EQ(render_cache_monitor_text(only_flag), "cache hit (unknown) \u2022 avg \u2014 \u2022 latest \u2014");
  CacheMonitorInputs full{62.0, 91.25, false, CacheSourceSummary::Official};
  EXPECT_EQ(render_cache_monitor_text(full), "cache hit (official) \u2022 avg 62.0% \u2022 latest 91.2%");
  EXPECT_EQ(render_cache_monitor_text({87.5, std::nullopt, false, CacheSourceSummary::Estimated}),
            "cache hit (estimate) \u2022 avg 87.5% \u2022 latest \u2014");
  EXPECT_EQ(render_cache_monitor_text({std::nullopt, 1.0, false, CacheSourceSummary::Mixed}),
            "cache hit (mixed) \u2022 avg \u2014 \u2022 latest 1.0%");

  EXPECT_EQ(render_context_window_status({25000, std::nullopt, 200000, false}), "12.5%/200k");
  EXPECT_EQ(render_context_window_status({24600, std::nullopt, 200000, true}), "12.3%/200k (auto)");
  // A window of zero gives "?" instead of a division by zero.
  EXPECT_EQ(render_context_window_status({5, std::nullopt, 0, false}), "?/0");
  EXPECT_EQ(render_context_window_status({std::nullopt, 45.0, 128000, false}), "45.0%/128k");
  EXPECT_EQ(render_context_window_status({std::nullopt, std::nullopt, 128000, true}), "?/128k (auto)");
  // Use beyond the window is not capped: 300000 / 200000 is 150%.
  EXPECT_EQ(render_context_window_status({300000, std::nullopt, 200000, false}), "150.0%/200k");
}

}  // namespace
}  // namespace tamsu::monitor
