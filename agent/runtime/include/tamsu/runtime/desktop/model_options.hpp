#pragma once
// The desktop's model choice: resolving a typed or stored model text, the
// picker's options and thinking levels, candidates a local server reports,
// the credential choice that follows a picked model, and the process-wide
// cache of the option list.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/clock.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/provider/registry.hpp"
#include "tamsu/runtime/credentials/auth_method.hpp"
#include "tamsu/runtime/credentials/resolve.hpp"
#include "tamsu/runtime/desktop/models.hpp"

namespace tamsu::runtime::desktop {

DesktopChatModelOption desktop_model_option_from_model(const provider::Model& model,
                                                       std::optional<login::ProviderAuthMethod> method);

// "provider/model" or a bare id or name, with an optional provider hint.
// Fails (DesktopRuntimeError) with "Model cannot be empty", "Model is not
// available for the active {provider} auth method: {id}" or "Unknown model: {text}".
provider::Model resolve_model_candidate(const core::settings::Settings& settings, std::string_view text,
                                        std::optional<std::string_view> provider_hint);

// A record for a model a configured provider (or local server) reports.
std::optional<provider::Model> synthesize_live_model_candidate(const provider::ModelRegistry& registry,
                                                               const core::settings::Settings& settings,
                                                               std::string_view provider, std::string_view model_id);

std::vector<std::string> desktop_thinking_levels_for_model_id(const core::settings::Settings& settings,
                                                              std::string_view provider, std::string_view model_id);

// The requested credential choice, resolved for its provider, when that
// provider is the model's (for model selection; "openai-codex" is "openai").
std::optional<login::ResolvedProviderAuth> resolve_auth_choice_override_for_model(std::string_view model_provider,
                                                                                  std::string_view requested_provider,
                                                                                  std::string_view requested_choice);

using ModelOptionList = std::vector<DesktopChatModelOption>;
// By provider: why its model list could not be read, as the user is told.
using ModelListFailures = std::map<std::string, std::string>;

// Option lists by key, each reused while at most `max_age` old. The lock is
// held only for the map operation; lists are built by the caller, outside it.
class DesktopModelOptionsCache {
 public:
  explicit DesktopModelOptionsCache(const core::Clock& clock = core::system_clock(),
                                    std::chrono::steady_clock::duration max_age = std::chrono::seconds(300))
      : clock_(clock), max_age_(max_age) {}

  std::shared_ptr<const ModelOptionList> find(std::string_view key) const;
  // The failures of the provider lists that the list under `key` was built without (none once it is too old).
  ModelListFailures failures(std::string_view key) const;
  // An empty list is not stored; a list under the same key is replaced.
  void store(std::string key, ModelOptionList options, ModelListFailures failures = {});
  void clear();

 private:
  struct Entry {
    core::Clock::Instant stored_at;
    std::shared_ptr<const ModelOptionList> options;
    ModelListFailures failures;
  };
  const core::Clock& clock_;
  std::chrono::steady_clock::duration max_age_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// DESKTOP_MODEL_OPTIONS_CACHE: the process's cache, made on first use.
DesktopModelOptionsCache& desktop_model_options_cache();
// After a sign-in, a sign-out or a changed credential or local-server port.
void clear_desktop_model_options_cache();
// The folder, the default model, each signed-in provider's active credential,
// the custom models and the provider overrides: what the option list depends on.
std::string desktop_model_options_cache_key(const std::filesystem::path& cwd, const core::settings::Settings& settings);
// The same over a credential record already loaded.
std::string desktop_model_options_cache_key(const std::filesystem::path& cwd, const core::settings::Settings& settings,
                                            const login::AuthStore& store);

}  // namespace tamsu::runtime::desktop
