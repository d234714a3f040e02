// Anthropic Messages stream events into provider-neutral events.

#include "tamsu/provider/anthropic/events.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "client_support.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::provider::anthropic {

using nlohmann::json;
using provider::detail::member;

std::optional<std::string> event_type(const json& value) { return provider::detail::string_member(value, "type"); }

// Accepts a non-negative integer in either signed or unsigned storage. A negative, fractional or
// missing index gives none, so that it can't be mistaken for block 0.
std::optional<std::uint64_t> event_index(const json& event) {
  const json* index = member(event, "index");
  if (!index) return std::nullopt;
  if (index->is_number_unsigned()) return index->get<std::uint64_t>();
  if (index->is_number_integer() && index->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(index->get<std::int64_t>());
  }
  return std::nullopt;
}

// An empty string counts as absent, so callers need a single test before they send an id, a name
// or a piece of text.
std::optional<std::string> non_empty_field(const json& object, std::string_view key) {
  auto value = provider::detail::string_member(object, key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Reads one usage object on its own, with no memory of earlier events; take_usage is the variant
// that carries counts over.
events::Usage usage_info(const json& usage, core::types::CacheMetricsSource source) {
  using provider::detail::u64_or_zero;
  return events::Usage{u64_or_zero(member(usage, "input_tokens")), u64_or_zero(member(usage, "output_tokens")),
                       u64_or_zero(member(usage, "cache_read_input_tokens")),
                       u64_or_zero(member(usage, "cache_creation_input_tokens")), source};
}

// Looks in the nested "error" object first, then at the top level, where the kind is under
// "error_type" because "type" already holds "error". A nested type "overloaded_error" with message
// "Overloaded" gives "overloaded_error: Overloaded". Without a message the whole event becomes the
// text, so an error event never yields none.
std::optional<std::string> sse_error_message(const json& event) {
  if (event_type(event) != "error") return std::nullopt;
  const json* error = member(event, "error");
  auto pick = [&](std::string_view in_error, std::string_view top) -> std::string {
    std::optional<std::string> v;
    if (error) v = provider::detail::string_member(*error, in_error);
    if (!v) v = provider::detail::string_member(event, top);
    return v ? std::string(core::text::trim(*v)) : std::string();
  };
  std::string message = pick("message", "message");
  std::string type = pick("type", "error_type");
  if (!message.empty() && !type.empty()) return type + ": " + message;
  if (!message.empty()) return message;
  return provider::detail::json_text(event);
}

// "web_search_tool_result" gives "web_search". A repeated suffix is removed each time, and a type
// that is nothing but the suffix gives none.
std::optional<std::string> server_tool_result_name(std::string_view block_type) {
  constexpr std::string_view kSuffix = "_tool_result";
  std::string_view rest = block_type;
  bool removed = false;
  while (rest.ends_with(kSuffix)) {
    rest.remove_suffix(kSuffix.size());
    removed = true;
  }
  if (!removed || rest.empty()) return std::nullopt;
  return std::string(rest);
}

// A second block with the same index replaces the first, so later fragments go to the newer id.
void AnthropicEventState::track_block(std::uint64_t index, std::string id, bool server) {
  blocks_[index] = TrackedBlock{std::move(id), server};
}

// One state object must see a stream's events in order: a tool block's start records its id under
// the block index, and its fragments and stop, which carry only that index, look the id up. Event
// types not named here are ignored.
void AnthropicEventState::process_sse_event(const json& event, const EventSender& events,
                                            core::types::CacheMetricsSource source) {
  auto type = event_type(event);
  if (!type) return;
  if (*type == "message_start") {
    // Block indexes start again with each message, so entries left from an earlier one would
    // attach fragments to the wrong call. stopped_ is not reset.
    blocks_.clear();
    usage_ = {};
    if (const json* message = member(event, "message")) {
      if (const json* usage = member(*message, "usage")) take_usage(*usage, events, source);
    }
  } else if (*type == "message_delta") {
    // Carries only `output_tokens` as a rule; the input and cache counts of
    // "message_start" stand.
    if (const json* usage = member(event, "usage")) take_usage(*usage, events, source);
  } else if (*type == "message_stop") {
    // The stream reader asks for this through stopped() to learn that Stop has already gone out.
    stopped_ = true;
    events.send(events::Stop{});
  } else if (*type == "content_block_start") {
    block_start(event, events);
  } else if (*type == "content_block_delta") {
    block_delta(event, events);
  } else if (*type == "content_block_stop") {
    auto index = event_index(event);
    if (!index) return;
    auto it = blocks_.find(*index);
    // Text and thinking blocks are never tracked, so their stop events end here without sending
    // anything.
    if (it == blocks_.end()) return;
    // Moved out first, because the erase destroys the entry that holds the id.
    TrackedBlock block = std::move(it->second);
    blocks_.erase(it);
    if (block.server) {
      events.send(events::ServerToolEnd{std::move(block.id)});
    } else {
      events.send(events::ToolCallEnd{std::move(block.id)});
    }
  }
}

// usage_ outlives the single event, so each Usage sent is a full picture: after a "message_start"
// with 100 input tokens, a delta naming only output tokens still reports 100 as input. Counts not
// seen yet are sent as 0.
void AnthropicEventState::take_usage(const json& usage, const EventSender& events,
                                     core::types::CacheMetricsSource source) {
  using provider::detail::take_count;
  take_count(usage_.input, member(usage, "input_tokens"));
  take_count(usage_.output, member(usage, "output_tokens"));
  take_count(usage_.cache_read, member(usage, "cache_read_input_tokens"));
  take_count(usage_.cache_write, member(usage, "cache_creation_input_tokens"));
  events.send(events::Usage{usage_.input.value_or(0), usage_.output.value_or(0), usage_.cache_read.value_or(0),
                            usage_.cache_write.value_or(0), source});
}

void AnthropicEventState::block_start(const json& event, const EventSender& events) {
  const json* block = member(event, "content_block");
  if (!block) return;
  auto type = event_type(*block);
  if (!type) return;
  if (*type == "tool_use" || *type == "server_tool_use") {
    auto id = non_empty_field(*block, "id");
    auto name = non_empty_field(*block, "name");
    auto index = event_index(event);
    // All three are required before anything is tracked or sent. A start without an index could
    // never be matched with its arguments or its end.
    if (!id || !name || !index) return;
    const bool server = *type == "server_tool_use";
    track_block(*index, *id, server);
    if (server) {
      events.send(events::ServerToolStart{std::move(*id), std::move(*name)});
    } else {
      events.send(events::ToolCallStart{std::move(*id), std::move(*name)});
    }
    return;
  }
  // A server tool's result arrives complete in its start block, so it is sent at once and not
  // tracked. The ids that refer to the call are preferred, and the block's own id is the last
  // resort.
  if (auto name = server_tool_result_name(*type)) {
    std::optional<std::string> id = non_empty_field(*block, "tool_use_id");
    if (!id) id = non_empty_field(*block, "source_tool_use_id");
    if (!id) id = non_empty_field(*block, "id");
    if (!id) return;
    bool is_error = false;
    // Failure may be shown in three ways, and one is enough: a true "is_error", an "error" object
    // or string, or the status "error".
    if (const json* v = member(*block, "is_error"); v && v->is_boolean() && v->get<bool>()) is_error = true;
    if (const json* v = member(*block, "error"); v && (v->is_object() || v->is_string())) is_error = true;
    if (provider::detail::string_member(*block, "status") == "error") is_error = true;
    // The entire block travels behind a shared pointer, so copies of the event share one JSON
    // value.
    events.send(
        events::ServerToolResult{std::move(*id), std::move(*name), std::make_shared<const json>(*block), is_error});
  }
}

// Text and thinking are passed on without looking at the block index. Tool arguments come as
// pieces of JSON text that need not parse alone, so they are forwarded as they are.
void AnthropicEventState::block_delta(const json& event, const EventSender& events) {
  const json* delta = member(event, "delta");
  if (!delta) return;
  auto type = event_type(*delta);
  if (!type) return;
  if (*type == "text_delta") {
    if (auto text = non_empty_field(*delta, "text")) events.send(events::TextDelta{std::move(*text)});
  } else if (*type == "thinking_delta") {
    if (auto text = non_empty_field(*delta, "thinking")) events.send(events::ThinkingDelta{std::move(*text)});
  } else if (*type == "input_json_delta") {
    auto fragment = non_empty_field(*delta, "partial_json");
    auto index = event_index(event);
    if (!fragment || !index) return;
    auto it = blocks_.find(*index);
    // A fragment whose block was never tracked has no id to be sent under and is dropped.
    if (it == blocks_.end()) return;
    if (it->second.server) {
      // The id is copied, not moved, since more fragments and the end event still need it.
      events.send(events::ServerToolArgsDelta{it->second.id, std::move(*fragment)});
    } else {
      events.send(events::ToolCallArgsDelta{it->second.id, std::move(*fragment)});
    }
  }
}

}  // namespace tamsu::provider::anthropic
