#pragma once
// The two summaries of the running session: the "Session Info" text of
// `/session` and the one-line usage text of the footer, with their number
// formats and the context-usage figure of the footer.

#include <cstdint>
#include <optional>
#include <string>

#include "tamsu/monitor/summary.hpp"
#include "tamsu/runtime/session_info.hpp"

namespace tamsu::core::agent_session_runtime {
class AgentSessionRuntime;
}

namespace tamsu::runtime {

std::string render_session_info_text(const session_info::SessionInfoSummary& summary);
// RFC 3339 in UTC with "+00:00" and milliseconds only when not zero; outside
// the calendar's years 0 to 9999 the plain number.
std::string format_timestamp(std::int64_t unix_ms);
std::string format_u64_with_commas(std::uint64_t value);

struct FooterTokenTotals {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t total_tokens = 0;
  double cost = 0.0;
};
FooterTokenTotals footer_token_totals(const session_info::SessionInfoSummary& summary);
// "↑1.5k ↓20 R… W… $0.012 <context status>"; the parts with nothing to show are left out.
std::string render_footer_usage_text(const FooterTokenTotals& totals, bool subscription,
                                     const monitor::ContextWindowStatus& status);

struct ContextUsage {
  std::optional<std::uint64_t> tokens;
  std::uint64_t context_window = 0;
  std::optional<std::uint8_t> percent;
  bool operator==(const ContextUsage&) const = default;
};
// The runtime tree kind after which the context's size is unknown until a
// later answer reports usage.
inline constexpr std::string_view kContextResettingKind = "compaction";
// None without a model selection or with a zero window (`context_window` is
// the selection's window: the runtime's model record does not hold it).
std::optional<ContextUsage> get_context_usage(const core::agent_session_runtime::AgentSessionRuntime& runtime,
                                              std::uint64_t context_window);

}  // namespace tamsu::runtime
