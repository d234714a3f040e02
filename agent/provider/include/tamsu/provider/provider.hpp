#pragma once
// The one interface through which every model provider client is reached:
// a provider-neutral request, per-call options, and a stream of events sent
// over an unbounded channel while the response arrives.
//
// The operations block the calling thread (run them on a worker, never on an
// event-loop thread); the cancellation token in the options stops them
// promptly. A provider object holds only its HTTP client and serves any
// number of concurrent requests.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/cancel.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/provider/events.hpp"

namespace tamsu::provider {

// Hands each message of a request to `put`, in order, as its own value; it may
// be called again and hands the same messages each time.
using MessageSource = std::function<void(const std::function<void(nlohmann::json)>& put)>;

// What a turn sends. `messages` and `tools` are JSON values in the
// provider-neutral shapes; their element type is complete where json.hpp is
// included.
struct CompletionRequest {
  CompletionRequest();
  CompletionRequest(const CompletionRequest&);
  CompletionRequest(CompletionRequest&&) noexcept;
  CompletionRequest& operator=(const CompletionRequest&);
  CompletionRequest& operator=(CompletionRequest&&) noexcept;
  ~CompletionRequest();

  std::string system_prompt;
  std::vector<nlohmann::json> messages;
  // When set, the messages are made by it (and `messages` is empty), each as the
  // body is written, so a long conversation need not exist whole in this form.
  // Only a provider whose takes_message_source() is true is given one.
  MessageSource message_source;
  // Chat-completions function tools ({"type":"function","function":{name, description, parameters}}).
  std::vector<nlohmann::json> tools;
  // Further tools already in the target provider's own form, appended unchanged.
  std::vector<nlohmann::json> extra_tool_schemas;
  std::string model;
  std::optional<std::uint32_t> max_tokens;
  bool stream = true;
  // The text form of a thinking level, e.g. "high".
  std::optional<std::string> thinking;

  // Two message sources count as equal: what they hand over is not compared.
  bool operator==(const CompletionRequest&) const;
};

// The request's messages as a list: its source's, when it has one.
std::vector<nlohmann::json> request_messages(const CompletionRequest& request);
// The same, the request left holding the list in place of its source.
void take_source_messages(CompletionRequest& request);

// The JSON form plugins see (keys sorted): max_tokens written as null when
// absent, extra_tool_schemas and thinking only when present.
nlohmann::json to_json_value(const CompletionRequest& request);
// Reads an object (unknown keys ignored) or the eight values as an array in
// field order. Throws core::json::ReadError.
CompletionRequest read_completion_request(const nlohmann::json& value);

namespace retry_events {
// Attempt `attempt` (from 1) failed with `message`; the loop waits `delay_ms`.
struct Retrying {
  std::string message;
  std::uint64_t delay_ms = 0;
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  bool operator==(const Retrying&) const = default;
};
// The loop ended after attempt `attempt`; `message` holds the reason of a failure.
struct Finished {
  std::optional<std::string> message;
  std::uint32_t attempt = 0;
  bool succeeded = false;
  bool operator==(const Finished&) const = default;
};
}  // namespace retry_events

using ProviderRetryEvent = std::variant<retry_events::Retrying, retry_events::Finished>;
// Called inline on the request's thread; must be thread-safe and must not block.
using RetryCallback = std::function<void(ProviderRetryEvent)>;

struct RequestOptions {
  std::string provider;  // provider id, the label of error reports
  std::string api_key;   // API key or OAuth access token; may be empty for local servers
  std::string base_url;
  std::optional<std::string> account_id;
  std::map<std::string, std::string> headers;
  core::CancellationToken cancel;
  RetryCallback on_retry;  // empty: no callback
  std::uint64_t base_delay_ms = 2000;
  std::uint64_t max_delay_ms = 60000;  // 0: no limit
  std::uint32_t max_attempts = 1;
  bool oauth = false;

  // Texts to redact from every error text of this request.
  std::vector<std::string> sensitive_values() const;
};

// Nothing on success; otherwise why the request failed before a response stream existed.
using StreamResult = std::optional<core::TamsuError>;
using CompleteResult = std::variant<std::vector<StreamEvent>, core::TamsuError>;

class Provider {
 public:
  virtual ~Provider() = default;

  // "openai", "anthropic" or "google".
  virtual std::string_view name() const = 0;
  // Runs `stream` and returns every event it sent, in order, unfolded.
  virtual CompleteResult complete(CompletionRequest request, RequestOptions options) const;
  // Whether `stream` takes a request whose messages come from a source.
  virtual bool takes_message_source() const { return false; }
  // Sends events while the response is read and returns when it is over.
  virtual StreamResult stream(CompletionRequest request, RequestOptions options, EventSender events) const = 0;
};

using ProviderHandle = std::shared_ptr<const Provider>;

}  // namespace tamsu::provider
