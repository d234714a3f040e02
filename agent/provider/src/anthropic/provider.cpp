// The Anthropic Messages client: request body, headers and the event stream.

#include "tamsu/provider/anthropic/provider.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "client_support.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/core/thinking_level.hpp"
#include "tamsu/provider/anthropic/capabilities.hpp"
#include "tamsu/provider/anthropic/events.hpp"
#include "tamsu/provider/images.hpp"
#include "tamsu/provider/transforms.hpp"

namespace tamsu::provider::anthropic {

using nlohmann::json;
using provider::detail::member;
using provider::detail::string_member;

namespace {

constexpr std::uint32_t kDefaultMaxTokens = 16384;
constexpr std::string_view kStreamOperation = "messages stream";

// Chat-completions calls carry their arguments as JSON text, while a tool_use block needs the
// parsed value: the text {"path":"a"} becomes an object with one member. Missing or unparsable
// arguments become an empty object, so the call stays in the history and its result still has a
// partner.
json tool_use_from_call(const json& call) {
  std::string id = string_member(call, "id").value_or("");
  json name = nullptr;
  json input = json::object();
  if (const json* function = member(call, "function")) {
    if (const json* n = member(*function, "name")) name = *n;
    std::string arguments = string_member(*function, "arguments").value_or("{}");
    json parsed = provider::detail::parse_json_payload(arguments);
    input = parsed.is_discarded() ? json::object() : std::move(parsed);
  }
  return json{{"type", "tool_use"},
              {"id", transforms::normalize_tool_call_id(id)},
              {"name", std::move(name)},
              {"input", std::move(input)}};
}

// The thinking members of the body, and the smallest max_tokens they need.
struct ThinkingMembers {
  std::optional<json> thinking;
  std::optional<json> output_config;
  std::uint32_t min_max_tokens = 0;
};

// Turns the thinking text into body members. An absent value or "default" adds none, leaving the
// choice to the API, and a text that is not a known level counts as Medium. Adaptive profiles get
// an effort word; Budget models and ids without a profile get a token budget.
ThinkingMembers thinking_members(const CompletionRequest& request) {
  ThinkingMembers out;
  if (!request.thinking || *request.thinking == "default") return out;
  using capabilities::ThinkingProfile;
  using core::ThinkingLevel;
  ThinkingLevel level = core::parse_thinking_level(*request.thinking).value_or(ThinkingLevel::Medium);
  auto profile = capabilities::profile_for_model(request.model);
  if (level == ThinkingLevel::Off) {
    // "disabled" is sent only to a model whose table contains Off. For the others, Off is
    // expressed by leaving the member out.
    if (profile && *profile != ThinkingProfile::AdaptiveNoOff) out.thinking = json{{"type", "disabled"}};
    return out;
  }
  if (profile && level != ThinkingLevel::Default) {
    auto levels = capabilities::profile_levels(*profile);
    // The same fallback as clamp_thinking_level, except that an id without a profile keeps the
    // level it asked for.
    if (std::find(levels.begin(), levels.end(), level) == levels.end()) level = ThinkingLevel::High;
  }
  if (profile && *profile != ThinkingProfile::Budget) {
    if (auto effort = capabilities::adaptive_effort(request.model, level)) {
      out.thinking = json{{"type", "adaptive"}, {"display", "summarized"}};
      out.output_config = json{{"effort", std::string(*effort)}};
    }
    // No budget was set, so min_max_tokens stays 0 and the request's own limit stands.
    return out;
  }
  std::uint32_t budget = 0;
  switch (level) {
    case ThinkingLevel::Off:
    case ThinkingLevel::Default: return out;
    case ThinkingLevel::Minimal: budget = 1024; break;
    case ThinkingLevel::Low: budget = 2048; break;
    case ThinkingLevel::Medium: budget = 8192; break;
    // Only ids without a profile arrive here with XHigh or Max; a Budget model was already lowered
    // to High above.
    case ThinkingLevel::High:
    case ThinkingLevel::XHigh:
    case ThinkingLevel::Max: budget = 16384; break;
  }
  out.thinking = json{{"type", "enabled"}, {"budget_tokens", budget}};
  // The API counts thinking within max_tokens and wants the limit above the budget, so 4096 tokens
  // are kept for the answer. High needs 16384 + 4096 = 20480, which is more than the default
  // limit.
  out.min_max_tokens = budget + 4096;
  return out;
}

// Searches in the same order as sse_error_message, nested type before top-level "error_type", so
// the code and the text describe the same error.
std::optional<std::string> payload_error_code(const json& payload) {
  if (const json* error = member(payload, "error")) {
    if (auto type = string_member(*error, "type")) return type;
  }
  return string_member(payload, "error_type");
}

}  // namespace

json anthropic_cache_control() { return json{{"type", "ephemeral"}}; }

json system_text_block(std::string_view text) {
  return json{{"type", "text"}, {"text", std::string(text)}, {"cache_control", anthropic_cache_control()}};
}

// Builds new messages and leaves the input untouched. Messages without a role, or with a role not
// handled here, such as "system", are left out; the system prompt has its own body member.
std::vector<json> convert_messages_for_anthropic(const std::vector<json>& messages) {
  std::vector<json> out;
  for (const json& message : messages) {
    auto role = string_member(message, "role");
    if (!role) continue;
    const json* content = member(message, "content");
    if (*role == "user" || *role == "developer") {
      out.push_back(json{{"role", "user"}, {"content", content ? *content : json()}});
    } else if (*role == "tool") {
      // The Messages API has no tool role, so a result travels as a block in a user message. Its
      // id goes through the same normalization as the id in tool_use_from_call, which keeps call
      // and result matched.
      json block = {
          {"type", "tool_result"},
          {"tool_use_id", transforms::normalize_tool_call_id(string_member(message, "tool_call_id").value_or(""))},
          {"content", content ? *content : json()}};
      const json* is_error = member(message, "is_error");
      // Written for every result, and true only for a JSON true; a text such as "true" counts as
      // false.
      block["is_error"] = is_error && is_error->is_boolean() && is_error->get<bool>();
      out.push_back(json{{"role", "user"}, {"content", json::array({std::move(block)})}});
    } else if (*role == "assistant") {
      json blocks = json::array();
      if (content && content->is_array()) {
        for (const json& b : *content) blocks.push_back(b);
      } else if (content && content->is_string() && !content->get_ref<const std::string&>().empty()) {
        blocks.push_back(json{{"type", "text"}, {"text", *content}});
      }
      if (const json* calls = member(message, "tool_calls"); calls && calls->is_array()) {
        for (const json& call : *calls) blocks.push_back(tool_use_from_call(call));
      }
      // A message left with no block is dropped, since it would have nothing to send.
      if (!blocks.empty()) out.push_back(json{{"role", "assistant"}, {"content", std::move(blocks)}});
    }
  }
  return out;
}

// Marks the end of the last user message, so the conversation up to there can be read from the
// cache on the next turn. It must run on converted messages, where tool results also have the role
// "user". Together with at most two system blocks, this code sets at most three marks in a
// request.
void apply_cache_breakpoint(std::vector<json>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (string_member(*it, "role") != "user") continue;
    json& content = (*it)["content"];
    if (content.is_string()) {
      // A plain string can't carry cache_control, so it is wrapped in a text block. The new array
      // is complete before it is assigned, so reading the old content inside it is fine.
      content = json::array({json{{"type", "text"}, {"text", content}, {"cache_control", anthropic_cache_control()}}});
    } else if (content.is_array() && !content.empty() && content.back().is_object()) {
      auto type = string_member(content.back(), "type");
      if (type == "tool_result" || type == "image" || type == "text") {
        content.back()["cache_control"] = anthropic_cache_control();
      }
    }
    // The search ends at the last user message even if its content could not be marked; earlier
    // ones are not tried.
    return;
  }
}

