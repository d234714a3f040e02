// The OpenAI-family provider object, the choice of protocol per request and
// the chat completions exchange.

#include "tamsu/provider/openai/provider.hpp"

#include <malloc.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/block_text.hpp"

#include "client_support.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/provider/images.hpp"
#include "tamsu/provider/openai/capabilities.hpp"
#include "tamsu/provider/openai/responses.hpp"
#include "tamsu/provider/transforms.hpp"

namespace tamsu::provider::openai {

using nlohmann::json;

namespace {

// Errors from sending the request carry the first name, and errors met while reading the answer
// carry the second, so a message shows which stage failed.
constexpr std::string_view kOperation = "chat completions";
constexpr std::string_view kStreamOperation = "chat completions stream";

// The server is local or Groq's: those take `max_tokens` rather than `max_completion_tokens`.
bool is_local_or_groq(std::string_view base_url, const OpenAiEndpoints& endpoints) {
  // The names are searched for anywhere in the URL, so scheme, port and path make no difference: a
  // local server on any port matches.
  return base_url.find(endpoints.groq_api_domain) != std::string_view::npos ||
         base_url.find("localhost") != std::string_view::npos || base_url.find("127.0.0.1") != std::string_view::npos;
}

// `error.code` when that key is present (only a string counts), else `error.type`.
std::optional<std::string> stream_error_code(const json& value) {
  const json* error = provider::detail::member(value, "error");
  if (!error || !error->is_object()) return std::nullopt;
  if (error->contains("code")) return provider::detail::string_member(*error, "code");
  return provider::detail::string_member(*error, "type");
}

// Reports each collected call as a start, one delta holding all its arguments, and an end. The
// list is cleared afterwards so that a second flush cannot send a call twice.
void flush_pending(const EventSender& events, std::vector<PendingToolCall>& pending) {
  for (auto& call : pending) {
    events.send(events::ToolCallStart{call.id, call.name});
    events.send(events::ToolCallArgsDelta{call.id, call.arguments});
    events.send(events::ToolCallEnd{call.id});
  }
  pending.clear();
}

}  // namespace

OpenAiProvider::OpenAiProvider() : OpenAiProvider(OpenAiEndpoints{}) {}

OpenAiProvider::OpenAiProvider(OpenAiEndpoints endpoints)
    : client_(provider::detail::make_provider_http_client()), endpoints_(std::move(endpoints)) {}

// A blank credential adds no header at all, which lets a server without keys be used. Surrounding
// whitespace, such as a newline from a key file, is dropped because it cannot stand in a header
// value.
void apply_bearer_auth(core::http::HttpHeaders& headers, std::string_view credential) {
  auto trimmed = core::text::trim(credential);
  if (trimmed.empty()) return;
  headers.add("Authorization", "Bearer " + std::string(trimmed));
}

// An exact comparison, unlike the substring tests nearby: only the configured origin, with or
// without "/v1" and trailing slashes, counts. The result decides the effort mapping and whether a
// cache key is sent.
bool is_openai_api_origin(std::string_view base_url, const OpenAiEndpoints& endpoints) {
  auto trimmed = provider::detail::trim_trailing_slashes(base_url);
  return trimmed == endpoints.openai_api_origin || trimmed == endpoints.openai_api_origin + "/v1";
}

// Either sign is enough: the organization header with the Copilot value, or a base URL containing
// the Copilot domain or path.
bool is_github_copilot(const RequestOptions& options, const OpenAiEndpoints& endpoints) {
  auto org = options.headers.find("OpenAI-Organization");
  if (org != options.headers.end() && org->second == "github-copilot") return true;
  return options.base_url.find(endpoints.github_copilot_api_domain) != std::string_view::npos ||
         options.base_url.find("/api/copilot") != std::string_view::npos;
}

ProviderError add_github_copilot_hint(ProviderError error, std::string_view model_id) {
  const ProviderHttpError* http = error.http();
  // Errors without an HTTP status, such as a failed connection, are returned unchanged, because
  // the hints below depend on the server's answer.
  if (!http) return error;
  std::string hint;
  if (http->status == 401) {
    hint = "Sign in to GitHub Copilot again and retry.";
  } else if (http->status == 403) {
    hint = "Confirm that this GitHub Copilot account and plan can use the selected model.";
  } else {
    // For other statuses the wording of the message is all there is to go by. It is lowered first
    // so that capital letters do not matter.
    auto lower = core::text::ascii_lower(http->message);
    if (lower.find("model not supported") != std::string::npos ||
        lower.find("unsupported model") != std::string::npos) {
      hint = "Enable `" + std::string(model_id) + "` in GitHub Copilot or select another model.";
    }
  }
  if (hint.empty()) return error;
  return ProviderError(http->with_hint(hint));
}

// Builds the complete request object. body_text also calls it with an empty message list to get
// the other fields, so a field added here reaches the streamed form as well.
json build_chat_completions_body(const CompletionRequest& request, std::vector<json> messages,
                                 std::string_view base_url, const OpenAiEndpoints& endpoints) {
  json body = json::object();
  body["model"] = request.model;
  body["messages"] = json(std::move(messages));
  body["stream"] = true;
  if (request.max_tokens) {
    body[is_local_or_groq(base_url, endpoints) ? "max_tokens" : "max_completion_tokens"] = *request.max_tokens;
  }
  if (!request.tools.empty()) body["tools"] = json(request.tools);
  const bool openai_origin = is_openai_api_origin(base_url, endpoints);
  if (request.thinking) {
    using capabilities::OpenAiRequestForm;
    // On OpenAI's own origin the effort follows the model's table; elsewhere the fixed mapping
    // applies. For "gpt-5.5" with "xhigh" that gives "xhigh" on the origin and "high" on any other
    // server.
    auto form = openai_origin ? OpenAiRequestForm::Responses : OpenAiRequestForm::ChatCompletions;
    if (auto effort = capabilities::reasoning_effort(request.model, form, *request.thinking)) {
      body["reasoning_effort"] = std::string(*effort);
    }
  }
  if (openai_origin) body["prompt_cache_key"] = "tamsu:" + request.model;
  return body;
}

namespace {

// 4 << 20 is 4,194,304 bytes, the amount of body text written between two trims.
constexpr std::size_t kTrimEvery = 4u << 20;

// The body's text with the messages `each` hands over, each written as it
// comes and released: the conversation is never held as trees beside its text.
std::string body_text(const CompletionRequest& request, std::string_view base_url, const OpenAiEndpoints& endpoints,
                      const MessageSource& each) {
  // Built with no messages, so this tree stays small however long the conversation is.
  const json rest = build_chat_completions_body(request, {}, base_url, endpoints);
  std::string frame;  // the body with "messages":[], cut just inside the brackets
  std::size_t cut = 0;
  core::json::Writer w(frame);
  w.begin_object();
  for (auto it = rest.begin(); it != rest.end(); ++it) {
    // The other fields are written as they are. Just the messages array is opened by hand, because
    // its contents arrive later.
    if (it.key() != "messages") {
      w.key(it.key()).value(it.value());
      continue;
    }
    w.key("messages").begin_array();
    // Taken right after the opening bracket: in a frame beginning {"messages":[ the cut is 13. The
    // text before it ends with the bracket and the text after it starts with the closing one, so
    // the joined messages fit in between.
    cut = frame.size();
    w.end_array();
  }
  w.end_object();

  core::text::BlockText text;
  bool first = true;
  std::size_t trimmed_at = 0;
  // Called once per message, in order. The separator is written before every message but the
  // first, so no trailing comma can appear whatever number of messages comes.
  each([&](json m) {
    std::string& block = text.tail();
    if (!first) block.push_back(',');
    first = false;
    core::json::Writer(block).value(m);
    // The tree is released before the size test so that a trim in this same call can give its
    // memory back.
    m = nullptr;
    // Measured from the last trim, not in fixed multiples: after a trim at 5 MiB the next comes at
    // 9 MiB or later.
    if (text.size() - trimmed_at >= kTrimEvery) {
      // The messages written are freed in small pieces, which malloc keeps;
      // their whole pages go back to the system while the body takes new ones.
      ::malloc_trim(0);
      trimmed_at = text.size();
    }
  });
  return text.join(std::string_view(frame).substr(0, cut), std::string_view(frame).substr(cut));
}

}  // namespace

// For messages already in chat form. They are moved out of the list one at a time, so each tree
// can be freed once its text is written.
std::string chat_completions_body_text(const CompletionRequest& request, std::vector<json> messages,
                                       std::string_view base_url, const OpenAiEndpoints& endpoints) {
  return body_text(request, base_url, endpoints, [&](const std::function<void(json)>& put) {
    for (auto& m : messages) put(std::move(m));
  });
}

// Converts block-form messages while the body is being written. The system prompt goes first if
// there is one, then the source runs.
std::string chat_completions_body_from_blocks(const CompletionRequest& request, const MessageSource& blocks,
                                              std::string_view base_url, const OpenAiEndpoints& endpoints) {
  return body_text(request, base_url, endpoints, [&](const std::function<void(json)>& put) {
    if (!request.system_prompt.empty()) put(json{{"role", "system"}, {"content", request.system_prompt}});
    std::vector<json> converted;
    blocks([&](json m) {
      // A message for which the thinking step returns false is left out. One source message may
      // yield several chat messages, so they are gathered in `converted`, handed on in order and
      // cleared before the next.
      if (transforms::thinking_to_text_in_message(m)) transforms::convert_message_for_openai(std::move(m), converted);
      m = nullptr;
      for (auto& c : converted) put(std::move(c));
      converted.clear();
    });
  });
}

// Adapts a list to the source form. The lambda refers to the local `messages`, which is fine
// because the source is run before this call returns.
std::string chat_completions_body_from_blocks(const CompletionRequest& request, std::vector<json> messages,
                                              std::string_view base_url, const OpenAiEndpoints& endpoints) {
  auto blocks = [&](const std::function<void(json)>& put) {
    for (auto& m : messages) put(std::move(m));
  };
  return chat_completions_body_from_blocks(request, MessageSource(blocks), base_url, endpoints);
}

// Chooses among three protocols and prepares the messages for the one chosen. Image errors are
// returned before anything is sent.
StreamResult OpenAiProvider::stream(CompletionRequest request, RequestOptions options, EventSender events) const {
  // Both the OAuth flag and an account id are needed, because the id is sent as a header on that
  // path. Without an id the request goes on to the choice between the other two protocols.
  const bool codex = options.oauth && options.account_id;
  const bool use_responses = !codex && responses::should_use_responses_api(request, options, endpoints_);
  // Only the chat-completions body is written from a message source; the other forms take the list.
  if (codex || use_responses) take_source_messages(request);
  // With a source still set there is no list to check yet. stream_chat_completions then checks
  // each message as it is produced.
  if (!request.message_source) {
    if (auto error = validate_message_images(request.messages, ImageRoute::OpenAi)) return error;
  }
  if (codex) {
    const std::string account_id = *options.account_id;
    return stream_codex_oauth(request, options, account_id, events);
  }
  if (!use_responses) return stream_chat_completions(std::move(request), options, events);
  // The request's messages become the chat messages; a long conversation is held once, not once per step.
  std::vector<json> source = std::move(request.messages);
  std::vector<json> chat;
  if (!request.system_prompt.empty()) chat.push_back(json{{"role", "system"}, {"content", request.system_prompt}});
  for (auto& m : transforms::convert_messages_for_openai(transforms::thinking_to_text_for_openai(std::move(source)))) {
    chat.push_back(std::move(m));
  }
  return stream_responses_api(request, options, std::move(chat), events);
}

StreamResult OpenAiProvider::stream_chat_completions(CompletionRequest request, const RequestOptions& options,
                                                     const EventSender& events) const {
  // Each message is moved after its run of tool results and converted as the body is written, so the chat
  // form of a long conversation is never held whole; a message source's are checked as they are made.
  MessageImageCheck check(ImageRoute::OpenAi);
  // One message at a time passes through the image check, the move of tool images, the conversion
  // and the writer. The lambda holds references to locals, so it must be run before this function
  // goes on.
  auto blocks = [&](const std::function<void(json)>& put) {
    ImagesAfterToolResults moved(put);
    if (request.message_source) {
      request.message_source([&](json m) {
        // Checked before the images are moved, so the number in an error counts the source's own
        // messages. Once a check fails, that message and all later ones are held back.
        if (check.add(m)) moved.add(std::move(m));
      });
    } else {
      for (auto& m : request.messages) moved.add(std::move(m));
    }
    // Sends images still waiting after the last tool result. It has to run before `moved` goes out
    // of scope.
    moved.finish();
  };
  auto body = chat_completions_body_from_blocks(request, MessageSource(blocks), options.base_url, endpoints_);
  // The failure can be read only after the body is built, since building is what runs the source.
  // A body cut short by a bad image is dropped here, before any request is made.
  if (check.failure()) return *check.failure();
  const auto sensitive = options.sensitive_values();
  provider::detail::ExchangeSpec spec;
  spec.url = std::string(provider::detail::trim_trailing_slashes(options.base_url)) + "/chat/completions";
  spec.operation = std::string(kOperation);
  spec.envelope = ErrorEnvelope::OpenAi;
  spec.body = std::make_shared<const std::string>(std::move(body));
  spec.headers.add("Content-Type", "application/json");
  apply_bearer_auth(spec.headers, options.api_key);
  provider::detail::add_extra_headers(spec.headers, options.headers);
  if (is_github_copilot(options, endpoints_)) {
    // The model name is copied into the closure, so it does not depend on `request` staying alive
    // or unchanged.
    spec.adjust_http_error = [model = request.model](ProviderError e) {
      return add_github_copilot_hint(std::move(e), model);
    };
  }

  auto sent = provider::detail::post_with_retry(client_, spec, options, sensitive);
  if (auto* error = std::get_if<ProviderError>(&sent)) return error->to_tamsu_error();
  auto& response = std::get<core::http::HttpResponse>(sent);

  // Tool calls are gathered here across chunks and sent only when the answer proves whole, so a
  // consumer never sees a call with half its arguments.
  std::vector<PendingToolCall> pending;
  UsageTally usage;
  // Set by an "event:" line and kept until the blank line that ends the event, so the data lines
  // between them know what kind of event they belong to.
  std::optional<std::string> event_name;
  provider::detail::BodyLineReader lines;
  // A whole answer ends with a choice's finish reason, or with "[DONE]" after
  // at least one chunk; anything else was cut off, and its pending tool
  // calls (their arguments perhaps half sent) are dropped.
  bool finished = false;
  bool any_chunk = false;
  // Pending calls go out before the end of the stream is announced; otherwise they would arrive
  // after the consumer had been told it was over.
  auto end_reading = [&](bool whole) {
    if (whole) flush_pending(events, pending);
    provider::detail::end_stream(events, whole, options.provider, kStreamOperation);
  };

  // Reports an error the server sent inside the stream. The error is followed by a Stop, so the
  // consumer still gets a closing event.
  auto fail_stream = [&](std::optional<std::string> message, std::optional<std::string> code) {
    events.send(events::Error{
        ProviderError::stream_with_sensitive_values(options.provider, kStreamOperation, message, code, sensitive)});
    events.send(events::Stop{});
  };
  // True when reading ends.
  auto handle_line = [&](std::string_view line) -> bool {
    if (line.empty()) {
      event_name.reset();
      return false;
    }
    if (line.starts_with("event:")) {
      event_name = std::string(core::text::trim(line.substr(6)));
      return false;
    }
    // Other lines, such as comments used as keep-alives, carry nothing needed here and are
    // skipped. Each data line is taken as one complete payload.
    if (!line.starts_with("data:")) return false;
    std::string_view payload = line.substr(5);
    while (!payload.empty() && core::text::is_ascii_space(payload.front())) payload.remove_prefix(1);
    if (payload == "[DONE]") {
      end_reading(finished || any_chunk);
      return true;
    }
    const bool error_event = event_name && *event_name == "error";
    json value = provider::detail::parse_json_payload(payload);
    if (value.is_discarded()) {
      // An unreadable payload is skipped in an ordinary event, but inside an error event it still
      // ends the stream, with an error that has no message or code.
      if (!error_event) return false;
      fail_stream(std::nullopt, std::nullopt);
      return true;
    }
    auto message = sse::openai_sse_error_message(value);
    // Either sign is enough: the event was named "error", or the payload itself carries an error
    // message under an ordinary event.
    if (error_event || message) {
      fail_stream(message, stream_error_code(value));
      return true;
    }
    sse::process_openai_sse(value, events, pending, usage);
    any_chunk = true;
    // Once set it stays set, so chunks that follow the finish reason, for example one with usage
    // figures, do not undo it.
    finished = finished || sse::carries_finish_reason(value);
    return false;
  };

  // From here on each exit returns no error. The response has been accepted, so failures are
  // reported as events instead.
  for (;;) {
    auto chunk = response.read();
    if (chunk.is_error()) {
      // The cancel token is checked as well as the error, because a cancelled request may show up
      // as some other read failure. Cancellation gives a Stop with no Error before it.
      if (chunk.error->is_cancelled() || options.cancel.is_cancelled()) {
        events.send(events::Stop{});
      } else {
        events.send(
            events::Error{ProviderError::from_transport(options.provider, kStreamOperation, spec.url, *chunk.error)});
        events.send(events::Stop{});
      }
      return std::nullopt;
    }
    if (chunk.is_end()) {
      // Called before the last drain so that a final line with no newline can still be handled; it
      // may hold the finish reason or "[DONE]".
      lines.finish();
      while (auto line = lines.next()) {
        if (handle_line(*line)) return std::nullopt;
      }
      // The connection closed without "[DONE]", so having seen a chunk is not enough: without a
      // finish reason the answer counts as cut off.
      end_reading(finished);
      return std::nullopt;
    }
    lines.feed(chunk.data);
    // One chunk may complete several lines or none, so the reader is emptied before more data is
    // fed. A line that ends reading leaves the rest of the chunk unhandled.
    while (auto line = lines.next()) {
      if (handle_line(*line)) return std::nullopt;
    }
    // Tested after the drain, so lines completed before the failure are still processed. It is
    // reported as a body read failure, followed by a Stop.
    if (lines.failed()) {
      events.send(events::Error{
          ProviderError::from_transport(options.provider, kStreamOperation, spec.url, TransportFailure::ReadBody)});
      events.send(events::Stop{});
      return std::nullopt;
    }
  }
}

}  // namespace tamsu::provider::openai
