#pragma once
// Reading a Responses-format event stream; shared by the public Responses
// path and the subscription back end, which differ in a few event rules.

#include <set>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/http/client.hpp"
#include "tamsu/provider/events.hpp"
#include "tamsu/provider/provider.hpp"

namespace tamsu::provider::openai::detail {

enum class ResponsesDialect { PublicApi, Codex };

bool process_responses_event(const nlohmann::json& event, ResponsesDialect dialect, const std::string& provider,
                             std::span<const std::string> sensitive_values, const EventSender& events,
                             std::set<std::string>& started_ids, std::set<std::string>& ended_ids);

// Reads the body until Stop; every way of ending sends exactly one Stop.
void read_responses_stream(core::http::HttpResponse& response, ResponsesDialect dialect, const std::string& url,
                           const RequestOptions& options, std::span<const std::string> sensitive_values,
                           const EventSender& events);

// The Responses input items of the kept messages; `codex` selects the back
// end's rules for user, developer and system messages.
nlohmann::json responses_input_items(const std::vector<nlohmann::json>& messages, bool codex);

}  // namespace tamsu::provider::openai::detail
