// Chat-completions stream chunks into provider-neutral events.

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "client_support.hpp"
#include "tamsu/provider/openai/provider.hpp"

namespace tamsu::provider::openai::sse {

using nlohmann::json;
using provider::detail::member;

namespace {

void send_non_empty_thinking(const json& delta, std::string_view key, const EventSender& events) {
  const json* v = member(delta, key);
  if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) {
    events.send(events::ThinkingDelta{v->get<std::string>()});
  }
}

void gather_tool_call(const json& entry, std::vector<PendingToolCall>& pending) {
  std::uint64_t position = 0;
  if (const json* index = member(entry, "index")) {
    if (index->is_number_unsigned()) {
      position = index->get<std::uint64_t>();
    } else if (index->is_number_integer() && index->get<std::int64_t>() >= 0) {
      position = static_cast<std::uint64_t>(index->get<std::int64_t>());
    }
  }
  // The index is the server's choice: one beyond any plausible response
  // would make the list grow to match, so such entries are dropped.
  if (position >= kMaxPendingToolCalls) {
    spdlog::warn("Ignoring tool call with index {} (at most {} per response)", position, kMaxPendingToolCalls);
    return;
  }
  if (pending.size() < position + 1) pending.resize(position + 1);
  PendingToolCall& call = pending[position];
  if (auto id = provider::detail::string_member(entry, "id")) call.id = std::move(*id);
  if (const json* function = member(entry, "function")) {
    if (auto name = provider::detail::string_member(*function, "name")) call.name = std::move(*name);
    if (const json* args = member(*function, "arguments"); args && args->is_string()) {
      call.arguments += args->get_ref<const std::string&>();
    }
  }
}

}  // namespace

void process_openai_sse(const json& chunk, const EventSender& events, std::vector<PendingToolCall>& pending,
                        UsageTally& usage_counts) {
  if (const json* choices = member(chunk, "choices"); choices && choices->is_array()) {
    static const json kNull;
    for (const json& choice : *choices) {
      const json* delta_ptr = member(choice, "delta");
      const json& delta = delta_ptr ? *delta_ptr : kNull;
      if (const json* content = member(delta, "content");
          content && content->is_string() && !content->get_ref<const std::string&>().empty()) {
        events.send(events::TextDelta{content->get<std::string>()});
      }
      send_non_empty_thinking(delta, "reasoning_content", events);
      send_non_empty_thinking(delta, "reasoning", events);
      send_non_empty_thinking(delta, "thinking", events);
      if (const json* calls = member(delta, "tool_calls"); calls && calls->is_array()) {
        for (const json& entry : *calls) gather_tool_call(entry, pending);
      }
    }
  }
  // Servers that report usage in a final chunk often send `"usage": null` on
  // every chunk before it; only an object carries counts, so a null never
  // replaces figures already reported. Servers that report usage on several
  // chunks may leave counts out of some; those keep their earlier values.
  if (const json* usage = member(chunk, "usage"); usage && usage->is_object()) {
    using provider::detail::take_count;
    // `input` holds the whole prompt here; the cached part comes off when sent.
    take_count(usage_counts.input, member(*usage, "prompt_tokens"));
    take_count(usage_counts.output, member(*usage, "completion_tokens"));
    if (const json* details = member(*usage, "prompt_tokens_details")) {
      take_count(usage_counts.cache_read, member(*details, "cached_tokens"));
    }
    const std::uint64_t prompt = usage_counts.input.value_or(0);
    const std::uint64_t cached = usage_counts.cache_read.value_or(0);
    events.send(events::Usage{prompt > cached ? prompt - cached : 0, usage_counts.output.value_or(0), cached, 0,
                              core::types::CacheMetricsSource::Official});
  }
}

bool carries_finish_reason(const json& chunk) {
  const json* choices = member(chunk, "choices");
  if (!choices || !choices->is_array()) return false;
  for (const json& choice : *choices) {
    const json* reason = member(choice, "finish_reason");
    if (reason && reason->is_string() && !reason->get_ref<const std::string&>().empty()) return true;
  }
  return false;
}

std::optional<std::string> openai_sse_error_message(const json& value) {
  if (auto message = provider::detail::string_member(value, "message")) return message;
  if (const json* error = member(value, "error")) return provider::detail::string_member(*error, "message");
  return std::nullopt;
}

}  // namespace tamsu::provider::openai::sse
