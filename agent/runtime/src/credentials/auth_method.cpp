/*
 * Converts the two sign-in methods to their stored names and to display labels, and reads a stored
 * name back; an unrecognised name gives no value rather than a default.
 */
#include "tamsu/runtime/credentials/auth_method.hpp"

namespace tamsu::runtime::login {

std::string_view auth_method_json_name(ProviderAuthMethod method) {
  return method == ProviderAuthMethod::OAuth ? "o_auth" : "api_key";
}

std::string_view auth_method_label(ProviderAuthMethod method) {
  return method == ProviderAuthMethod::OAuth ? "OAuth" : "API key";
}

std::optional<ProviderAuthMethod> auth_method_from_json_name(std::string_view name) {
  if (name == "o_auth") return ProviderAuthMethod::OAuth;
  if (name == "api_key") return ProviderAuthMethod::ApiKey;
  return std::nullopt;
}

}  // namespace tamsu::runtime::login
