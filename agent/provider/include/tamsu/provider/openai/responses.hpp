#pragma once
// The OpenAI Responses API path of the OpenAI-family provider, and the
// conversions and event rules the subscription back end shares with it.

#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/types/usage.hpp"
#include "tamsu/provider/openai/provider.hpp"
#include "tamsu/provider/provider.hpp"

namespace tamsu::provider::openai::responses {

// Models starting "gpt-5" (or exactly "gpt-6-astra") on the OpenAI API origin.
bool should_use_responses_api(const CompletionRequest& request, const RequestOptions& options,
                              const OpenAiEndpoints& endpoints = {});

nlohmann::json build_responses_request_body(const CompletionRequest& request, std::vector<nlohmann::json> messages);

// Chat-completions function tools into Responses tools; "web_search" becomes
// the hosted search tool, put first.
nlohmann::json convert_tools_for_responses(const std::vector<nlohmann::json>& tools);

// Orphaned tool results dropped, each message into its input items.
nlohmann::json convert_messages_for_responses(const std::vector<nlohmann::json>& messages);

// The tool results that answer a call of the nearest preceding assistant
// message, each call once; the first pass of both conversions.
std::vector<const nlohmann::json*> drop_orphaned_tool_results(const std::vector<nlohmann::json>& messages);

// Handles one parsed event; true once `Stop` has been sent.
bool process_responses_sse(const nlohmann::json& event, const std::string& provider,
                           std::span<const std::string> sensitive_values, const EventSender& events,
                           std::set<std::string>& started_ids, std::set<std::string>& ended_ids);

}  // namespace tamsu::provider::openai::responses
