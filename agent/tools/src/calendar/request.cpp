/*
 * Converts between JSON and ReadCalendarRequest. Reading rejects unknown keys first and then fills
 * the fields through read_struct; the overload for a parsed tree converts it and uses the same
 * path. Range rules such as the highest offset are not applied here but by the tool.
 */
#include "tamsu/tools/calendar/request.hpp"

#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"

namespace tamsu::tools::calendar {

namespace json = core::json;

ReadCalendarRequest read_calendar_request(const json::Value& value) {
  static constexpr std::string_view kKeys[] = {"offset", "startAt", "endAt", "shareInConversation"};
  // Only an object has keys to check. Other shapes go straight to read_struct, which has
  // positional input switched on.
  if (value.is_object()) {
    for (const auto& member : value.members()) {
      bool known = false;
      for (auto key : kKeys) known = known || member.key == key;
      if (!known) {
        // Carries the position of the offending key, so the error points at the key itself and not
        // at its value.
        throw json::ReadError(
            json::ReadError::Kind::UnknownField,
            "unknown field `" + member.key + "`, expected one of `offset`, `startAt`, `endAt`, `shareInConversation`",
            member.key_position);
      }
    }
  }
  ReadCalendarRequest r;
  auto optional_string = [](const json::Value& v) { return json::read_optional(v, json::read_string); };
  // The handlers write straight into r, so a field whose handler does not run keeps the default of
  // ReadCalendarRequest.
  json::read_struct(value, "ReadCalendarRequest",
                    {
                        {"offset", json::Optional, [&](const json::Value& v) { r.offset = json::read_u64(v); }},
                        {"startAt", json::Optional, [&](const json::Value& v) { r.start_at = optional_string(v); }},
                        {"endAt", json::Optional, [&](const json::Value& v) { r.end_at = optional_string(v); }},
                        {"shareInConversation", json::Defaulted,
                         [&](const json::Value& v) { r.share_in_conversation = json::read_bool(v); }},
                    },
                    {.positional = true});
  return r;
}

ReadCalendarRequest read_calendar_request(const nlohmann::json& tree) {
  return read_calendar_request(json::Value::from_tree(tree));
}

// Writes the same four keys that the reader accepts, with null for a window bound that is not set.
nlohmann::json to_json_value(const ReadCalendarRequest& r) {
  return {{"offset", r.offset},
          {"startAt", r.start_at ? nlohmann::json(*r.start_at) : nlohmann::json(nullptr)},
          {"endAt", r.end_at ? nlohmann::json(*r.end_at) : nlohmann::json(nullptr)},
          {"shareInConversation", r.share_in_conversation}};
}

}  // namespace tamsu::tools::calendar
