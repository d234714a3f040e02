#pragma once
// The known providers and one more, "acme": a made-up hosted provider with an
// API key in ACME_API_KEY, listed last in the terminal's sign-in menu, a row
// of its own on the desktop's providers page, an OpenAI-compatible model list
// at https://api.acme.example/v2, models named "acme…" in the desktop's
// composer, which picks "acme-large" first. While a MadeUpProvider lives
// every layer reads this table, so a test shows what adding a provider to the
// table alone brings about.

#include <optional>
#include <vector>

#include "tamsu/runtime/credentials/providers.hpp"

namespace tamsu::runtime::testing {

class MadeUpProvider {
 public:
  MadeUpProvider() : rows_(login::provider_table().begin(), login::provider_table().end()) {
    static constexpr login::EnvCredential kEnv[] = {
        {login::ProviderAuthMethod::ApiKey, {"ACME_API_KEY"}, false, "acme"}};
    static constexpr std::string_view kWords[] = {"acme"};
    static constexpr std::string_view kPicks[] = {"acme-large"};
    static constexpr login::LoginMenuMethod kMenu[] = {
        {"Acme API key", login::ProviderAuthMethod::ApiKey, "Use ACME_API_KEY or paste a key", "api_key:acme"}};
    rows_.push_back({.id = "acme",
                     .display_name = "Acme Models",
                     .api_key_env = "ACME_API_KEY",
                     .key_page = "https://acme.example/keys",
                     .api_key_variant = "acme",
                     .env_credentials = kEnv,
                     .menu_title = "Acme",
                     .menu_position = 99,
                     .menu_methods = kMenu,
                     .desktop_method_title = "Acme API key",
                     .model_list = login::ModelList::OpenAiCompatible,
                     .api_origin = "https://api.acme.example",
                     .models_path = "/v2",
                     .model_name_hints = kWords,
                     .model_hint_rank = 9,
                     .model_preferences = kPicks});
    override_.emplace(rows_);
  }

 private:
  std::vector<login::ProviderMeta> rows_;
  std::optional<login::ProviderTableOverride> override_;
};

}  // namespace tamsu::runtime::testing
