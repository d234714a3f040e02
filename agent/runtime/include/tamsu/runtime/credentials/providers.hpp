#pragma once
// The providers the agent can sign in to, and the small facts about them that
// credentials, model choice and both front ends share. Ids are compared byte
// for byte; "openai-codex" (the ChatGPT subscription) shares credentials and
// models with "openai" wherever they are looked up.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tamsu/runtime/credentials/auth_method.hpp"

namespace tamsu::runtime::login {

// One credential a provider takes from the environment.
struct EnvCredential {
  ProviderAuthMethod method;
  std::array<std::string_view, 2> variables;  // the first one set wins; an empty name: none
  bool blank_is_unset = false;                // else only an empty value is unset
  std::string_view result_provider = {};      // the resolved credential's provider key
};

// A row of the terminal's sign-in method menu: the method's saved or
// environment credentials describe it, `detail` when it has none.
struct LoginMenuMethod {
  std::string_view label;
  ProviderAuthMethod method;
  std::string_view detail;
  std::string_view value;
};

// How the terminal's `login` subcommand signs in to a provider.
enum class SignInKind { ApiKey, BrowserOAuth, DeviceOAuth };

// How a provider's live model list is read: none (only a base URL the
// settings give, as an OpenAI-compatible list), GET {origin}{models_path}/models
// with an API key, Anthropic's or Google's own list, Copilot's cached one, or
// a local server's /models at its address.
enum class ModelList { None, OpenAiCompatible, Anthropic, Google, CopilotCache, LocalServer };

// Everything the layers know about one provider, written once: credentials
// and model choice read it, the terminal's sign-in menus and the desktop's
// sign-in view are built from it.
struct ProviderMeta {
  std::string_view id = {};
  std::string_view display_name = {};
  std::string_view api_key_env = {};  // empty: none
  std::string_view key_page = {};     // where a key (or the subscription) is obtained
  std::optional<std::string_view> api_key_variant = {};
  std::optional<std::string_view> local_base_url = {};  // a local server's default address; none: hosted
  std::span<const EnvCredential> env_credentials = {};  // in the order the environment offers them
  // The sign-in hint where the generic key-page one does not fit; a local
  // server's names its address at "{base_url}".
  std::string_view login_hint = {};
  SignInKind sign_in = SignInKind::ApiKey;
  bool desktop_oauth = false;  // the desktop's sign-in view offers an OAuth sign-in
  // The terminal's /login menu: the provider's short name, its place (from
  // 1; 0: not listed) and its method rows.
  std::string_view menu_title = {};
  int menu_position = 0;
  std::span<const LoginMenuMethod> menu_methods = {};
  // The desktop's providers page: the title and detail of the one method of
  // the provider's own row (a local server's detail names its address at
  // "{base_url}"; none: the page's detail for a key). No title: the page
  // gives the provider no row of its own (Claude's and OpenAI's it builds).
  std::string_view desktop_method_title = {};
  std::string_view desktop_method_detail = {};
  // The live model list, and the API origin (and path below it) it is read from.
  ModelList model_list = ModelList::None;
  std::string_view api_origin = {};
  std::string_view models_path = {};
  // The desktop composer's model choice: words in a model's name that make
  // it this provider's, tried in `model_hint_rank` order among the providers
  // (from 1; 0: none), and the models its default is picked from, in order.
  std::span<const std::string_view> model_name_hints = {};
  int model_hint_rank = 0;
  std::span<const std::string_view> model_preferences = {};
};

inline constexpr std::string_view kLmStudioBaseUrl = "http://localhost:1234/v1";
inline constexpr std::string_view kOllamaBaseUrl = "http://localhost:11434/v1";

// The known providers in listing order: anthropic, openai-codex,
// github-copilot, openai, lm-studio, ollama, google, groq, xai, openrouter.
std::span<const ProviderMeta> provider_table();
// The table's row of an id, compared byte for byte; not normalised.
const ProviderMeta* find_provider(std::string_view provider);

// Puts another table in place of the known one while it lives, so a test can
// show that a provider added to the table reaches every layer. Not for use
// while other threads read the table.
class ProviderTableOverride {
 public:
  explicit ProviderTableOverride(std::span<const ProviderMeta> table);
  ~ProviderTableOverride();
  ProviderTableOverride(const ProviderTableOverride&) = delete;
  ProviderTableOverride& operator=(const ProviderTableOverride&) = delete;

 private:
  std::span<const ProviderMeta> previous_;
};

struct ProviderKeyInfo {
  std::string_view api_key_env;
  std::string_view key_page;
};
// Not normalised; ("API_KEY", "") for an unknown id.
ProviderKeyInfo provider_meta(std::string_view provider);
// The table's display name, else the id itself.
std::string provider_display_name(std::string_view provider);
// One sentence of sign-in advice; the Copilot hint names the stored GitHub target.
std::string provider_login_hint(std::string_view provider);
// `text` with its "{base_url}" mark (the first) replaced by `base_url`.
std::string with_base_url(std::string_view text, std::string_view base_url);

// "openai-codex" becomes "openai"; every other text is returned unchanged.
std::string normalize_provider_for_model_selection(std::string_view provider);
bool provider_names_match(std::string_view a, std::string_view b);
// The provider under which this provider's API key is stored; none for
// "github-copilot" and unknown ids.
std::optional<std::string> provider_api_key_variant(std::string_view provider);
bool is_local_openai_provider(std::string_view provider);
// LM Studio's and Ollama's local server where the settings name none: their
// default address, or the one this process was moved to at start-up.
std::optional<std::string> local_openai_provider_base_url(std::string_view provider);
// Moves a local server's default address for this process (the end-to-end
// program's test runs its own server on a port it was given); call it before
// any other thread starts. Ignored for a provider that is not local.
void set_local_openai_provider_base_url(std::string_view provider, std::string base_url);
// http(s) URL whose host is localhost, 127.x.y.z or ::1.
bool is_loopback_base_url(std::string_view url);
// With a base URL, whether it is a loopback URL; without, whether the provider is a local server.
bool provider_allows_no_auth(std::string_view provider, std::optional<std::string_view> base_url);

}  // namespace tamsu::runtime::login
