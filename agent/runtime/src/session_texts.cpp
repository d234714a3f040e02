/*
 * Turns session data into display text and works out how full the model's context window is. The
 * session info and footer renderers take numbers already totalled in a summary, format them and
 * leave out parts that have nothing to show. The context reading goes another way: it walks the
 * session tree from leaf to root for the last reset, then looks in the runtime's messages for the
 * latest reported usage. The functions keep no state between calls; they read their arguments and
 * return new values.
 */
#include "tamsu/runtime/session_texts.hpp"

#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "tamsu/core/agent_session_runtime/runtime.hpp"
#include "tamsu/core/time.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::runtime {

namespace {

std::string_view permission_text(tools::ToolExecutionPolicy mode) {
  switch (mode) {
    case tools::ToolExecutionPolicy::Safety: return "safety (current project only)";
    case tools::ToolExecutionPolicy::Yolo: return "yolo (full access)";
    case tools::ToolExecutionPolicy::Shared: return "shared (shared conversation and public web only)";
  }
  // Reached just when the value is none of the enumerators above; with no default label, compilers
  // can still warn when a new one has no case.
  return "";
}

std::string_view source_text(monitor::CacheSourceSummary source) {
  switch (source) {
    case monitor::CacheSourceSummary::Unknown: return "unknown";
    case monitor::CacheSourceSummary::Official: return "official";
    case monitor::CacheSourceSummary::Estimated: return "estimated";
    case monitor::CacheSourceSummary::Mixed: return "mixed";
  }
  return "";
}

// Cached tokens count as well: input 100, output 50, cache read 800 and cache write 50 give 1000.
std::uint64_t usage_sum(const core::types::Usage& u) { return u.input + u.output + u.cache_read + u.cache_write; }

// Root first, from the leaf through the parents; a loop ends the walk.
std::vector<const core::agent_session_runtime::SessionTreeEntry*> branch_of(
    const core::agent_session_runtime::SessionTreeState& tree) {
  // The views and pointers refer into tree.entries, so the result holds only while the tree is
  // unchanged. If two entries share an id, the later one replaces the earlier in the index.
  std::unordered_map<std::string_view, const core::agent_session_runtime::SessionTreeEntry*> index;
  for (const auto& e : tree.entries) index[e.id] = &e;
  std::vector<const core::agent_session_runtime::SessionTreeEntry*> out;
  std::unordered_set<std::string_view> seen;
  std::optional<std::string_view> current;
  if (tree.leaf_id) current = *tree.leaf_id;
  while (current) {
    auto found = index.find(*current);
    // A parent id with no entry ends the walk as well, so a broken chain gives the part nearest
    // the leaf.
    if (found == index.end() || !seen.insert(*current).second) break;
    out.push_back(found->second);
    current = found->second->parent_id ? std::optional<std::string_view>(*found->second->parent_id) : std::nullopt;
  }
  return {out.rbegin(), out.rend()};
}

// A failed or aborted answer does not tell the context size, even with usage attached, and neither
// does one that reports no tokens. get_context_usage relies on this to decide whether the size is
// known again after a reset.
bool counts_as_answer(const core::types::AgentMessage& m) {
  const auto* a = std::get_if<core::types::AssistantMessage>(&m.value);
  return a && a->stop_reason != core::types::StopReason::Error && a->stop_reason != core::types::StopReason::Aborted &&
         usage_sum(a->usage) > 0;
}

}  // namespace

std::string format_u64_with_commas(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the number of digits still to come is a multiple of three: in 1234567
    // that holds at i = 1 with six left and at i = 4 with three left, which gives 1,234,567. The i
    // > 0 test keeps 123 from becoming ,123.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string format_timestamp(std::int64_t unix_ms) {
  // Years 0 to 9999 of the proleptic Gregorian calendar.
  constexpr std::int64_t kMinMs = -62'167'219'200'000;
  constexpr std::int64_t kMaxMs = 253'402'300'799'999;
  // Values outside these years come back as the plain millisecond number instead of a date.
  if (unix_ms < kMinMs || unix_ms > kMaxMs) return std::to_string(unix_ms);
  return core::time::format_rfc3339_offset(core::time::Instant::from_unix_millis(unix_ms));
}

