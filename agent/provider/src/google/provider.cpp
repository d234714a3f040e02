// The Google Gemini client: contents, tools, the request and its event stream.

#include "tamsu/provider/google/provider.hpp"

#include <nlohmann/json.hpp>

#include "client_support.hpp"
#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/provider/images.hpp"

namespace tamsu::provider::google {

using nlohmann::json;
using provider::detail::member;
using provider::detail::string_member;

namespace {

constexpr std::uint32_t kDefaultMaxTokens = 16384;
constexpr std::string_view kOperation = "streamGenerateContent";
constexpr std::string_view kStreamOperation = "streamGenerateContent stream";

// next_char advances i itself, which is why the loop has no step. Working by code point keeps
// multi-byte characters whole.
std::string unicode_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();)
    core::text::append_utf8(out, core::text::upper_char(core::text::next_char(text, i)));
  return out;
}

// A null result means there is nothing to send, and the caller drops it; empty text blocks take
// that route. Blocks of an unknown type are kept as their JSON text instead of being lost.
json user_part(const json& block) {
  auto type = string_member(block, "type");
  if (type == "image") {
    static const json kNull;
    const json* source = member(block, "source");
    const json& s = source ? *source : kNull;
    return json{{"inlineData",
                 {{"mimeType", string_member(s, "media_type").value_or("image/png")},
                  {"data", string_member(s, "data").value_or("")}}}};
  }
  if (type == "text") {
    auto text = string_member(block, "text");
    if (text && !text->empty()) return json{{"text", *text}};
    return json();
  }
  return json{{"text", provider::detail::json_text(block)}};
}

// Flattens a tool's result into one string: blocks are joined by newlines and an image is replaced
// by a note of its media type. Text "ok" followed by a PNG gives "ok", a newline and "[tool
// returned image result: image/png]". Missing content becomes the word "null".
std::string tool_result_text(const json* content) {
  if (!content) return "null";
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return provider::detail::json_text(*content);
  std::string out;
  bool first = true;
  auto add = [&](std::string_view piece) {
    if (!first) out.push_back('\n');
    out.append(piece);
    first = false;
  };
  for (const json& block : *content) {
    auto type = string_member(block, "type");
    if (type == "text") {
      if (auto text = string_member(block, "text"); text && !text->empty()) add(*text);
    } else if (type == "image") {
      static const json kNull;
      const json* source = member(block, "source");
      add("[tool returned image result: " +
          string_member(source ? *source : kNull, "media_type").value_or("image/unknown") + "]");
    }
  }
  return out;
}

std::optional<std::string> scalar_code(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return provider::detail::json_text(value);
  return std::nullopt;
}

// One candidate with a non-empty reason is enough; the stream loop uses this to tell a complete
// answer from a cut-off one.
bool carries_finish_reason(const json& chunk) {
  const json* candidates = member(chunk, "candidates");
  if (!candidates || !candidates->is_array()) return false;
  for (const json& candidate : *candidates) {
    if (auto reason = string_member(candidate, "finishReason"); reason && !reason->empty()) return true;
  }
  return false;
}

}  // namespace

// Makes ids unique within one object's lifetime: three calls to "read" give call_read, call_read_2
// and call_read_3. If a function named "read_2" has already taken call_read_2, the loop skips to
// the next free number.
std::string GoogleCallIds::next(std::string_view function_name) {
  std::string base = "call_" + std::string(function_name);
  if (used_.insert(base).second) return base;
  // counts_ remembers the next suffix to try, so repeated calls do not search again from 2. A new
  // entry starts at 0 and is raised to 2, as the bare name counts as the first.
  unsigned& n = counts_[base];
  if (n < 2) n = 2;
  for (;; ++n) {
    std::string candidate = base + "_" + std::to_string(n);
    if (used_.insert(candidate).second) {
      // n is a reference into counts_, so this stores the suffix for the following call.
      ++n;
      return candidate;
    }
  }
}

