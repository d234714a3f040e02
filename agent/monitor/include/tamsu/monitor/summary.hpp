#pragma once
// What the front ends show about a session's cache and context: a running
// summary filled entry by entry, the choice of the context-window figure, and
// the two short status texts. All pure and cheap.

#include <cstdint>
#include <optional>
#include <string>

#include "tamsu/core/types/messages.hpp"

namespace tamsu::session {
struct SessionEntry;
}

namespace tamsu::monitor {

enum class CacheSourceSummary { Unknown, Official, Estimated, Mixed };

struct SessionMetricsSummary {
  std::uint64_t user_messages = 0;
  std::uint64_t assistant_messages = 0;
  std::uint64_t tool_calls = 0;
  std::uint64_t tool_results = 0;
  std::uint64_t total_messages = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t total_tokens = 0;
  double total_cost = 0.0;
  // None until an assistant message was seen.
  std::optional<CacheSourceSummary> cache_source;

  // Counts a message entry; every other entry type changes nothing.
  void observe_entry(const session::SessionEntry& entry);
  void observe_message(const core::types::AgentMessage& message);
};

struct ReportedContextUsage {
  std::optional<std::uint64_t> tokens;
  std::optional<std::uint8_t> percent;
};

struct ContextWindowInputs {
  std::optional<std::uint64_t> estimated_tokens;
  std::optional<ReportedContextUsage> reported_usage;
  std::uint64_t context_window = 0;
  bool require_estimate = false;
  bool auto_ = false;  // the text gets the suffix " (auto)"
  bool force_unknown = false;
};

struct ContextWindowStatus {
  std::optional<std::uint64_t> tokens;
  std::optional<double> percent;
  std::uint64_t context_window = 0;
  bool auto_ = false;
  bool operator==(const ContextWindowStatus&) const = default;
};

struct CacheMonitorInputs {
  std::optional<double> average_hit_rate_pct;
  std::optional<double> latest_hit_rate_pct;
  bool has_cache_figures = false;
  std::optional<CacheSourceSummary> source;
};

ContextWindowStatus resolve_context_window_status(const ContextWindowInputs& inputs);

// 999, 1.2k, 12k, 1.2M, 12M.
std::string format_compact_tokens(std::uint64_t count);

// "cache hit (official) • avg 62.0% • latest 91.3%"; none when there is nothing to say.
std::optional<std::string> render_cache_monitor_text(const CacheMonitorInputs& inputs);

// "12.3%/200k (auto)", "?/0", "45.0%/128k", "?/128k".
std::string render_context_window_status(const ContextWindowStatus& status);

}  // namespace tamsu::monitor
