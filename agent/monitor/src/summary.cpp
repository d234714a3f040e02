/*
 * Adds up a session's messages, tokens and cost, and turns such figures into short display texts.
 * Entries flow through observe_entry into observe_message, which updates the running totals; the
 * context-window path first picks one figure, as tokens or as a percentage, and then formats it.
 * The resolving and rendering functions keep no state, so they may be called in any order.
 */
#include "tamsu/monitor/summary.hpp"

#include <cmath>
#include <cstdio>

#include "tamsu/session/entry.hpp"

namespace tamsu::monitor {

namespace {

using core::types::AssistantContent;
using core::types::AssistantMessage;
using core::types::CacheMetricsSource;

// Stops at the largest value instead of wrapping, so a huge reported count cannot make a total
// look small.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

// Merges one message's source into the aggregate. Unknown and Mixed are final once reached:
// Official then Estimated gives Mixed, Official then Unknown gives Unknown, and later messages
// change neither.
std::optional<CacheSourceSummary> fold(std::optional<CacheSourceSummary> aggregate,
                                       std::optional<CacheMetricsSource> source) {
  using S = CacheSourceSummary;
  if (!source || *source == CacheMetricsSource::Unknown) {
    if (aggregate == S::Unknown || aggregate == S::Mixed) return aggregate;
    return S::Unknown;
  }
  S mine = *source == CacheMetricsSource::Official ? S::Official : S::Estimated;
  if (!aggregate) return mine;
  if (*aggregate == mine || *aggregate == S::Unknown || *aggregate == S::Mixed) return aggregate;
  return S::Mixed;
}

// One digit after the point, an exact tie going to the even digit.
std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string rounded(double v) {
  char buf[64];
  // Rounds halves away from zero before printing: 12.5 becomes 13, where the format alone would
  // give 12.
  std::snprintf(buf, sizeof buf, "%.0f", std::round(v));
  return buf;
}

}  // namespace

void SessionMetricsSummary::observe_entry(const session::SessionEntry& entry) {
  if (const auto* message = entry.as<session::SessionEntry::Message>()) observe_message(message->message);
}

void SessionMetricsSummary::observe_message(const core::types::AgentMessage& message) {
  total_messages = add(total_messages, 1);
  // The case numbers are positions in the message variant, so reordering its alternatives would
  // miscount here. Assistant messages are counted further down, by type.
  switch (message.value.index()) {
    case 0: user_messages = add(user_messages, 1); break;
    case 2: tool_results = add(tool_results, 1); break;
    default: break;
  }
  const auto* assistant = std::get_if<AssistantMessage>(&message.value);
  if (!assistant) return;
  assistant_messages = add(assistant_messages, 1);
  for (const auto& block : assistant->content) {
    if (std::holds_alternative<AssistantContent::ToolCall>(block.value)) tool_calls = add(tool_calls, 1);
  }
  const auto& usage = assistant->usage;
  input_tokens = add(input_tokens, usage.input);
  output_tokens = add(output_tokens, usage.output);
  cache_read_tokens = add(cache_read_tokens, usage.cache_read);
  cache_write_tokens = add(cache_write_tokens, usage.cache_write);
  // Recomputed from the four sums rather than added to, so it stays consistent with them.
  total_tokens = add(add(input_tokens, output_tokens), add(cache_read_tokens, cache_write_tokens));
  total_cost += usage.cost.total;
  cache_source = fold(cache_source, usage.cache_metrics_source);
}

ContextWindowStatus resolve_context_window_status(const ContextWindowInputs& in) {
  ContextWindowStatus out;
  out.context_window = in.context_window;
  out.auto_ = in.auto_;
  if (in.force_unknown) return out;
  const auto& e = in.estimated_tokens;
  if (!in.reported_usage) {
    out.tokens = e;
    return out;
  }
  const auto& u = *in.reported_usage;
  // A reported token count outranks a reported percentage. A count of 0 yields to an estimate if
  // there is one; without one it stands as 0, unless require_estimate asks for the figure to
  // remain unknown.
  if (u.tokens) {
    if (*u.tokens > 0) {
      out.tokens = u.tokens;
    } else if (e) {
      out.tokens = *e;
    } else if (!in.require_estimate) {
      out.tokens = 0;
    }
    return out;
  }
  if (!u.percent) return out;
  if (*u.percent > 0) {
    out.percent = *u.percent;
  } else if (e && *e > 0) {
    out.tokens = *e;
  } else if (e) {
    out.percent = 0.0;
  } else if (!in.require_estimate) {
    out.percent = 0.0;
  }
  return out;
}

std::string format_compact_tokens(std::uint64_t n) {
  const double v = static_cast<double>(n);
  if (n < 1000) return std::to_string(n);
  // For example, 1234 gives 1.2k, 12500 gives 13k and 12345678 gives 12M.
  if (n < 10000) return one_decimal(v / 1000.0) + "k";
  if (n < 1000000) return rounded(v / 1000.0) + "k";
  if (n < 10000000) return one_decimal(v / 1000000.0) + "M";
  return rounded(v / 1000000.0) + "M";
}

std::optional<std::string> render_cache_monitor_text(const CacheMonitorInputs& in) {
  // has_cache_figures alone is enough for a text, with dashes standing in for both rates.
  if (!in.source && !in.average_hit_rate_pct && !in.latest_hit_rate_pct && !in.has_cache_figures) return std::nullopt;
  std::string label = "cache hit (unknown)";
  if (in.source == CacheSourceSummary::Official) label = "cache hit (official)";
  if (in.source == CacheSourceSummary::Estimated) label = "cache hit (estimate)";
  if (in.source == CacheSourceSummary::Mixed) label = "cache hit (mixed)";
  const std::string dash = "\u2014";
  const std::string bullet = " \u2022 ";
  std::string avg = "avg " + (in.average_hit_rate_pct ? one_decimal(*in.average_hit_rate_pct) + "%" : dash);
  std::string latest = "latest " + (in.latest_hit_rate_pct ? one_decimal(*in.latest_hit_rate_pct) + "%" : dash);
  return label + bullet + avg + bullet + latest;
}

std::string render_context_window_status(const ContextWindowStatus& s) {
  const std::string suffix = s.auto_ ? " (auto)" : "";
  if (s.tokens) {
    if (s.context_window == 0) return "?/0" + suffix;
    // 24600 tokens of 200000 give 12.3, and usage beyond the window shows as more than 100.
    double pct = static_cast<double>(*s.tokens) / static_cast<double>(s.context_window) * 100.0;
    return one_decimal(pct) + "%/" + format_compact_tokens(s.context_window) + suffix;
  }
  if (s.percent) return one_decimal(*s.percent) + "%/" + format_compact_tokens(s.context_window) + suffix;
  return "?/" + format_compact_tokens(s.context_window) + suffix;
}

}  // namespace tamsu::monitor
