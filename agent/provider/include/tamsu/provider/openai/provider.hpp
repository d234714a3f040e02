#pragma once
// The provider for every model that is neither Anthropic nor Google. One
// object speaks three protocols and picks one per request: the ChatGPT
// subscription back end for an OAuth credential with an account id, the
// Responses API for the newest models on the OpenAI API itself, and chat
// completions for everything else (OpenAI, Groq, OpenRouter, xAI, Copilot,
// LM Studio, Ollama and any other compatible server).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/http/client.hpp"
#include "tamsu/provider/provider.hpp"

namespace tamsu::provider::openai {

// The origins and host names the client compares base URLs against.
inline constexpr std::string_view kOpenAiApiHost = "api.openai.com";
inline constexpr std::string_view kOpenAiApiOrigin = "https://api.openai.com";
inline constexpr std::string_view kGroqApiDomain = "api.groq.com";
inline constexpr std::string_view kGithubCopilotApiDomain = "githubcopilot.com";
inline constexpr std::string_view kChatGptBackendOrigin = "https://chatgpt.com";

// The same values as one record, so a provider can be pointed elsewhere
// (tests aim it at a loopback server).
struct OpenAiEndpoints {
  std::string openai_api_origin{kOpenAiApiOrigin};
  std::string openai_api_host{kOpenAiApiHost};
  std::string groq_api_domain{kGroqApiDomain};
  std::string github_copilot_api_domain{kGithubCopilotApiDomain};
  std::string chatgpt_backend_origin{kChatGptBackendOrigin};
};

// Largest number of tool calls one chat-completions response may announce;
// the pending list is indexed by a number the server chooses.
inline constexpr std::size_t kMaxPendingToolCalls = 1024;

struct PendingToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  bool operator==(const PendingToolCall&) const = default;
};

class OpenAiProvider final : public Provider {
 public:
  OpenAiProvider();
  explicit OpenAiProvider(OpenAiEndpoints endpoints);

  std::string_view name() const override { return "openai"; }
  bool takes_message_source() const override { return true; }
  StreamResult stream(CompletionRequest request, RequestOptions options, EventSender events) const override;

  // The Responses API exchange; `messages` is the chat-form list.
  StreamResult stream_responses_api(const CompletionRequest& request, const RequestOptions& options,
                                    std::vector<nlohmann::json> messages, const EventSender& events) const;
  // The ChatGPT subscription back end exchange.
  StreamResult stream_codex_oauth(const CompletionRequest& request, const RequestOptions& options,
                                  const std::string& account_id, const EventSender& events) const;

  const OpenAiEndpoints& endpoints() const { return endpoints_; }

 private:
  // The request's block-form messages (a list or a source) written into the body one by one.
  StreamResult stream_chat_completions(CompletionRequest request, const RequestOptions& options,
                                       const EventSender& events) const;

  core::http::HttpClient client_;
  OpenAiEndpoints endpoints_;
};

// Adds "Authorization: Bearer <trimmed credential>"; nothing for a blank one.
void apply_bearer_auth(core::http::HttpHeaders& headers, std::string_view credential);

// Whether the trimmed base URL is the OpenAI API origin, with or without "/v1".
bool is_openai_api_origin(std::string_view base_url, const OpenAiEndpoints& endpoints = {});

// The chat-completions body for the chat-form message list.
nlohmann::json build_chat_completions_body(const CompletionRequest& request, std::vector<nlohmann::json> messages,
                                           std::string_view base_url, const OpenAiEndpoints& endpoints = {});
// Its compact text, the messages written one at a time and each released once
// written, so a long conversation is never held as a tree and as text at once.
std::string chat_completions_body_text(const CompletionRequest& request, std::vector<nlohmann::json> messages,
                                       std::string_view base_url, const OpenAiEndpoints& endpoints = {});
// The same from the block-form list (images after the tool results): the
// request's system prompt first, then each message converted to its chat
// form as it is written.
std::string chat_completions_body_from_blocks(const CompletionRequest& request, std::vector<nlohmann::json> messages,
                                              std::string_view base_url, const OpenAiEndpoints& endpoints = {});
// The same of the block-form messages `blocks` hands over, each made, written and released before the next.
std::string chat_completions_body_from_blocks(const CompletionRequest& request, const MessageSource& blocks,
                                              std::string_view base_url, const OpenAiEndpoints& endpoints = {});

// Whether the request goes to GitHub Copilot (organization header or base URL).
bool is_github_copilot(const RequestOptions& options, const OpenAiEndpoints& endpoints = {});

// Attaches the GitHub Copilot hint that fits an HTTP status error.
ProviderError add_github_copilot_hint(ProviderError error, std::string_view model_id);

}  // namespace tamsu::provider::openai

namespace tamsu::provider::openai::sse {

// Sends the events of one chat-completions chunk; tool calls gather in
// `pending`, the response's usage counts in `usage`.
void process_openai_sse(const nlohmann::json& chunk, const EventSender& events, std::vector<PendingToolCall>& pending,
                        UsageTally& usage);
// Whether a choice of the chunk names its finish reason (the answer's end mark).
bool carries_finish_reason(const nlohmann::json& chunk);
// The failure message a value carries: its `message`, else `error.message`.
std::optional<std::string> openai_sse_error_message(const nlohmann::json& value);

}  // namespace tamsu::provider::openai::sse