// Trailing slashes are removed to avoid a double slash before the version. The alt=sse parameter
// asks for server-sent events, the "data: " lines that stream reads.
std::string google_stream_url(std::string_view base_url, std::string_view model) {
  return std::string(provider::detail::trim_trailing_slashes(base_url)) + "/v1beta/models/" + std::string(model) +
         ":streamGenerateContent?alt=sse";
}

std::vector<json> convert_messages_google(const std::vector<json>& messages) {
  std::vector<json> out;
  for (const json& message : images_after_tool_results(messages)) {
    auto role = string_member(message, "role");
    if (!role) continue;
    const json* content = member(message, "content");
    // Developer messages are sent under the user role. A role not handled by any of these branches
    // is left out.
    if (*role == "user" || *role == "developer") {
      if (!content) continue;
      json parts = json::array();
      if (!content->is_array()) {
        parts.push_back(json{{"text", content->is_string() ? *content : json("")}});
      } else {
        for (const json& block : *content) {
          if (json part = user_part(block); !part.is_null()) parts.push_back(std::move(part));
        }
      }
      // A message whose blocks were all dropped is skipped whole, so no turn goes out with an
      // empty parts array.
      if (parts.empty()) continue;
      out.push_back(json{{"role", "user"}, {"parts", std::move(parts)}});
    } else if (*role == "assistant") {
      json parts = json::array();
      if (content && content->is_string() && !content->get_ref<const std::string&>().empty()) {
        parts.push_back(json{{"text", *content}});
      }
      if (const json* calls = member(message, "tool_calls"); calls && calls->is_array()) {
        for (const json& call : *calls) {
          const json* function = member(call, "function");
          if (!function) continue;
          auto name = string_member(*function, "name");
          if (!name || name->empty()) continue;
          std::string arguments = string_member(*function, "arguments").value_or("{}");
          json args = provider::detail::parse_json_payload(arguments);
          // Arguments that are not valid JSON are kept as text under "_raw", so the call stays in
          // the history and args is still an object.
          if (args.is_discarded()) args = json{{"_raw", arguments}};
          parts.push_back(json{{"functionCall", {{"name", *name}, {"args", std::move(args)}}}});
        }
      }
      if (parts.empty()) continue;
      out.push_back(json{{"role", "model"}, {"parts", std::move(parts)}});
    } else if (*role == "tool") {
      // The function name is preferred, then the call id, so a result always has some name to go
      // under.
      std::string name =
          string_member(message, "name").value_or(string_member(message, "tool_call_id").value_or("unknown"));
      // The text is wrapped in an object because functionResponse takes a structured response, not
      // a bare string.
      json response = {{"content", tool_result_text(content)}};
      out.push_back(json{
          {"role", "user"},
          {"parts", json::array({json{{"functionResponse", {{"name", name}, {"response", std::move(response)}}}}})}});
    }
  }
  return out;
}

// Recurses through "items" and "properties" and upper-cases type names on the way, so "string"
// becomes "STRING". Everything else is copied as it is.
json convert_schema_to_google(const json& schema) {
  if (!schema.is_object()) return schema;
  json out = json::object();
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const std::string& key = it.key();
    const json& value = it.value();
    if (key == "type" && value.is_string()) {
      out[key] = unicode_upper(value.get_ref<const std::string&>());
    } else if (key == "items") {
      out[key] = convert_schema_to_google(value);
    } else if (key == "properties" && value.is_object()) {
      json props = json::object();
      // The keys here are the tool's own parameter names, so only their values are converted; a
      // parameter that happens to be called "type" is not mistaken for the schema keyword.
      for (auto p = value.begin(); p != value.end(); ++p) props[p.key()] = convert_schema_to_google(p.value());
      out[key] = std::move(props);
    } else {
      out[key] = value;
    }
  }
  return out;
}

