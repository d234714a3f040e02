#pragma once
// The provider for Anthropic models over the Messages API, with an API key
// or the access token of a Claude subscription sign-in.

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/http/client.hpp"
#include "tamsu/provider/provider.hpp"

namespace tamsu::provider::anthropic {

// The first system block of a subscription request.
inline constexpr std::string_view kSubscriptionIdentity = "You are Claude Code, Anthropic's official CLI for Claude.";

class AnthropicProvider final : public Provider {
 public:
  AnthropicProvider();

  std::string_view name() const override { return "anthropic"; }
  StreamResult stream(CompletionRequest request, RequestOptions options, EventSender events) const override;

 private:
  core::http::HttpClient client_;
};

// {"type": "ephemeral"}
nlohmann::json anthropic_cache_control();
// {"cache_control": marker, "text": text, "type": "text"}
nlohmann::json system_text_block(std::string_view text);

// Provider-neutral (or chat-form) messages into Messages API messages.
std::vector<nlohmann::json> convert_messages_for_anthropic(const std::vector<nlohmann::json>& messages);
// Marks the last user message for the prompt cache.
void apply_cache_breakpoint(std::vector<nlohmann::json>& messages);

struct AnthropicTools {
  std::vector<nlohmann::json> tools;
  bool web_search = false;
};
// Function tools converted ("web_search" becomes the hosted tool, first),
// then the extra tool schemas unchanged.
AnthropicTools convert_tools_for_anthropic(const std::vector<nlohmann::json>& tools,
                                           const std::vector<nlohmann::json>& extra_tool_schemas);

// The whole request body for a request made with an API key or (`oauth`) a subscription token.
nlohmann::json build_anthropic_request_body(const CompletionRequest& request, bool oauth);

}  // namespace tamsu::provider::anthropic
