/*
 * Implements the completion request: comparison, conversion to and from JSON, and the two ways its
 * messages can be held, as a ready list or behind a callback that hands them over one at a time.
 * When message_source is set it takes the place of the list, and request_messages is what runs it,
 * for take_source_messages and to_json_value alike. The options side collects the secret strings
 * that a request carries, and the blocking complete() is built on stream() and an event channel.
 */
#include "tamsu/provider/provider.hpp"

#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "url.hpp"

namespace tamsu::provider {

CompletionRequest::CompletionRequest() = default;
CompletionRequest::CompletionRequest(const CompletionRequest&) = default;
CompletionRequest::CompletionRequest(CompletionRequest&&) noexcept = default;
CompletionRequest& CompletionRequest::operator=(const CompletionRequest&) = default;
CompletionRequest& CompletionRequest::operator=(CompletionRequest&&) noexcept = default;
CompletionRequest::~CompletionRequest() = default;

// Only the presence of a message source is compared, since a callback cannot be compared by what
// it would yield without running it.
bool CompletionRequest::operator==(const CompletionRequest& o) const {
  return system_prompt == o.system_prompt && messages == o.messages && tools == o.tools &&
         extra_tool_schemas == o.extra_tool_schemas && model == o.model && max_tokens == o.max_tokens &&
         stream == o.stream && thinking == o.thinking &&
         static_cast<bool>(message_source) == static_cast<bool>(o.message_source);
}

// With a source set, the stored list is ignored and the source is run anew on every call.
std::vector<nlohmann::json> request_messages(const CompletionRequest& request) {
  if (!request.message_source) return request.messages;
  std::vector<nlohmann::json> out;
  request.message_source([&out](nlohmann::json m) { out.push_back(std::move(m)); });
  return out;
}

void take_source_messages(CompletionRequest& request) {
  if (!request.message_source) return;
  // The list has to be filled before the source is cleared, because request_messages reads from
  // it. Afterwards a second call returns at the check above.
  request.messages = request_messages(request);
  request.message_source = nullptr;
}

nlohmann::json to_json_value(const CompletionRequest& r) {
  nlohmann::json out = nlohmann::json::object();
  out["system_prompt"] = r.system_prompt;
  out["messages"] = r.message_source ? request_messages(r) : r.messages;
  out["tools"] = r.tools;
  if (!r.extra_tool_schemas.empty()) out["extra_tool_schemas"] = r.extra_tool_schemas;
  out["model"] = r.model;
  // An unset max_tokens is written as an explicit null, while an unset thinking and an empty
  // extra_tool_schemas leave their keys out.
  out["max_tokens"] = r.max_tokens ? nlohmann::json(*r.max_tokens) : nlohmann::json(nullptr);
  out["stream"] = r.stream;
  if (r.thinking) out["thinking"] = *r.thinking;
  return out;
}

// Takes the keys that to_json_value writes. The messages come back as a plain list, so a request
// written from a source does not compare equal to the one read back.
CompletionRequest read_completion_request(const nlohmann::json& tree) {
  namespace j = core::json;
  j::Value v = j::Value::from_tree(tree);
  CompletionRequest r;
  auto read_list = [](const j::Value& x) { return j::read_seq(x, [](const j::Value& e) { return j::read_tree(e); }); };
  j::StructOptions options;
  options.positional = true;
  j::read_struct(
      v, "CompletionRequest",
      {
          {"system_prompt", j::Required, [&](const j::Value& x) { r.system_prompt = j::read_string(x); }},
          {"messages", j::Required, [&](const j::Value& x) { r.messages = read_list(x); }},
          {"tools", j::Required, [&](const j::Value& x) { r.tools = read_list(x); }},
          {"extra_tool_schemas", j::Optional, [&](const j::Value& x) { r.extra_tool_schemas = read_list(x); }},
          {"model", j::Required, [&](const j::Value& x) { r.model = j::read_string(x); }},
          {"max_tokens", j::Optional, [&](const j::Value& x) { r.max_tokens = j::read_optional(x, j::read_u32); }},
          {"stream", j::Required, [&](const j::Value& x) { r.stream = j::read_bool(x); }},
          {"thinking", j::Optional, [&](const j::Value& x) { r.thinking = j::read_optional(x, j::read_string); }},
      },
      options);
  return r;
}

// The result may hold the same string twice, for example when the key is also sent as a header;
// blank entries are skipped. A base_url that does not parse adds nothing.
std::vector<std::string> RequestOptions::sensitive_values() const {
  std::vector<std::string> out;
  auto not_blank = [](std::string_view s) { return !core::text::trim(s).empty(); };
  if (not_blank(api_key)) out.push_back(api_key);
  if (account_id && not_blank(*account_id)) out.push_back(*account_id);
  if (auto url = detail::ParsedUrl::parse(base_url)) {
    if (auto user = url->user(); !user.empty()) out.push_back(std::move(user));
    if (auto password = url->password(); !password.empty()) out.push_back(std::move(password));
    for (auto& [name, value] : url->query_pairs()) {
      if (not_blank(value)) out.push_back(std::move(value));
    }
  }
  for (const auto& [name, value] : headers) {
    if (not_blank(value)) out.push_back(value);
  }
  return out;
}

CompleteResult Provider::complete(CompletionRequest request, RequestOptions options) const {
  auto [sender, receiver] = make_event_channel();
  // The receiver is drained only after stream() has returned without an error, so events sent
  // during the call wait in the channel until then.
  if (auto error = stream(std::move(request), std::move(options), std::move(sender))) return std::move(*error);
  return receiver.drain();
}

}  // namespace tamsu::provider