json convert_tools_google_with_hosted_search(const std::vector<json>& tools) {
  bool hosted_search = false;
  json declarations = json::array();
  for (const json& tool : tools) {
    const json* function = member(tool, "function");
    if (!function) continue;
    auto raw_name = string_member(*function, "name");
    if (!raw_name) continue;
    std::string name(core::text::trim(*raw_name));
    // This name selects Google's hosted search instead of being declared as a function, so the
    // model never calls it back through functionCall.
    if (name == "web_search") {
      hosted_search = true;
      continue;
    }
    if (name.empty()) continue;
    const json* description = member(*function, "description");
    const json* parameters = member(*function, "parameters");
    // A tool without parameters gets an object schema, which the conversion turns into type
    // "OBJECT".
    declarations.push_back(
        json{{"name", name},
             {"description", description ? *description : json("")},
             {"parameters", convert_schema_to_google(parameters ? *parameters : json{{"type", "object"}})}});
  }
  json out = json::array();
  if (hosted_search) out.push_back(json{{"google_search", json::object()}});
  if (!declarations.empty()) out.push_back(json{{"functionDeclarations", std::move(declarations)}});
  return out;
}

json build_google_request_body(const CompletionRequest& request) {
  json body = json::object();
  body["contents"] = json(convert_messages_google(request.messages));
  body["generationConfig"] = json{{"maxOutputTokens", request.max_tokens.value_or(kDefaultMaxTokens)}};
  if (!request.system_prompt.empty()) {
    body["systemInstruction"] = json{{"parts", json::array({json{{"text", request.system_prompt}}})}};
  }
  // With no usable tools the array is empty and the "tools" key is omitted altogether.
  if (json tools = convert_tools_google_with_hosted_search(request.tools); !tools.empty()) {
    body["tools"] = std::move(tools);
  }
  return body;
}

// call_ids and usage_counts carry state between chunks, so one stream must pass the same two
// objects every time; fresh ones would repeat ids and forget earlier counts.
void process_google_event(const json& chunk, const EventSender& events, GoogleCallIds& call_ids,
                          UsageTally& usage_counts) {
  if (const json* usage = member(chunk, "usageMetadata")) {
    // Every chunk may carry usage, not always with every count (the early
    // ones often lack the candidates count); a count left out keeps its
    // earlier value. `input` holds the whole prompt; the cached part comes
    // off when sent.
    using provider::detail::take_count;
    take_count(usage_counts.input, member(*usage, "promptTokenCount"));
    take_count(usage_counts.output, member(*usage, "candidatesTokenCount"));
    take_count(usage_counts.cache_read, member(*usage, "cachedContentTokenCount"));
    const std::uint64_t prompt = usage_counts.input.value_or(0);
    const std::uint64_t cached = usage_counts.cache_read.value_or(0);
    // A prompt of 1000 tokens with 300 cached is sent as 700 input and 300 cache read. The
    // comparison keeps the unsigned subtraction from wrapping when the cached count is larger.
    events.send(events::Usage{prompt > cached ? prompt - cached : 0, usage_counts.output.value_or(0), cached, 0,
                              core::types::CacheMetricsSource::Official});
  }
  const json* candidates = member(chunk, "candidates");
  if (!candidates || !candidates->is_array()) return;
  for (const json& candidate : *candidates) {
    const json* content = member(candidate, "content");
    const json* parts = content ? member(*content, "parts") : nullptr;
    if (!parts || !parts->is_array()) continue;
    for (const json& part : *parts) {
      if (auto text = string_member(part, "text"); text && !text->empty()) {
        events.send(events::TextDelta{std::move(*text)});
      }
      const json* call = member(part, "functionCall");
      if (!call) continue;
      auto name = string_member(*call, "name");
      if (!name || name->empty()) continue;
      std::string id = call_ids.next(*name);
      const json* args = member(*call, "args");
      events.send(events::ToolCallStart{id, *name});
      // The arguments arrive whole, so a single delta carries all of them between start and end.
      // Without args an empty object is sent, which keeps the collected text valid JSON.
      events.send(events::ToolCallArgsDelta{id, args ? provider::detail::json_text(*args) : std::string("{}")});
      events.send(events::ToolCallEnd{id});
    }
  }
}