// Function tools named "web_search" are replaced by one hosted search tool, however many there
// are, and the flag tells `stream` to add the matching beta header. A missing or blank name
// becomes "tool".
AnthropicTools convert_tools_for_anthropic(const std::vector<json>& tools,
                                           const std::vector<json>& extra_tool_schemas) {
  AnthropicTools out;
  json converted = json::array();
  for (const json& tool : tools) {
    const json* function = member(tool, "function");
    if (!function) continue;
    std::string name;
    if (auto n = string_member(*function, "name")) name = std::string(core::text::trim(*n));
    if (name.empty()) name = "tool";
    if (name == "web_search") {
      out.web_search = true;
      continue;
    }
    const json* description = member(*function, "description");
    const json* parameters = member(*function, "parameters");
    converted.push_back(json{{"name", name},
                             {"description", description ? *description : json("")},
                             {"input_schema", parameters ? *parameters : json{{"type", "object"}}}});
  }
  if (out.web_search) {
    out.tools.push_back(json{{"type", "web_search_20250305"}, {"name", "web_search"}, {"max_uses", 5}});
  }
  // The hosted tool comes first, then the converted tools in their order, then the extra schemas
  // unchanged.
  for (auto& t : converted) out.tools.push_back(std::move(t));
  for (const json& extra : extra_tool_schemas) out.tools.push_back(extra);
  return out;
}

