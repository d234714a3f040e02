// The OpenAI Responses API path: choice, request body, conversions, events.

#include "tamsu/provider/openai/responses.hpp"

#include <nlohmann/json.hpp>

#include "client_support.hpp"
#include "openai/responses_stream.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/provider/images.hpp"
#include "tamsu/provider/openai/capabilities.hpp"
#include "tamsu/provider/openai/codex.hpp"

namespace tamsu::provider::openai {

using nlohmann::json;
using provider::detail::member;
using provider::detail::string_member;

namespace responses {

// Turns a chat history into an OpenAI Responses API request and turns the streamed reply into
// provider-neutral events. On the way out, stream_responses_api builds the body, and the history
// passes through an orphan filter before it becomes input items. On the way back,
// read_responses_stream cuts the reply into lines and hands each JSON payload to
// process_responses_event until that returns true. Two sets of call ids, started and ended, are
// the state carried from one event to the next. A dialect value lets the same conversion and event
// code serve the Codex back end, whose message and completion rules differ.
bool should_use_responses_api(const CompletionRequest& request, const RequestOptions& options,
                              const OpenAiEndpoints& endpoints) {
  const std::string& model = request.model;
  // The first test is a prefix match, so "gpt-5-mini" passes as well as "gpt-5"; the second name
  // must match in full.
  const bool model_fits = model.size() >= 5 && (model.starts_with("gpt-5") || model == "gpt-6-astra");
  return model_fits && is_openai_api_origin(options.base_url, endpoints);
}

// Flattens chat-style tools: the fields nested under "function" move to the top level of each
// item. Entries without "function" are dropped.
json convert_tools_for_responses(const std::vector<json>& tools) {
  json out = json::array();
  bool web_search = false;
  for (const json& tool : tools) {
    const json* function = member(tool, "function");
    if (!function) continue;
    std::string name;
    if (auto n = string_member(*function, "name")) name = std::string(core::text::trim(*n));
    if (name.empty()) name = "tool";
    // A function with this name is not sent as a function. It only sets a flag, so several such
    // entries still yield one built-in web_search tool, placed first in the list.
    if (name == "web_search") {
      web_search = true;
      continue;
    }
    json item = json::object();
    item["type"] = "function";
    item["name"] = name;
    item["description"] = string_member(*function, "description").value_or("");
    const json* parameters = member(*function, "parameters");
    // A tool that declares no parameters still gets a minimal object schema.
    item["parameters"] = parameters ? *parameters : json{{"type", "object"}};
    out.push_back(std::move(item));
  }
  if (web_search) out.insert(out.begin(), json{{"type", "web_search"}});
  return out;
}

// Keeps a tool result only if the latest assistant message made a call with its id and no user or
// system message came between. For example, after an assistant message with calls a and b, the
// sequence result a, result a, user, result b keeps only the first result and the user message.
// Calls without results stay. The returned pointers refer into `messages`, which must outlive them
// and stay unchanged.
std::vector<const json*> drop_orphaned_tool_results(const std::vector<json>& messages) {
  std::vector<const json*> kept;
  std::set<std::string> pending;
  for (const json& message : messages) {
    auto role = string_member(message, "role");
    if (role == "tool") {
      std::string id(provider::detail::call_id_part(string_member(message, "tool_call_id").value_or("")));
      // Erasing the id uses the call up, so a second result for the same call finds nothing and is
      // dropped.
      if (pending.erase(id) == 0) continue;
    } else if (role == "user" || role == "system") {
      pending.clear();
    } else if (role == "assistant") {
      pending.clear();
      if (const json* calls = member(message, "tool_calls"); calls && calls->is_array()) {
        for (const json& call : *calls) {
          // Ids go through call_id_part here and in the tool branch above, so both sides are
          // compared in the same form.
          if (auto id = string_member(call, "id")) pending.insert(std::string(provider::detail::call_id_part(*id)));
        }
      }
    }
    kept.push_back(&message);
  }
  return kept;
}

json convert_messages_for_responses(const std::vector<json>& messages) {
  return detail::responses_input_items(messages, false);
}

// Takes the messages by value so that they can be released as soon as they are converted.
json build_responses_request_body(const CompletionRequest& request, std::vector<json> messages) {
  json body = json::object();
  body["model"] = request.model;
  body["input"] = convert_messages_for_responses(messages);
  // The input items hold their own copies by now; clearing here frees the originals before the
  // body is serialised.
  messages.clear();
  body["stream"] = true;
  // Nothing is kept on the server to refer back to, so each request carries its history in
  // "input".
  body["store"] = false;
  body["text"] = json{{"verbosity", "medium"}};
  // The key depends on the model alone, so requests for "gpt-5" share "tamsu:gpt-5" whatever their
  // conversation.
  body["prompt_cache_key"] = "tamsu:" + request.model;
  if (request.max_tokens) body["max_output_tokens"] = *request.max_tokens;
  if (request.thinking) {
    if (auto effort = capabilities::reasoning_effort(request.model, capabilities::OpenAiRequestForm::Responses,
                                                     *request.thinking)) {
      // Asking for a summary is what makes the reasoning summary deltas arrive, which are later
      // sent on as ThinkingDelta. If no effort is returned for the model, the whole "reasoning"
      // field is left out.
      body["reasoning"] = json{{"effort", std::string(*effort)}, {"summary", "auto"}};
    }
  }
  if (!request.tools.empty()) {
    body["tools"] = convert_tools_for_responses(request.tools);
    body["tool_choice"] = "auto";
    body["parallel_tool_calls"] = false;
  }
  return body;
}

// The caller must pass the same two sets for every event of one stream, and fresh ones for the
// next stream. True means Stop has been sent.
bool process_responses_sse(const json& event, const std::string& provider,
                           std::span<const std::string> sensitive_values, const EventSender& events,
                           std::set<std::string>& started_ids, std::set<std::string>& ended_ids) {
  return detail::process_responses_event(event, detail::ResponsesDialect::PublicApi, provider, sensitive_values, events,
                                         started_ids, ended_ids);
}

}  // namespace responses

namespace detail {

namespace {

// A plain string becomes one input_text part; an array is converted part by part in order,
// skipping types other than text and images. Missing content gives an empty array.
json input_parts(const json* content) {
  json parts = json::array();
  if (!content) return parts;
  if (content->is_string()) {
    parts.push_back(json{{"type", "input_text"}, {"text", *content}});
  } else if (content->is_array()) {
    for (const json& part : *content) {
      auto type = string_member(part, "type");
      if (type == "text") {
        if (const json* text = member(part, "text"); text && text->is_string()) {
          parts.push_back(json{{"type", "input_text"}, {"text", *text}});
        }
      } else if (type == "image" || type == "image_url") {
        parts.push_back(responses_image(part));
      }
    }
  }
  return parts;
}

// One assistant message can yield several items: its text first, if it is a non-empty string, then
// one function_call per tool call. Ids come from positions, so message 3 with two calls gives
// msg_3, fc_3_0 and fc_3_1, which cannot collide within a request.
void assistant_items(const json& message, std::size_t i, json& out) {
  if (const json* content = member(message, "content");
      content && content->is_string() && !content->get_ref<const std::string&>().empty()) {
    out.push_back(json{{"type", "message"},
                       {"role", "assistant"},
                       {"status", "completed"},
                       {"id", "msg_" + std::to_string(i)},
                       {"content", json::array({json{{"type", "output_text"}, {"text", *content}}})}});
  }
  const json* calls = member(message, "tool_calls");
  if (!calls || !calls->is_array()) return;
  std::size_t j = 0;
  for (const json& call : *calls) {
    std::string call_id = "toolcall";
    if (auto id = string_member(call, "id")) call_id = std::string(provider::detail::call_id_part(*id));
    // Stands in for a missing "function", so that the name and arguments below take their defaults
    // without a separate branch. It is static because `f` is a reference.
    static const json kNull;
    const json* function = member(call, "function");
    const json& f = function ? *function : kNull;
    out.push_back(json{{"type", "function_call"},
                       {"id", "fc_" + std::to_string(i) + "_" + std::to_string(j)},
                       {"call_id", call_id},
                       {"name", string_member(f, "name").value_or("tool")},
                       {"arguments", string_member(f, "arguments").value_or("{}")}});
    ++j;
  }
}

}  // namespace

// Without `codex`, user, system and developer messages all go through input_parts. With it,
// developer content is passed on unchanged and system messages produce no item.
json responses_input_items(const std::vector<json>& messages, bool codex) {
  json out = json::array();
  // The filter must run first: the API refuses an output whose call is absent from the input. The
  // index below therefore counts kept messages, not original ones.
  auto kept = responses::drop_orphaned_tool_results(messages);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const json& message = *kept[i];
    auto role = string_member(message, "role");
    if (!role) continue;
    const json* content = member(message, "content");
    if (*role == "tool") {
      // Reduced in the same way as the call_id in assistant_items, which is how the output finds
      // its call.
      std::string id(provider::detail::call_id_part(string_member(message, "tool_call_id").value_or("")));
      out.push_back(json{{"type", "function_call_output"},
                         {"call_id", id},
                         {"output", responses_output(content ? *content : json())}});
    } else if (*role == "assistant") {
      assistant_items(message, i, out);
    } else if (!codex && (*role == "user" || *role == "system" || *role == "developer")) {
      out.push_back(json{{"role", *role}, {"content", input_parts(content)}});
    } else if (codex && *role == "user") {
      json parts = json::array();
      if (content && content->is_array()) {
        parts = input_parts(content);
      } else {
        // Here content that is not an array always yields exactly one part, with empty text if
        // there is no string, whereas input_parts would return no parts for missing content.
        parts.push_back(json{{"type", "input_text"}, {"text", content && content->is_string() ? *content : json("")}});
      }
      out.push_back(json{{"role", "user"}, {"content", std::move(parts)}});
    } else if (codex && *role == "developer") {
      out.push_back(json{{"role", "developer"}, {"content", content ? *content : json()}});
    }
  }
  return out;
}

namespace {

// Walks each path key by key from the event and returns the first that ends at a string. A missing
// key or a value of another type moves on to the next path; an empty string counts as found.
std::optional<std::string> first_string(const json& event,
                                        std::initializer_list<std::initializer_list<const char*>> paths) {
  for (auto path : paths) {
    const json* at = &event;
    for (const char* key : path) {
      at = member(*at, key);
      if (!at) break;
    }
    if (at && at->is_string()) return at->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> code_of(const json* error) {
  if (!error || !error->is_object()) return std::nullopt;
  // A "code" key settles the answer even if its value is not a string; "type" is consulted only
  // when the key is absent.
  if (error->contains("code")) return string_member(*error, "code");
  return string_member(*error, "type");
}

// The order of the paths is the order of preference. An event with only response.error.message set
// to "Overloaded" fails the first two paths and returns "Overloaded" from the third.
std::string failure_message(const json& event, std::string_view default_message) {
  return first_string(event, {{"message"},
                              {"error", "message"},
                              {"response", "error", "message"},
                              {"response", "incomplete_details", "reason"}})
      .value_or(std::string(default_message));
}

std::optional<std::string> failure_code(const json& event) {
  if (auto code = code_of(member(event, "error"))) return code;
  if (const json* response = member(event, "response")) return code_of(member(*response, "error"));
  return std::nullopt;
}

// The reported input count includes cached tokens, while the event keeps them apart: input 1000
// with 300 cached becomes 700 and 300.
events::Usage usage_counts(const json& usage, core::types::CacheMetricsSource source) {
  std::uint64_t cached = 0;
  if (const json* details = member(usage, "input_tokens_details")) {
    cached = provider::detail::u64_or_zero(member(*details, "cached_tokens"));
  }
  std::uint64_t input = provider::detail::u64_or_zero(member(usage, "input_tokens"));
  std::uint64_t output = provider::detail::u64_or_zero(member(usage, "output_tokens"));
  // The counts are unsigned, so a cached figure above the input must give 0 rather than wrap to a
  // huge number.
  return events::Usage{input > cached ? input - cached : 0, output, cached, 0, source};
}

// `id` is the joined form used in events and in the two id sets, not the bare call_id.
struct FunctionCallItem {
  std::string id;
  std::string name;
};

// Joins both ids of the item, so call_id "call_1" and id "fc_9" give "call_1|fc_9". Other item
// types, such as messages, return nullopt.
std::optional<FunctionCallItem> function_call_item(const json& event) {
  const json* item = member(event, "item");
  if (!item || string_member(*item, "type") != "function_call") return std::nullopt;
  return FunctionCallItem{
      string_member(*item, "call_id").value_or("toolcall") + "|" + string_member(*item, "id").value_or("item"),
      string_member(*item, "name").value_or("tool")};
}

}  // namespace

// Returns true only after sending Stop, which tells the reader to quit. Event types not handled
// here are ignored and return false.
bool process_responses_event(const json& event, ResponsesDialect dialect, const std::string& provider,
                             std::span<const std::string> sensitive_values, const EventSender& events,
                             std::set<std::string>& started_ids, std::set<std::string>& ended_ids) {
  auto type = string_member(event, "type");
  if (!type) return false;
  const bool codex = dialect == ResponsesDialect::Codex;

  if (*type == "response.output_text.delta" || *type == "response.reasoning_summary_text.delta") {
    if (auto delta = string_member(event, "delta"); delta && !delta->empty()) {
      if (*type == "response.output_text.delta") {
        events.send(events::TextDelta{std::move(*delta)});
      } else {
        events.send(events::ThinkingDelta{std::move(*delta)});
      }
    }
    return false;
  }
  if (*type == "response.output_item.added") {
    // insert reports whether the id is new, so a repeated event does not start the same call
    // twice.
    if (auto call = function_call_item(event); call && started_ids.insert(call->id).second) {
      events.send(events::ToolCallStart{call->id, call->name});
    }
    return false;
  }
  if (*type == "response.output_item.done") {
    auto call = function_call_item(event);
    if (!call) return false;
    // "item" cannot be null here, because function_call_item returned a value only after finding
    // it.
    std::string arguments = string_member(*member(event, "item"), "arguments").value_or("{}");
    // Covers a call whose "added" event never came: consumers still see the start before the
    // arguments. The arguments are taken whole from this event rather than from partial deltas.
    if (started_ids.insert(call->id).second) events.send(events::ToolCallStart{call->id, call->name});
    events.send(events::ToolCallArgsDelta{call->id, std::move(arguments)});
    if (ended_ids.insert(call->id).second) events.send(events::ToolCallEnd{call->id});
    return false;
  }
  // The public dialect completes on response.completed alone; Codex accepts two more types.
  const bool completes =
      *type == "response.completed" || (codex && (*type == "response.done" || *type == "response.incomplete"));
  if (completes) {
    if (const json* response = member(event, "response")) {
      // Only an object carries counts; a null must not replace figures with zeros.
      if (const json* usage = member(*response, "usage"); usage && usage->is_object()) {
        // Usage has to go out before Stop, which is the last event of a stream.
        events.send(codex ? codex::oauth_usage_info(*usage)
                          : usage_counts(*usage, core::types::CacheMetricsSource::Official));
      }
    }
    events.send(events::Stop{});
    return true;
  }
  if (*type == "error" || *type == "response.failed") {
    std::string message;
    std::optional<std::string> code;
    std::string_view operation;
    if (codex) {
      message = codex::codex_error_message(event, *type == "error" ? "Codex stream error" : "Codex response failed");
      code = codex::codex_error_code(event);
      operation = "Codex OAuth response stream";
    } else {
      message = failure_message(event, "OpenAI response failed");
      code = failure_code(event);
      operation = "responses stream";
    }
    events.send(events::Error{
        ProviderError::stream_with_sensitive_values(provider, operation, message, code, sensitive_values)});
    events.send(events::Stop{});
    return true;
  }
  return false;
}

// Network chunks need not match line boundaries, so each chunk is fed to a line reader and only
// the lines it yields are handled.
void read_responses_stream(core::http::HttpResponse& response, ResponsesDialect dialect, const std::string& url,
                           const RequestOptions& options, std::span<const std::string> sensitive_values,
                           const EventSender& events) {
  const std::string_view operation =
      dialect == ResponsesDialect::Codex ? "Codex OAuth response stream" : "responses stream";
  // These live as long as the stream because a call's "added" and "done" events arrive on separate
  // lines, often in separate chunks.
  std::set<std::string> started, ended;
  provider::detail::BodyLineReader lines;
  // Reading ends early only at a completing or failing event: a stream that
  // ends otherwise, "[DONE]" included, never reached its end mark.
  auto cut_off = [&] { provider::detail::end_stream(events, false, options.provider, operation); };
  // True when reading ends.
  auto handle_line = [&](std::string_view line) -> bool {
    // Blank lines and other fields such as "event:" are skipped; the event type is read from the
    // JSON itself. The prefix is six characters long, hence substr(6) below.
    if (line.size() < 6 || !line.starts_with("data: ")) return false;
    if (line == "data: [DONE]") {
      cut_off();
      return true;
    }
    json value = provider::detail::parse_json_payload(line.substr(6));
    // A payload that does not parse is passed over and reading goes on.
    if (value.is_discarded()) return false;
    return process_responses_event(value, dialect, options.provider, sensitive_values, events, started, ended);
  };
  for (;;) {
    auto chunk = response.read();
    if (chunk.is_error()) {
      // A cancelled request is not reported as an error; it gets only the Stop below.
      if (!chunk.error->is_cancelled() && !options.cancel.is_cancelled()) {
        events.send(events::Error{ProviderError::from_transport(options.provider, operation, url, *chunk.error)});
      }
      events.send(events::Stop{});
      return;
    }
    if (chunk.is_end()) {
      cut_off();
      return;
    }
    lines.feed(chunk.data);
    // One chunk may complete several lines, so all are handled before the next read. A finishing
    // event returns at once and leaves the rest unread.
    while (auto line = lines.next()) {
      if (handle_line(*line)) return;
    }
    // Checked after the loop so that lines completed before the failure still reach the consumer.
    if (lines.failed()) {
      events.send(
          events::Error{ProviderError::from_transport(options.provider, operation, url, TransportFailure::ReadBody)});
      events.send(events::Stop{});
      return;
    }
  }
}

}  // namespace detail

// A returned error means that no response stream was obtained. Once reading starts, failures
// arrive as events instead and the result is nullopt.
StreamResult OpenAiProvider::stream_responses_api(const CompletionRequest& request, const RequestOptions& options,
                                                  std::vector<json> messages, const EventSender& events) const {
  const auto sensitive = options.sensitive_values();
  provider::detail::ExchangeSpec spec;
  // Trailing slashes are trimmed first, so a base ending in "/v1" or "/v1/" gives "/v1/responses"
  // either way.
  spec.url = std::string(provider::detail::trim_trailing_slashes(options.base_url)) + "/responses";
  spec.operation = "responses";
  spec.envelope = ErrorEnvelope::OpenAi;
  // Serialised once into a shared, constant string, so a repeated attempt needs no rebuilding from
  // the messages, which have been moved away.
  spec.body = std::make_shared<const std::string>(
      provider::detail::json_text(responses::build_responses_request_body(request, std::move(messages))));
  spec.headers.add("Content-Type", "application/json");
  spec.headers.add("accept", "text/event-stream");
  apply_bearer_auth(spec.headers, options.api_key);
  provider::detail::add_extra_headers(spec.headers, options.headers);

  auto sent = provider::detail::post_with_retry(client_, spec, options, sensitive);
  if (auto* error = std::get_if<ProviderError>(&sent)) return error->to_tamsu_error();
  detail::read_responses_stream(std::get<core::http::HttpResponse>(sent), detail::ResponsesDialect::PublicApi, spec.url,
                                options, sensitive, events);
  return std::nullopt;
}

}  // namespace tamsu::provider::openai
