#pragma once
// Desktop reads over the global settings and the credential record a caller
// has already read, for a caller that builds several views in one step.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/provider/registry.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/desktop/models.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::runtime::session_bootstrap {
struct SessionRuntimeSetup;
}

namespace tamsu::runtime::desktop {

class DesktopRuntimeSession;

// The global settings and the credential record they name. Read again only
// when a file they were read from (or whose appearance would change what is
// read) changed or the environment did; the copy is shared otherwise.
struct GlobalReads {
  core::settings::Settings global;
  std::shared_ptr<const login::AuthStore> auth;
};
GlobalReads read_global_settings_and_auth();

// `use_sessions_db` on the database the global settings name.
void use_sessions_db(const core::settings::Settings& global,
                     const std::function<void(session::sqlite::Connection&)>& use);

// `desktop_thinking_levels_for_model_id` over the registry of `settings`.
std::vector<std::string> desktop_thinking_levels_for_model_id(const core::settings::Settings& settings,
                                                              const provider::ModelRegistry& registry,
                                                              const login::AuthStore& store, std::string_view provider,
                                                              std::string_view model_id);

// The session's agent profile (`DesktopRuntimeSession::agent_profile`).
DesktopChatAgentProfile build_agent_profile_from_setup(const session_bootstrap::SessionRuntimeSetup& setup,
                                                       const core::settings::Settings& global,
                                                       const login::AuthStore& store);
DesktopChatAgentProfile agent_profile_of(const DesktopRuntimeSession& session, const core::settings::Settings& global,
                                         const login::AuthStore& store);

}  // namespace tamsu::runtime::desktop
