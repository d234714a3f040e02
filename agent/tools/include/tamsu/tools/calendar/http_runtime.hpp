#pragma once
// The calendar callback that reads the saved calendar from the cloud API:
// POST "{origin}/v1/cloud/calendar/read" with the account's bearer token.
// The token is only sent over https (plain http only to a loopback origin)
// and no redirect is followed, so it never travels anywhere else.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "tamsu/tools/types/session_observation.hpp"

namespace tamsu::tools::calendar {

struct SharedConversation {
  std::string session_id;
  std::string request_message_id;
};

inline constexpr std::string_view kCalendarReadPath = "/v1/cloud/calendar/read";
// The longest one read may take, from the call to the whole answer.
inline constexpr std::chrono::milliseconds kCalendarReadTimeLimit{20'000};

// Building it does no I/O; the callback may be called any number of times,
// also concurrently, each call with its own client.
HostCallback<ReadCalendarRequest, nlohmann::json> http_runtime(
    std::string origin, std::string bearer_token, std::optional<SharedConversation> shared_conversation,
    std::chrono::milliseconds time_limit = kCalendarReadTimeLimit);

}  // namespace tamsu::tools::calendar