GoogleProvider::GoogleProvider() : client_(provider::detail::make_provider_http_client()) {}

StreamResult GoogleProvider::stream(CompletionRequest request, RequestOptions options, EventSender events) const {
  // Images are checked before anything is sent, so a bad one costs no request.
  if (auto error = validate_message_images(request.messages, ImageRoute::Google)) return error;

  const auto sensitive = options.sensitive_values();
  provider::detail::ExchangeSpec spec;
  spec.url = google_stream_url(options.base_url, request.model);
  spec.operation = std::string(kOperation);
  spec.envelope = ErrorEnvelope::Google;
  spec.body = std::make_shared<const std::string>(provider::detail::json_text(build_google_request_body(request)));
  spec.headers.add("content-type", "application/json");
  // In a header rather than the query string, where proxies and server logs keep it.
  if (!options.api_key.empty()) spec.headers.add("x-goog-api-key", options.api_key);
  provider::detail::add_extra_headers(spec.headers, options.headers);

  auto sent = provider::detail::post_with_retry(client_, spec, options, sensitive);
  // Failures up to this point are the return value. Once the response is open, errors travel as
  // events and the function returns nullopt.
  if (auto* error = std::get_if<ProviderError>(&sent)) return error->to_tamsu_error();
  auto& response = std::get<core::http::HttpResponse>(sent);

  GoogleCallIds call_ids;
  UsageTally usage;
  // A candidate's finish reason marks a whole answer.
  bool finished = false;
  // True when reading ends.
  auto handle_block = [&](std::string_view block) -> bool {
    for (auto line : provider::detail::block_lines(block, false)) {
      if (!line.starts_with("data: ")) continue;
      if (line == "data: [DONE]") {
        provider::detail::end_stream(events, finished, options.provider, kStreamOperation);
        return true;
      }
      json chunk = provider::detail::parse_json_payload(line.substr(6));
      // A chunk that does not parse is skipped and the stream goes on.
      if (chunk.is_discarded()) continue;
      if (const json* error = member(chunk, "error")) {
        auto message = string_member(*error, "message");
        std::optional<std::string> code;
        // The status name is preferred here as in the HTTP error envelope; the numeric code is
        // read only when status is absent.
        if (const json* status = member(*error, "status")) {
          code = scalar_code(*status);
        } else if (const json* c = member(*error, "code")) {
          code = scalar_code(*c);
        }
        ProviderError e =
            ProviderError::stream_with_sensitive_values(options.provider, kStreamOperation, message, code, sensitive);
        // An error chunk has the same shape as an HTTP error body, so the same reader finds its
        // delay.
        if (auto delay = google_retry_delay_ms(chunk)) {
          if (auto* stream_error = std::get_if<ProviderStreamError>(&e.payload())) {
            stream_error->retry_after_ms = delay;
          }
        }
        events.send(events::Error{std::move(e)});
        // Stop follows the error so that consumers still see the stream end, and returning true
        // leaves the rest of the block unread.
        events.send(events::Stop{});
        return true;
      }
      process_google_event(chunk, events, call_ids, usage);
      // Once set, the flag stays set. Reading continues after a finish reason, so usage in later
      // chunks is still counted.
      finished = finished || carries_finish_reason(chunk);
    }
    return false;
  };

  // The flag is passed as a function so that its current value is read when asked for, not its
  // value at the time of this call.
  provider::detail::pump_event_blocks(response, options, kStreamOperation, spec.url, events, handle_block,
                                      [&finished] { return finished; });
  return std::nullopt;
}

}  // namespace tamsu::provider::google
