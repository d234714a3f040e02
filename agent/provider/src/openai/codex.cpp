// The ChatGPT subscription back end path.

#include "tamsu/provider/openai/codex.hpp"

#include <nlohmann/json.hpp>

#include "client_support.hpp"
#include "openai/responses_stream.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/provider/openai/capabilities.hpp"
#include "tamsu/provider/openai/responses.hpp"

namespace tamsu::provider::openai {

using nlohmann::json;
using provider::detail::member;
using provider::detail::string_member;

namespace codex {

namespace {

// The presence of "code" decides: if the key exists, "type" is not consulted, even when the code
// is not a string.
std::optional<std::string> code_of(const json* error) {
  if (!error || !error->is_object()) return std::nullopt;
  if (error->contains("code")) return string_member(*error, "code");
  return string_member(*error, "type");
}

// Follows the keys one object at a time and gives null at the first one missing. The pointer
// refers into `value`, so nothing is copied.
const json* at_path(const json& value, std::initializer_list<const char*> path) {
  const json* at = &value;
  for (const char* key : path) {
    at = member(*at, key);
    if (!at) return nullptr;
  }
  return at;
}

}  // namespace

// Runs the shared Responses event handler in its Codex dialect. The two id sets belong to the
// caller and are passed by reference, so what one event records is there for the next.
bool process_codex_sse(const json& event, const std::string& provider, std::span<const std::string> sensitive_values,
                       const EventSender& events, std::set<std::string>& started_ids,
                       std::set<std::string>& ended_ids) {
  return detail::process_responses_event(event, detail::ResponsesDialect::Codex, provider, sensitive_values, events,
                                         started_ids, ended_ids);
}

std::string codex_error_message(const json& event, std::string_view default_message) {
  // The paths are tried in order and the first string wins, even an empty one. An event with both
  // a top-level message and a nested response error therefore reports the top-level message.
  for (auto path : {std::initializer_list<const char*>{"message"},
                    {"error", "message"},
                    {"response", "error", "message"},
                    {"response", "incomplete_details", "reason"}}) {
    if (const json* v = at_path(event, path); v && v->is_string()) return v->get<std::string>();
  }
  return std::string(default_message);
}

// The event's own error comes first. The error inside "response" is looked at when the first gives
// no code, for instance because it is missing or not an object.
std::optional<std::string> codex_error_code(const json& event) {
  if (auto code = code_of(member(event, "error"))) return code;
  if (const json* response = member(event, "response")) return code_of(member(*response, "error"));
  return std::nullopt;
}

events::Usage oauth_usage_info(const json& usage) {
  std::uint64_t cached = 0;
  if (const json* details = member(usage, "input_tokens_details")) {
    cached = provider::detail::u64_or_zero(member(*details, "cached_tokens"));
  }
  std::uint64_t input = provider::detail::u64_or_zero(member(usage, "input_tokens"));
  std::uint64_t output = provider::detail::u64_or_zero(member(usage, "output_tokens"));
  // The input count includes cached tokens, which are reported separately here, so they are
  // subtracted. With 1000 input and 800 cached the result is 200. The comparison keeps the
  // unsigned subtraction from wrapping when cached exceeds input.
  return events::Usage{input > cached ? input - cached : 0, output, cached, 0,
                       core::types::CacheMetricsSource::Estimated};
}

}  // namespace codex

namespace codex::request {

// Accepts a base URL at several depths and adds just the missing part. A blank base, or one naming
// the OpenAI API host, is replaced by the ChatGPT back end, since this path does not talk to the
// public API.
std::string resolve_codex_url(std::string_view base_url, const OpenAiEndpoints& endpoints) {
  std::string base;
  if (core::text::trim(base_url).empty() || base_url.find(endpoints.openai_api_host) != std::string_view::npos) {
    base = endpoints.chatgpt_backend_origin + "/backend-api";
  } else {
    base = std::string(provider::detail::trim_trailing_slashes(base_url));
  }
  // The longest suffix is tested first. A base ending in "/codex" gains "/responses", one ending
  // in "/proxy" gains "/codex/responses", and a complete URL is left alone. Trailing slashes were
  // removed above, otherwise the suffixes would not match.
  if (base.ends_with("/codex/responses")) return base;
  if (base.ends_with("/codex")) return base + "/responses";
  return base + "/codex/responses";
}

json convert_tools_for_codex(const std::vector<json>& tools) { return responses::convert_tools_for_responses(tools); }

json convert_messages_for_codex(const std::vector<json>& messages) {
  return detail::responses_input_items(messages, true);
}

// Builds the whole request from the message list. The system prompt travels in "instructions"
// instead of as a message, and the messages are converted to Responses input items.
json build_codex_request_body(const CompletionRequest& request) {
  json body = json::object();
  body["model"] = request.model;
  body["store"] = false;
  body["stream"] = true;
  body["instructions"] = request.system_prompt;
  body["input"] = convert_messages_for_codex(request.messages);
  body["text"] = json{{"verbosity", "medium"}};
  body["include"] = json::array({"reasoning.encrypted_content"});
  body["tool_choice"] = "auto";
  body["parallel_tool_calls"] = false;
  // With no tools the key is left out altogether, not sent as an empty array.
  if (!request.tools.empty()) body["tools"] = convert_tools_for_codex(request.tools);
  if (request.thinking) {
    // No effort comes back for the thinking value "default". The "reasoning" object is then
    // omitted, which leaves the choice to the server.
    if (auto effort = capabilities::reasoning_effort(
            request.model, capabilities::OpenAiRequestForm::SubscriptionBackend, *request.thinking)) {
      body["reasoning"] = json{{"effort", std::string(*effort)}, {"summary", "auto"}};
    }
  }
  body["prompt_cache_key"] = "tamsu:" + request.model;
  return body;
}

}  // namespace codex::request

// Sends one request over the subscription path. A failure before the stream opens is the return
// value; once a response is accepted the function returns no error, and what happens while reading
// is reported through `events`.
StreamResult OpenAiProvider::stream_codex_oauth(const CompletionRequest& request, const RequestOptions& options,
                                                const std::string& account_id, const EventSender& events) const {
  // Gathered once and given to both the exchange and the stream reader, so errors from either
  // stage are built with the same list of sensitive values.
  const auto sensitive = options.sensitive_values();
  provider::detail::ExchangeSpec spec;
  spec.url = codex::request::resolve_codex_url(options.base_url, endpoints_);
  spec.operation = "Codex OAuth responses";
  spec.envelope = ErrorEnvelope::OpenAi;
  spec.body = std::make_shared<const std::string>(
      provider::detail::json_text(codex::request::build_codex_request_body(request)));
  spec.headers.add("Authorization", "Bearer " + options.api_key);
  spec.headers.add("chatgpt-account-id", account_id);
  spec.headers.add("OpenAI-Beta", "responses=experimental");
  spec.headers.add("accept", "text/event-stream");
  spec.headers.add("content-type", "application/json");
  spec.headers.add("originator", "tamsu");
  spec.headers.add("User-Agent", "tamsu");
  provider::detail::add_extra_headers(spec.headers, options.headers);

  auto sent = provider::detail::post_with_retry(client_, spec, options, sensitive);
  // The variant holds either an error or a response. Returning here is what makes the std::get
  // below valid.
  if (auto* error = std::get_if<ProviderError>(&sent)) return error->to_tamsu_error();
  detail::read_responses_stream(std::get<core::http::HttpResponse>(sent), detail::ResponsesDialect::Codex, spec.url,
                                options, sensitive, events);
  return std::nullopt;
}

}  // namespace tamsu::provider::openai
