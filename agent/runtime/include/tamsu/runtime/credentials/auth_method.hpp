#pragma once
// How a provider is authenticated, and where a credential comes from.

#include <optional>
#include <string_view>

namespace tamsu::runtime::login {

enum class ProviderAuthMethod { OAuth, ApiKey };

// "o_auth" / "api_key", the JSON names in the credential file.
std::string_view auth_method_json_name(ProviderAuthMethod method);
// "OAuth" / "API key", as shown to users.
std::string_view auth_method_label(ProviderAuthMethod method);
std::optional<ProviderAuthMethod> auth_method_from_json_name(std::string_view name);

enum class AuthSource { AuthFile, Environment };

}  // namespace tamsu::runtime::login