// Puts the converted parts together. Optional members are left out rather than written as null or
// empty. `stream` is true whatever the request says, because the response is read as an event
// stream.
json build_anthropic_request_body(const CompletionRequest& request, bool oauth) {
  auto messages = convert_messages_for_anthropic(request.messages);
  // Has to follow the conversion, which settles what the last user message is.
  apply_cache_breakpoint(messages);
  auto tools = convert_tools_for_anthropic(request.tools, request.extra_tool_schemas);
  auto thinking = thinking_members(request);

  json body = json::object();
  // The limit is raised, never lowered: Low on a Budget model needs 2048 + 4096 = 6144, so a
  // requested 4000 becomes 6144 while 32000 stands.
  body["max_tokens"] = std::max(request.max_tokens.value_or(kDefaultMaxTokens), thinking.min_max_tokens);
  body["messages"] = json(std::move(messages));
  body["model"] = request.model;
  if (thinking.output_config) body["output_config"] = std::move(*thinking.output_config);
  body["stream"] = true;
  json system = json::array();
  if (oauth) system.push_back(system_text_block(kSubscriptionIdentity));
  if (!request.system_prompt.empty()) system.push_back(system_text_block(request.system_prompt));
  if (!system.empty()) body["system"] = std::move(system);
  if (thinking.thinking) body["thinking"] = std::move(*thinking.thinking);
  if (!tools.tools.empty()) body["tools"] = json(std::move(tools.tools));
  return body;
}

AnthropicProvider::AnthropicProvider() : client_(provider::detail::make_provider_http_client()) {}

