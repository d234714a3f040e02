#pragma once
// The reply of the GitHub device-code request of the Copilot device sign-in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamsu::cli::oauth {

struct DeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::int64_t expires_in = 0;           // seconds
  std::optional<std::uint64_t> interval;  // seconds; absent or null: none
  bool operator==(const DeviceCodeResponse&) const = default;
};

// An object, or an array of all five values; throws core::json::ReadError.
DeviceCodeResponse parse_device_code_response(std::string_view body);

}  // namespace tamsu::cli::oauth
