#pragma once
// What a running turn reports to its front end. The events travel over one
// unbounded multi-producer channel (core/async/unbounded_channel.hpp): the
// turn task, the tool calls of a batch and the provider's retry callback send
// on copies of one sender, a send never waits, and a closed channel is
// ignored, so a front end that stops listening never holds or fails a turn.
// These events and the UI channel messages are the only coupling between the
// agent core and a front end.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tamsu/core/types/content.hpp"

namespace tamsu::core::async {
template <class T>
class UnboundedSender;
template <class T>
class UnboundedReceiver;
}  // namespace tamsu::core::async

namespace tamsu::runtime::turn_runner {

namespace events {

// A round begins: one provider request and the tool calls it asks for.
// Counted from 0; a round sent again after a forced compaction keeps its number.
struct RoundStart {
  std::uint32_t round = 0;
  bool operator==(const RoundStart&) const = default;
};
struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
struct ThinkingDelta {
  std::string text;
  bool operator==(const ThinkingDelta&) const = default;
};
struct ToolCallStart {
  std::string id;
  std::string name;
  bool operator==(const ToolCallStart&) const = default;
};
struct ToolCallArgsDelta {
  std::string id;
  std::string delta;
  bool operator==(const ToolCallArgsDelta&) const = default;
};
// The call starts executing.
struct ToolRunning {
  std::string id;
  bool operator==(const ToolRunning&) const = default;
};
// A piece of live output of a running tool.
struct ToolOutput {
  std::string id;
  std::string chunk;
  bool operator==(const ToolOutput&) const = default;
};
// A call's result, sent just before it is stored (also when storing then
// fails). `text` is the display form of the result's file path, which is
// shown but never stored.
struct ToolResult {
  std::string tool_call_id;
  std::string tool_name;
  std::vector<core::types::ContentBlock> content;
  std::optional<std::string> text;
  core::json::OptionalTree details;
  bool is_error = false;
  bool operator==(const ToolResult&) const = default;
};
// The round's response is handled: stored and its metrics recorded.
struct RoundEnd {
  bool operator==(const RoundEnd&) const = default;
};
struct Warning {
  std::string message;
  bool operator==(const Warning&) const = default;
};
// A failed request is sent again after `delay_ms`; `attempt` counts from 1.
struct Retrying {
  std::string message;
  std::uint64_t delay_ms = 0;
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  bool operator==(const Retrying&) const = default;
};
// A retry notice is over.
struct RetryCleared {
  bool operator==(const RetryCleared&) const = default;
};
struct CompactionStarted {
  bool operator==(const CompactionStarted&) const = default;
};
// The turn ended normally or by cancellation, with the last round's answer text.
struct Finished {
  std::string text;
  bool operator==(const Finished&) const = default;
};
// The turn fails with this text, or a hook send crashed and the turn goes on:
// a front end must not take it alone as the end of the turn.
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
// An informational text, such as the outcome of automatic compaction.
struct Notice {
  std::string message;
  bool operator==(const Notice&) const = default;
};

}  // namespace events

using TurnEvent = std::variant<events::RoundStart, events::TextDelta, events::ThinkingDelta, events::ToolCallStart,
                               events::ToolCallArgsDelta, events::ToolRunning, events::ToolOutput, events::ToolResult,
                               events::RoundEnd, events::Warning, events::Retrying, events::RetryCleared,
                               events::CompactionStarted, events::Finished, events::Error, events::Notice>;

// Complete where core/async/unbounded_channel.hpp is included.
using TurnEventSender = core::async::UnboundedSender<TurnEvent>;
using TurnEventReceiver = core::async::UnboundedReceiver<TurnEvent>;

}  // namespace tamsu::runtime::turn_runner
