#pragma once
// The per-provider entries of the desktop sign-in view, one per row of the
// runtime's provider table in its order, and what each entry shows (status,
// hint, options, whether it is set up, its server and preferred model).
// Entries are read-only summaries built from the credential file, the
// environment and the settings.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/desktop/auth/options.hpp"
#include "tamsu/runtime/credentials/providers.hpp"

namespace tamsu::desktop::auth {

struct DesktopAuthProvider {
  std::string id;
  std::string label;
  std::string status_summary;
  std::string login_hint;
  std::string env_var;
  std::string help_url;
  bool supports_oauth = false;
  bool supports_api_key = false;
  bool configured = false;
  std::optional<std::string> authority;
  std::optional<std::string> base_url;
  std::optional<std::string> preferred_model;
  std::vector<DesktopAuthOption> options;
  // What the providers page draws from the table: a local server or hosted,
  // and the method of the provider's own row (its detail with the server's
  // address in it); no title: the page builds the row itself or shows none.
  bool local = false;
  std::optional<std::string> method_title;
  std::optional<std::string> method_detail;
  // What the composer reads of the provider's models (the table's words and
  // their rank, and the models its default is picked from).
  std::vector<std::string> model_name_hints;
  int model_hint_rank = 0;
  std::vector<std::string> model_preferences;
  bool operator==(const DesktopAuthProvider&) const = default;
};

// The nineteen members in order ("id" … "options", then "local",
// "methodTitle", "methodDetail", "modelNameHints", "modelHintRank",
// "modelPreferences"), an absent value as null.
nlohmann::ordered_json to_json(const DesktopAuthProvider& provider);

struct BuiltAuthProvider {
  DesktopAuthProvider provider;
  bool configured = false;  // the entry's own "configured", for the view's "hasAnyAuth"
};

// Never fails; reads the credential file and the environment, changes nothing.
BuiltAuthProvider build_auth_provider(const core::settings::Settings& settings,
                                      const runtime::login::ProviderMeta& row);

}  // namespace tamsu::desktop::auth
