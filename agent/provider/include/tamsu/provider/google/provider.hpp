#pragma once
// The provider for Google Gemini models over `streamGenerateContent` with
// server-sent events, the local web search replaced by the hosted one.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/http/client.hpp"
#include "tamsu/provider/provider.hpp"

namespace tamsu::provider::google {

class GoogleProvider final : public Provider {
 public:
  GoogleProvider();

  std::string_view name() const override { return "google"; }
  StreamResult stream(CompletionRequest request, RequestOptions options, EventSender events) const override;

 private:
  core::http::HttpClient client_;
};

// The tool-call ids handed out in one response: Gemini names no call ids, so
// they are derived from the function name and kept apart when one function is
// called more than once.
class GoogleCallIds {
 public:
  // "call_<name>" the first time, then "call_<name>_2", "call_<name>_3", ...
  std::string next(std::string_view function_name);

 private:
  std::set<std::string> used_;
  std::map<std::string, unsigned, std::less<>> counts_;
};

// The endpoint of a streamed request; the API key travels in a header, not here.
std::string google_stream_url(std::string_view base_url, std::string_view model);

std::vector<nlohmann::json> convert_messages_google(const std::vector<nlohmann::json>& messages);
nlohmann::json convert_tools_google_with_hosted_search(const std::vector<nlohmann::json>& tools);
nlohmann::json convert_schema_to_google(const nlohmann::json& schema);
nlohmann::json build_google_request_body(const CompletionRequest& request);

// Sends the events of one streamed chunk; the response's usage counts gather in `usage`.
void process_google_event(const nlohmann::json& chunk, const EventSender& events, GoogleCallIds& call_ids,
                          UsageTally& usage);

}  // namespace tamsu::provider::google
