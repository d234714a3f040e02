#pragma once
// Events of the Anthropic Messages stream into provider-neutral events. The
// state remembers which content-block index belongs to which tool call,
// because argument deltas and block ends name only the index.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/types/usage.hpp"
#include "tamsu/provider/events.hpp"

namespace tamsu::provider::anthropic {

std::optional<std::string> event_type(const nlohmann::json& value);
std::optional<std::uint64_t> event_index(const nlohmann::json& event);
// The member's text when it is a non-empty string.
std::optional<std::string> non_empty_field(const nlohmann::json& object, std::string_view key);
events::Usage usage_info(const nlohmann::json& usage, core::types::CacheMetricsSource source);
// "type: message" of an event of type "error"; none for any other event.
std::optional<std::string> sse_error_message(const nlohmann::json& event);
// "web_search" for "web_search_tool_result"; none when the type is no result block.
std::optional<std::string> server_tool_result_name(std::string_view block_type);

class AnthropicEventState {
 public:
  struct TrackedBlock {
    std::string id;
    bool server = false;
  };

  void track_block(std::uint64_t index, std::string id, bool server);
  // Sends the event's StreamEvent, if any; never fails.
  void process_sse_event(const nlohmann::json& event, const EventSender& events,
                         core::types::CacheMetricsSource source);

  const std::map<std::uint64_t, TrackedBlock>& blocks() const { return blocks_; }
  // Whether "message_stop", the end mark of a whole answer, has arrived.
  bool stopped() const { return stopped_; }

 private:
  void block_start(const nlohmann::json& event, const EventSender& events);
  void block_delta(const nlohmann::json& event, const EventSender& events);
  // Sends Usage with the counts of the message so far.
  void take_usage(const nlohmann::json& usage, const EventSender& events, core::types::CacheMetricsSource source);

  std::map<std::uint64_t, TrackedBlock> blocks_;
  UsageTally usage_;
  bool stopped_ = false;
};

}  // namespace tamsu::provider::anthropic