std::string render_session_info_text(const session_info::SessionInfoSummary& s) {
  std::string out = "Session Info\n\n";
  out += fmt::format("File: {}\nID: {}\nModel: {}\nThinking: {}\n", s.session_file, s.session_id, s.model, s.thinking);
  out += fmt::format("Permissions: {}\n", permission_text(s.execution_mode));
  out += fmt::format("Auth Source: {}\nAuth Method: {}\n", s.auth_source, s.auth_method);
  // An absent value drops its whole line, label included; a present but empty one still prints the
  // label.
  auto optional_line = [&out](std::string_view label, const std::optional<std::string>& v) {
    if (v) out += fmt::format("{}: {}\n", label, *v);
  };
  optional_line("Auth Account", s.auth_account);
  optional_line("Auth Authority", s.auth_authority);
  optional_line("Copilot Authority", s.copilot_authority);
  optional_line("Copilot Login", s.copilot_login);
  optional_line("Copilot API", s.copilot_api);
  if (s.copilot_cached_models) out += fmt::format("Copilot Cached Models: {}\n", *s.copilot_cached_models);
  if (s.github_oauth_expires_at_ms) {
    out += fmt::format("GitHub OAuth Expires: {}\n", format_timestamp(*s.github_oauth_expires_at_ms));
  }
  if (s.copilot_runtime_expires_at_ms) {
    out += fmt::format("Copilot Runtime Expires: {}\n", format_timestamp(*s.copilot_runtime_expires_at_ms));
  }
  out += "\nMessages\n";
  out += fmt::format("User: {}\nAssistant: {}\nTool Calls: {}\nTool Results: {}\nTotal: {}\n\n",
                     format_u64_with_commas(s.metrics.user_messages),
                     format_u64_with_commas(s.metrics.assistant_messages), format_u64_with_commas(s.metrics.tool_calls),
                     format_u64_with_commas(s.metrics.tool_results), format_u64_with_commas(s.metrics.total_messages));
  out += "Tokens\n";
  out += fmt::format("Input: {}\nOutput: {}\n", format_u64_with_commas(s.metrics.input_tokens),
                     format_u64_with_commas(s.metrics.output_tokens));
  if (s.metrics.cache_read_tokens > 0)
    out += fmt::format("Cache Read: {}\n", format_u64_with_commas(s.metrics.cache_read_tokens));
  if (s.metrics.cache_write_tokens > 0)
    out += fmt::format("Cache Write: {}\n", format_u64_with_commas(s.metrics.cache_write_tokens));
  if (s.cache_read_hit_rate) out += fmt::format("Cache Read Hit Rate: {:.2f}%\n", *s.cache_read_hit_rate);
  if (s.cache_utilization) out += fmt::format("Cache Utilization: {:.2f}%\n", *s.cache_utilization);
  if (s.metrics.cache_source) out += fmt::format("Cache Metrics Source: {}\n", source_text(*s.metrics.cache_source));
  // Taken from the metrics as stored, not added up from the lines above.
  out += fmt::format("Total: {}\n", format_u64_with_commas(s.metrics.total_tokens));
  // The cost section brings its own leading blank line, so no gap is left at the end when it is
  // skipped.
  if (s.metrics.total_cost > 0) out += fmt::format("\nCost\nTotal: {:.4f}\n", s.metrics.total_cost);
  return out;
}

// Filled by position, so this order has to follow the field order of FooterTokenTotals; swapping
// two counts of the same type would still compile.
FooterTokenTotals footer_token_totals(const session_info::SessionInfoSummary& s) {
  return {s.metrics.input_tokens,       s.metrics.output_tokens, s.metrics.cache_read_tokens,
          s.metrics.cache_write_tokens, s.metrics.total_tokens,  s.metrics.total_cost};
}

std::string render_footer_usage_text(const FooterTokenTotals& t, bool subscription,
                                     const monitor::ContextWindowStatus& status) {
  std::vector<std::string> parts;
  auto counted = [&parts](const char* prefix, std::uint64_t n) {
    if (n > 0) parts.push_back(prefix + monitor::format_compact_tokens(n));
  };
  counted("↑", t.input_tokens);
  counted("↓", t.output_tokens);
  counted("R", t.cache_read_tokens);
  counted("W", t.cache_write_tokens);
  // A subscription shows its cost even at zero, as $0.000 (sub); without one, a zero cost leaves
  // the part out.
  if (t.cost > 0 || subscription) parts.push_back(fmt::format("${:.3f}{}", t.cost, subscription ? " (sub)" : ""));
  parts.push_back(monitor::render_context_window_status(status));
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

// Gives nothing without a model or a window size, which also keeps the division below from a zero
// divisor. A result with an empty token count means something else: the window is known but its
// fill is not, as no usable answer is there after a reset.
std::optional<ContextUsage> get_context_usage(const core::agent_session_runtime::AgentSessionRuntime& runtime,
                                              std::uint64_t context_window) {
  if (!runtime.model() || context_window == 0) return std::nullopt;
  const auto branch = branch_of(runtime.session_tree);
  // Walks back from the leaf so the newest reset is met first; older ones no longer matter, hence
  // the break. Testing i before the decrement lets the unsigned index stop at zero and skips an
  // empty branch.
  for (std::size_t i = branch.size(); i-- > 0;) {
    if (branch[i]->kind != kContextResettingKind) continue;
    // After the reset only an answer that reported usage tells the size again.
    const bool later_messages = i + 1 < branch.size();
    bool answered = false;
    if (later_messages) {
      for (const auto& m : runtime.messages) answered = answered || counts_as_answer(m);
    }
    if (!answered) return ContextUsage{std::nullopt, context_window, std::nullopt};
    break;
  }
  std::uint64_t tokens = 0;
  // Each match overwrites the one before, so the last assistant message with usage gives the size;
  // the counts are not summed over the conversation. With no such message the result is 0 tokens
  // and 0 percent.
  for (const auto& m : runtime.messages) {
    if (const auto* a = std::get_if<core::types::AssistantMessage>(&m.value); a && usage_sum(a->usage) > 0) {
      tokens = usage_sum(a->usage);
    }
  }
  const double percent = std::round(static_cast<double>(tokens) / static_cast<double>(context_window) * 100.0);
  // 50,000 of 200,000 tokens gives 25. The cap matters when tokens go past the window: 600,000 of
  // 200,000 is 300 percent, which does not fit in eight bits, so 255 is returned.
  return ContextUsage{tokens, context_window, static_cast<std::uint8_t>(std::min(percent, 255.0))};
}

}  // namespace tamsu::runtime
