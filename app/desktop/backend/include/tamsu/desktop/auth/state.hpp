#pragma once
// The desktop sign-in state and the commands that change stored credentials
// or selections. Each command checks the credential file first, goes through
// the credential services, empties the model options cache on success and
// answers with the whole new state. They block (files, locks): callers run
// them on the blocking pool.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/desktop/auth/providers.hpp"

namespace tamsu::desktop::auth {

struct DesktopAuthState {
  std::string auth_path;
  bool has_any_auth = false;
  std::vector<DesktopAuthProvider> providers;
  bool operator==(const DesktopAuthState&) const = default;
};

// {"authPath", "hasAnyAuth", "providers"} in this order.
nlohmann::ordered_json to_json(const DesktopAuthState& state);

// Throws AuthError "Unable to read saved authentication from {path}: {error}"
// for a credential file that exists but does not read.
void ensure_auth_store_readable();

// Every row of the provider table over the global settings. "hasAnyAuth"
// also holds for a provider the settings add with a model for it, when it can
// run (reachable without a credential, or its key variable set).
DesktopAuthState build_auth_state();

DesktopAuthState desktop_logout(std::string_view provider);
DesktopAuthState desktop_save_api_key(std::string_view provider, std::string_view key);
DesktopAuthState desktop_remove_auth_profile(std::string_view provider, std::string_view profile_id);
DesktopAuthState desktop_set_active_auth_profile(std::string_view provider, std::string_view profile_id);
DesktopAuthState desktop_set_active_auth_choice(std::string_view provider, std::string_view choice);

}  // namespace tamsu::desktop::auth