// Failures reach the caller in two ways. Before a response exists they are the return value; after
// that they are sent as an Error event followed by Stop, and the function returns nothing. The
// event state and the lambdas live on this call's stack, so concurrent requests share only the
// HTTP client.
StreamResult AnthropicProvider::stream(CompletionRequest request, RequestOptions options, EventSender events) const {
  // Checked before the body is built, so a bad image costs no network request.
  if (auto error = validate_message_images(request.messages, ImageRoute::Anthropic)) return error;

  const auto sensitive = options.sensitive_values();
  // Converted here only for its flag, which the headers need; the extra schemas can't change it
  // and are left out.
  const bool web_search = convert_tools_for_anthropic(request.tools, {}).web_search;
  provider::detail::ExchangeSpec spec;
  spec.url = std::string(provider::detail::trim_trailing_slashes(options.base_url)) + "/v1/messages";
  spec.operation = "messages";
  spec.envelope = ErrorEnvelope::Anthropic;
  // Serialized once, before the retry loop starts, so the work is not repeated for each attempt.
  spec.body = std::make_shared<const std::string>(
      provider::detail::json_text(build_anthropic_request_body(request, options.oauth)));
  auto& h = spec.headers;
  h.add("anthropic-version", "2023-06-01");
  h.add("content-type", "application/json");
  h.add("accept", "application/json");
  h.add("anthropic-dangerous-direct-browser-access", "true");
  const std::string search_beta = web_search ? ",web-search-2025-03-05" : "";
  if (options.oauth) {
    h.add("Authorization", "Bearer " + options.api_key);
    h.add("anthropic-beta",
          "claude-code-20250219,oauth-2025-04-20,fine-grained-tool-streaming-2025-05-14" + search_beta);
    h.add("user-agent", "claude-cli/2.1.75");
    h.add("x-app", "cli");
  } else {
    h.add("x-api-key", options.api_key);
    h.add("anthropic-beta", "fine-grained-tool-streaming-2025-05-14" + search_beta);
  }
  provider::detail::add_extra_headers(h, options.headers);

  auto sent = provider::detail::post_with_retry(client_, spec, options, sensitive);
  // From here on a response exists and nothing is sent again, because events may already have
  // reached the caller.
  if (auto* error = std::get_if<ProviderError>(&sent)) return error->to_tamsu_error();
  auto& response = std::get<core::http::HttpResponse>(sent);

  const auto source =
      options.oauth ? core::types::CacheMetricsSource::Estimated : core::types::CacheMetricsSource::Official;
  AnthropicEventState state;
  // Error goes first, since Stop tells the receiver that nothing more follows. The sensitive
  // values are passed along so that they can be redacted from the server's text.
  auto fail = [&](std::optional<std::string> message, std::optional<std::string> code) {
    events.send(events::Error{
        ProviderError::stream_with_sensitive_values(options.provider, kStreamOperation, message, code, sensitive)});
    events.send(events::Stop{});
  };
  // True when reading ends.
  auto handle_block = [&](std::string_view block) -> bool {
    // One block may hold several lines. The first non-empty event name is looked for before the
    // data is read, so an "error" name applies wherever its line stands in the block.
    auto lines = provider::detail::block_lines(block, true);
    std::optional<std::string> event_name;
    for (auto line : lines) {
      if (!line.starts_with("event:")) continue;
      auto name = core::text::trim(line.substr(6));
      if (!name.empty()) {
        event_name = std::string(name);
        break;
      }
    }
    const bool error_event = event_name == "error";
    // Each data line is treated as a complete JSON payload of its own, and the first one that ends
    // the stream skips the rest of the block.
    for (auto line : lines) {
      if (!line.starts_with("data:")) continue;
      std::string_view payload = line.substr(5);
      while (!payload.empty() && core::text::is_ascii_space(payload.front())) payload.remove_prefix(1);
      if (payload.empty()) continue;
      // This end marker is not JSON, so it must be caught before parsing. The stopped flag is
      // handed on so that the ending can depend on whether "message_stop" was seen.
      if (payload == "[DONE]") {
        provider::detail::end_stream(events, state.stopped(), options.provider, kStreamOperation);
        return true;
      }
      json value = provider::detail::parse_json_payload(payload);
      if (value.is_discarded()) {
        // An unreadable payload in an ordinary event is skipped and reading goes on. In an error
        // event it still ends the stream, with neither message nor code.
        if (!error_event) continue;
        fail(std::nullopt, std::nullopt);
        return true;
      }
      auto message = sse_error_message(value);
      // Either sign is enough: the event name, or a payload whose type is "error". The test comes
      // before process_sse_event, which ignores that type and would let the error pass unseen. A
      // named error event whose payload has another type is reported as "Unknown error".
      if (error_event || message) {
        fail(message.value_or("Unknown error"), payload_error_code(value));
        return true;
      }
      state.process_sse_event(value, events, source);
    }
    // Also returned after "message_stop"; the reader learns of that end through the stopped()
    // callback given to it below.
    return false;
  };

  provider::detail::pump_event_blocks(response, options, kStreamOperation, spec.url, events, handle_block,
                                      [&state] { return state.stopped(); });
  return std::nullopt;
}

}  // namespace tamsu::provider::anthropic
