#pragma once
// The origin every cloud API request of the desktop back end starts from:
// VITE_TAMSU_CLOUD_API_BASE, else TAMSU_CLOUD_API_BASE, else the program's
// default (the built-in one unless the program named another at start).
// An override must be a bare origin; plain http is taken only for a loopback
// host, so the account's bearer token never crosses the network unencrypted.

#include <stdexcept>
#include <string>
#include <string_view>

namespace tamsu::desktop::cloud_account {

inline constexpr std::string_view kBuiltinCloudApiBase = "https://api.tamsu.app";

// An override that is not an acceptable origin; what() is the sentence shown.
class CloudApiBaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The origin ("scheme://host[:port]", no trailing slash) read from the
// environment on every call. Throws CloudApiBaseError.
std::string cloud_api_base_url_from_env();

// The origin used when the environment names none, for the whole process: a
// program whose pages were built for another cloud than the shipped one (the
// end-to-end program's) sets it once at start, before any request.
void set_process_default_cloud_api_base(std::string origin);

// The same checks for one value as the environment gave it.
std::string cloud_api_origin_from(std::string_view value);

}  // namespace tamsu::desktop::cloud_account
