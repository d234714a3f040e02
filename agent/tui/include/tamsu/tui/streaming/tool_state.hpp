#pragma once
// The live state of one tool call of a turn, from its start to its result.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/core/types/content.hpp"
#include "tamsu/tui/transcript/transcript.hpp"

namespace tamsu::tui::events {
struct HistoricalToolState;
}

namespace tamsu::tui::streaming {

// Live output kept per call; whole lines are dropped from the front beyond it.
inline constexpr std::size_t kLiveOutputCap = 16384;
// One UI tick.
inline constexpr std::uint64_t kTickMs = 80;

struct ToolCallState {
  std::optional<transcript::BlockId> result_block;
  std::optional<std::uint64_t> running_since_tick;
  std::optional<std::uint64_t> elapsed_ms;
  std::string tool_name;
  std::string arguments;
  std::string live_output;
  std::shared_ptr<const std::vector<core::types::ContentBlock>> content;  // none until the result
  std::optional<std::string> full_output_path;
  std::optional<std::chrono::steady_clock::time_point> started_at;
  std::optional<nlohmann::json> details;
  transcript::BlockId call_block;
  bool running = false;
  bool is_error = false;

  static ToolCallState fresh(std::string tool_name, transcript::BlockId call_block);
  // What is kept of the call once it has finished.
  events::HistoricalToolState to_historical() const;

  // Appends and keeps at most kLiveOutputCap bytes, cut at a line start when
  // the dropped part allows it, never inside a character.
  void append_live_output(std::string_view text);

  // The fixed time, else "durationMs" of the details, else the time since the
  // start, else the ticks since it began running.
  std::optional<std::uint64_t> elapsed(std::chrono::steady_clock::time_point now, std::uint64_t tick_count) const;
};

// The integer "durationMs" of result details, when present.
std::optional<std::uint64_t> duration_ms(const std::optional<nlohmann::json>& details);
std::optional<std::uint64_t> duration_ms(const nlohmann::json* details);

// "850ms", "1.2s", "1.5m".
std::string format_elapsed_ms(std::uint64_t ms);

}  // namespace tamsu::tui::streaming
