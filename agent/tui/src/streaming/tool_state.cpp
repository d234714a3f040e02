/*
 * Tracks one tool call while it streams and works out how long it has taken. Output text collects
 * in a capped buffer, elapsed time comes from the first source the state can offer, and the state
 * can be copied into a record for history. The caller passes in the clock reading and tick count,
 * so nothing here reads the time itself.
 */
#include "tamsu/tui/streaming/tool_state.hpp"

#include <fmt/format.h>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/events/messages.hpp"

namespace tamsu::tui::streaming {

ToolCallState ToolCallState::fresh(std::string tool_name, transcript::BlockId call_block) {
  ToolCallState s;
  s.tool_name = std::move(tool_name);
  s.call_block = call_block;
  return s;
}

events::HistoricalToolState ToolCallState::to_historical() const {
  events::HistoricalToolState past;
  past.tool_name = tool_name;
  past.arguments = arguments;
  past.content = content;
  // The record gets its own const copy of the details, so later changes to this state don't reach
  // it.
  if (details) past.details = std::make_shared<const nlohmann::json>(*details);
  past.full_output_path = full_output_path;
  past.result_block = result_block;
  past.call_block = call_block;
  past.is_error = is_error;
  return past;
}

void ToolCallState::append_live_output(std::string_view text) {
  live_output.append(text);
  if (live_output.size() <= kLiveOutputCap) return;
  std::size_t boundary = live_output.size() - kLiveOutputCap;
  // A continuation byte is never the start of a character.
  while (boundary < live_output.size() && (static_cast<unsigned char>(live_output[boundary]) & 0xC0) == 0x80) {
    ++boundary;
  }
  // Cutting after the next newline makes the kept tail start on a whole line; without one, the cut
  // falls at the character boundary.
  std::size_t newline = live_output.find('\n', boundary);
  std::size_t cut = newline == std::string::npos ? boundary : newline + 1;
  live_output.erase(0, cut);
}

std::optional<std::uint64_t> duration_ms(const std::optional<nlohmann::json>& details) {
  return duration_ms(details ? &*details : nullptr);
}

std::optional<std::uint64_t> duration_ms(const nlohmann::json* details) {
  if (!details || !details->is_object()) return std::nullopt;
  auto it = details->find("durationMs");
  if (it == details->end()) return std::nullopt;
  // Unsigned goes first because is_number_integer also accepts unsigned values, and one above the
  // int64 range would not survive the signed read below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> ToolCallState::elapsed(std::chrono::steady_clock::time_point now,
                                                    std::uint64_t tick_count) const {
  // A recorded time wins over the tool's own durationMs, then the clock, then ticks.
  if (elapsed_ms) return elapsed_ms;
  if (auto d = duration_ms(details)) return d;
  if (started_at) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *started_at).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
  // The min keeps the unsigned subtraction from wrapping: tick 5 with a start at 8 gives 0.
  if (running_since_tick) return (tick_count - std::min(tick_count, *running_since_tick)) * kTickMs;
  return std::nullopt;
}

std::string format_elapsed_ms(std::uint64_t ms) {
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms < 60000) return fmt::format("{:.1f}s", static_cast<double>(ms) / 1000.0);
  return fmt::format("{:.1f}m", static_cast<double>(ms) / 60000.0);
}

}  // namespace tamsu::tui::streaming
