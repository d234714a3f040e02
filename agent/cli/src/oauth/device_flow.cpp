/*
 * Parses the JSON body of a device-code reply into a DeviceCodeResponse, with four required fields
 * and an interval that may be absent.
 */
#include "tamsu/cli/oauth/device_flow.hpp"

#include "tamsu/core/json/reader.hpp"

namespace tamsu::cli::oauth {

DeviceCodeResponse parse_device_code_response(std::string_view body) {
  namespace json = core::json;
  using json::Value;
  Value v = json::parse(body);
  DeviceCodeResponse out;
  // The readers write straight into the local out, which they capture by reference. If one throws,
  // the function never returns, so the caller doesn't see a half-filled response.
  json::read_struct(
      v, "DeviceCodeResponse",
      {
          {"device_code", json::Required, [&](const Value& x) { out.device_code = json::read_string(x); }},
          {"user_code", json::Required, [&](const Value& x) { out.user_code = json::read_string(x); }},
          {"verification_uri", json::Required, [&](const Value& x) { out.verification_uri = json::read_string(x); }},
          {"expires_in", json::Required, [&](const Value& x) { out.expires_in = json::read_i64(x); }},
          {"interval", json::Optional, [&](const Value& x) { out.interval = json::read_optional(x, json::read_u64); }},
      },
      {.positional = true});
  return out;
}

}  // namespace tamsu::cli::oauth
