#pragma once
// The ChatGPT subscription back end: the Responses wire format at the
// back end's own endpoint, with the account headers, the system prompt as
// `instructions` and usage marked as estimated.

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/provider/events.hpp"
#include "tamsu/provider/openai/provider.hpp"
#include "tamsu/provider/provider.hpp"

namespace tamsu::provider::openai::codex {

// Handles one parsed event of the back end's stream; true once `Stop` has been sent.
bool process_codex_sse(const nlohmann::json& event, const std::string& provider,
                       std::span<const std::string> sensitive_values, const EventSender& events,
                       std::set<std::string>& started_ids, std::set<std::string>& ended_ids);

// The message of a failure event, else `default_message`.
std::string codex_error_message(const nlohmann::json& event, std::string_view default_message);
std::optional<std::string> codex_error_code(const nlohmann::json& event);
// The usage counts of a completion event, marked as estimated.
events::Usage oauth_usage_info(const nlohmann::json& usage);

}  // namespace tamsu::provider::openai::codex

namespace tamsu::provider::openai::codex::request {

std::string resolve_codex_url(std::string_view base_url, const OpenAiEndpoints& endpoints = {});
nlohmann::json build_codex_request_body(const CompletionRequest& request);
nlohmann::json convert_tools_for_codex(const std::vector<nlohmann::json>& tools);
nlohmann::json convert_messages_for_codex(const std::vector<nlohmann::json>& messages);

}  // namespace tamsu::provider::openai::codex::request
