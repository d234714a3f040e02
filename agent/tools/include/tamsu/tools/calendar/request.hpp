#pragma once
// The request of the calendar callback: one page of saved events, optionally
// within a time window.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tamsu::core::json {
class Value;
}

namespace tamsu::tools::calendar {

struct ReadCalendarRequest {
  std::uint64_t offset = 0;
  std::optional<std::string> start_at;
  std::optional<std::string> end_at;
  bool share_in_conversation = false;

  bool operator==(const ReadCalendarRequest&) const = default;
};

// Exactly the keys "offset", "startAt", "endAt", "shareInConversation" (any
// other key fails), or an array of three or four values in that order.
// Throws json::ReadError.
ReadCalendarRequest read_calendar_request(const core::json::Value& value);
ReadCalendarRequest read_calendar_request(const nlohmann::json& tree);

// The four keys, absent window ends as null.
nlohmann::json to_json_value(const ReadCalendarRequest& request);

}  // namespace tamsu::tools::calendar
