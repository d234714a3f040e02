/*
 * Keeps one constant row per model provider and answers questions from it: names, key variables,
 * menu entries, login hints and local server addresses. Row lookups go through find_provider,
 * which scans the table that g_table points at, so a ProviderTableOverride changes their answers
 * for the whole process. Questions about local servers first fold "openai-codex" into "openai",
 * and a server address set at run time wins over the one in the row. The environment rules in the
 * rows are plain data here; resolve_env_provider_auth walks them to find a credential.
 */
#include "tamsu/runtime/credentials/providers.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "credential_text.hpp"
#include "tamsu/core/http/url.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/provider/registry.hpp"
#include "tamsu/runtime/credentials/copilot_profile.hpp"
#include "tamsu/runtime/credentials/endpoints.hpp"

namespace tamsu::runtime::login {

namespace {

using enum ProviderAuthMethod;

// Where a local server's hint names its address.
constexpr std::string_view kBaseUrlMark = "{base_url}";

// Each method has its own result name: a token from the first row is reported as
// "anthropic-oauth", a key from the second as "anthropic". The flag is true in both, so a variable
// that holds only whitespace counts as unset.
constexpr EnvCredential kAnthropicEnv[] = {
    {OAuth, {"ANTHROPIC_OAUTH_TOKEN"}, true, "anthropic-oauth"},
    {ApiKey, {"ANTHROPIC_API_KEY"}, true, "anthropic"},
};
// Variables are tried from left to right, so GH_COPILOT_TOKEN wins when both are set.
constexpr EnvCredential kCopilotEnv[] = {{OAuth, {"GH_COPILOT_TOKEN", "GITHUB_COPILOT_TOKEN"}, true, "github-copilot"}};
// With the flag false, only an empty value counts as unset; a value of spaces is still taken as
// the key. The key-only rows below follow the same rule.
constexpr EnvCredential kOpenAiEnv[] = {{ApiKey, {"OPENAI_API_KEY"}, false, "openai"}};
constexpr EnvCredential kLmStudioEnv[] = {{ApiKey, {"LM_STUDIO_API_KEY"}, false, "lm-studio"}};
constexpr EnvCredential kOllamaEnv[] = {{ApiKey, {"OLLAMA_API_KEY"}, false, "ollama"}};
// GOOGLE_API_KEY is read first and GEMINI_API_KEY only when that one is missing or empty.
constexpr EnvCredential kGoogleEnv[] = {{ApiKey, {"GOOGLE_API_KEY", "GEMINI_API_KEY"}, false, "google"}};
constexpr EnvCredential kGroqEnv[] = {{ApiKey, {"GROQ_API_KEY"}, false, "groq"}};
constexpr EnvCredential kXaiEnv[] = {{ApiKey, {"XAI_API_KEY"}, false, "xai"}};
constexpr EnvCredential kOpenRouterEnv[] = {{ApiKey, {"OPENROUTER_API_KEY"}, false, "openrouter"}};

// The last string of a menu row joins the login method and the provider id it acts on, so it must
// name an id from kProviders.
constexpr LoginMenuMethod kAnthropicMenu[] = {
    {"Claude Pro/Max", OAuth, "OAuth subscription login", "oauth:anthropic"},
    {"Anthropic API key", ApiKey, "Use ANTHROPIC_API_KEY or paste a key", "api_key:anthropic"},
};
// Copilot's menu also offers a new sign-in on github.com or an Enterprise
// Server, which the terminal's menus add after this row.
constexpr LoginMenuMethod kCopilotMenu[] = {
    {"Use existing Copilot login", OAuth, "Switch between saved or env-backed Copilot auth", "oauth:github-copilot"}};
// One menu covers two provider ids: the subscription login acts on "openai-codex", the key on
// "openai". That is why the openai-codex row below carries no menu of its own.
constexpr LoginMenuMethod kOpenAiMenu[] = {
    {"ChatGPT Plus/Pro (Codex)", OAuth, "OAuth subscription login", "oauth:openai-codex"},
    {"OpenAI API key", ApiKey, "Use OPENAI_API_KEY or paste a key", "api_key:openai"},
};
constexpr LoginMenuMethod kGoogleMenu[] = {
    {"Google API key", ApiKey, "Use GOOGLE_API_KEY / GEMINI_API_KEY or paste a key", "api_key:google"}};
constexpr LoginMenuMethod kGroqMenu[] = {{"Groq API key", ApiKey, "Use GROQ_API_KEY or paste a key", "api_key:groq"}};
constexpr LoginMenuMethod kXaiMenu[] = {{"xAI API key", ApiKey, "Use XAI_API_KEY or paste a key", "api_key:xai"}};
constexpr LoginMenuMethod kOpenRouterMenu[] = {
    {"OpenRouter API key", ApiKey, "Use OPENROUTER_API_KEY or paste a key", "api_key:openrouter"}};

constexpr std::string_view kClaudeWords[] = {"claude"};
constexpr std::string_view kCopilotWords[] = {"copilot"};
// Both the hyphenated and the spaced spelling are listed, since neither contains the other.
constexpr std::string_view kLmStudioWords[] = {"lm-studio", "lm studio"};
constexpr std::string_view kOllamaWords[] = {"ollama"};
constexpr std::string_view kGeminiWords[] = {"gemini"};
constexpr std::string_view kGroqWords[] = {"groq"};
constexpr std::string_view kXaiWords[] = {"xai", "grok"};
constexpr std::string_view kOpenRouterWords[] = {"openrouter"};
// Runs from specific names to the general family name, and lists 4.7 with both a dash and a dot
// because model ids come in both spellings.
constexpr std::string_view kClaudePicks[] = {"claude-opus-4-7", "claude-opus-4.7", "claude-opus-4-6", "claude-opus"};
constexpr std::string_view kOpenAiPicks[] = {"gpt-5.6-sol", "gpt-5-6-sol", "gpt-5.5", "gpt-5.4", "gpt-5"};

// Ids must be unique, because find_provider stops at the first match. Row order is not menu order:
// openai is the fourth row but has menu position 2, before Copilot at 3. Positions 1 to 7 and hint
// ranks 1 to 8 are each used once. Setting local_base_url is what makes a provider a local server,
// and a hint that should show that address has to contain the {base_url} mark. The arrays a row
// refers to need static storage, as the row only points at them.
constexpr ProviderMeta kProviders[] = {
    {.id = "anthropic",
     .display_name = "Claude Pro/Max",
     .api_key_env = "ANTHROPIC_API_KEY",
     .key_page = "https://console.anthropic.com/settings/keys",
     .api_key_variant = "anthropic",
     .env_credentials = kAnthropicEnv,
     .login_hint = "Requires Claude Pro or Max subscription. Uses browser OAuth, not Anthropic API keys.",
     .sign_in = SignInKind::BrowserOAuth,
     .desktop_oauth = true,
     .menu_title = "Anthropic",
     .menu_position = 1,
     .menu_methods = kAnthropicMenu,
     .model_list = ModelList::Anthropic,
     .api_origin = provider::kAnthropicBaseUrl,
     .model_name_hints = kClaudeWords,
     .model_hint_rank = 1,
     .model_preferences = kClaudePicks},
    {.id = "openai-codex",
     .display_name = "ChatGPT Plus/Pro (Codex)",
     .key_page = "https://chatgpt.com",
     .api_key_variant = "openai",
     .login_hint = "Requires ChatGPT Plus or Pro subscription. Uses browser OAuth, not OpenAI API keys.",
     .sign_in = SignInKind::BrowserOAuth,
     .desktop_oauth = true},
    {.id = "github-copilot",
     .display_name = "GitHub Copilot",
     .key_page = "https://github.com/features/copilot",
     .env_credentials = kCopilotEnv,
     .sign_in = SignInKind::DeviceOAuth,
     .desktop_oauth = true,
     .menu_title = "GitHub Copilot",
     .menu_position = 3,
     .menu_methods = kCopilotMenu,
     .desktop_method_title = "GitHub sign-in",
     .desktop_method_detail = "Sign in with GitHub and keep multiple saved accounts if you need them.",
     .model_list = ModelList::CopilotCache,
     .model_name_hints = kCopilotWords,
     .model_hint_rank = 8},
    {.id = "openai",
     .display_name = "OpenAI",
     .api_key_env = "OPENAI_API_KEY",
     .key_page = "https://platform.openai.com/api-keys",
     .api_key_variant = "openai",
     .env_credentials = kOpenAiEnv,
     .desktop_oauth = true,
     .menu_title = "OpenAI",
     .menu_position = 2,
     .menu_methods = kOpenAiMenu,
     .model_list = ModelList::OpenAiCompatible,
     .api_origin = "https://api.openai.com",
     .models_path = "/v1",
     .model_preferences = kOpenAiPicks},
    {.id = "lm-studio",
     .display_name = "LM Studio",
     .api_key_env = "LM_STUDIO_API_KEY",
     .key_page = "https://lmstudio.ai/docs/app/api/endpoints/openai",
     .api_key_variant = "lm-studio",
     .local_base_url = kLmStudioBaseUrl,
     .env_credentials = kLmStudioEnv,
     .login_hint = "Runs against LM Studio's local OpenAI-compatible server at {base_url}. No API key is required "
                   "unless you enabled one in LM Studio.",
     .desktop_method_title = "LM Studio local server",
     .desktop_method_detail =
         "Start LM Studio’s local server at {base_url}. API keys are optional and only needed if you enabled one.",
     .model_list = ModelList::LocalServer,
     .model_name_hints = kLmStudioWords,
     .model_hint_rank = 4},
    {.id = "ollama",
     .display_name = "Ollama",
     .api_key_env = "OLLAMA_API_KEY",
     .key_page = "https://docs.ollama.com/openai",
     .api_key_variant = "ollama",
     .local_base_url = kOllamaBaseUrl,
     .env_credentials = kOllamaEnv,
     .login_hint = "Runs against Ollama's local OpenAI-compatible server at {base_url}. No API key is required for "
                   "the default local server.",
     .desktop_method_title = "Ollama local server",
     .desktop_method_detail =
         "Start Ollama’s OpenAI-compatible server at {base_url}. The default local server does not need an API key.",
     .model_list = ModelList::LocalServer,
     .model_name_hints = kOllamaWords,
     .model_hint_rank = 5},
    {.id = "google",
     .display_name = "Google Gemini",
     .api_key_env = "GOOGLE_API_KEY",
     .key_page = "https://aistudio.google.com/app/apikey",
     .api_key_variant = "google",
     .env_credentials = kGoogleEnv,
     .menu_title = "Google Gemini",
     .menu_position = 4,
     .menu_methods = kGoogleMenu,
     .desktop_method_title = "Google API key",
     .model_list = ModelList::Google,
     .api_origin = provider::kGoogleBaseUrl,
     .model_name_hints = kGeminiWords,
     .model_hint_rank = 2},
    {.id = "groq",
     .display_name = "Groq",
     .api_key_env = "GROQ_API_KEY",
     .key_page = "https://console.groq.com/keys",
     .api_key_variant = "groq",
     .env_credentials = kGroqEnv,
     .menu_title = "Groq",
     .menu_position = 5,
     .menu_methods = kGroqMenu,
     .desktop_method_title = "Groq API key",
     .model_list = ModelList::OpenAiCompatible,
     .api_origin = "https://api.groq.com",
     .models_path = "/openai/v1",
     .model_name_hints = kGroqWords,
     .model_hint_rank = 3},
    {.id = "xai",
     .display_name = "xAI",
     .api_key_env = "XAI_API_KEY",
     .key_page = "https://console.x.ai",
     .api_key_variant = "xai",
     .env_credentials = kXaiEnv,
     .menu_title = "xAI",
     .menu_position = 6,
     .menu_methods = kXaiMenu,
     .desktop_method_title = "xAI API key",
     .model_list = ModelList::OpenAiCompatible,
     .api_origin = "https://api.x.ai",
     .models_path = "/v1",
     .model_name_hints = kXaiWords,
     .model_hint_rank = 7},
    {.id = "openrouter",
     .display_name = "OpenRouter",
     .api_key_env = "OPENROUTER_API_KEY",
     .key_page = "https://openrouter.ai/settings/keys",
     .api_key_variant = "openrouter",
     .env_credentials = kOpenRouterEnv,
     .menu_title = "OpenRouter",
     .menu_position = 7,
     .menu_methods = kOpenRouterMenu,
     .desktop_method_title = "OpenRouter API key",
     .model_list = ModelList::OpenAiCompatible,
     .api_origin = "https://openrouter.ai",
     .models_path = "/api/v1",
     .model_name_hints = kOpenRouterWords,
     .model_hint_rank = 6},
};

// The span does not own its rows, so a table put here must outlive the time it is in use.
std::span<const ProviderMeta> g_table = kProviders;

// The local servers' addresses this process was moved to, by provider id.
std::vector<std::pair<std::string, std::string>>& moved_local_servers() {
  // Built on the first call, so it is ready even for a caller that runs during static
  // initialisation. The getter and the setter of local addresses share this one list.
  static std::vector<std::pair<std::string, std::string>> moved;
  return moved;
}

}  // namespace

// Returns the span by value; a copy taken before an override starts or ends keeps pointing at the
// earlier table.
std::span<const ProviderMeta> provider_table() { return g_table; }

// Compares ids exactly, with case and without folding "openai-codex" into "openai"; callers that
// want the folding do it first. The pointer leads into the current table and lives as long as its
// rows. An unknown id gives null.
const ProviderMeta* find_provider(std::string_view id) {
  for (const auto& meta : g_table) {
    if (meta.id == id) return &meta;
  }
  return nullptr;
}

// The current table is saved in the initialiser list, before the body replaces it. The new rows
// are borrowed, so the caller keeps them alive until this object is gone.
ProviderTableOverride::ProviderTableOverride(std::span<const ProviderMeta> table) : previous_(g_table) {
  g_table = table;
}

// Puts back the table saved at construction, not the built-in one, so nested overrides must end in
// reverse order. With A and then B active, ending B brings back A's table, and ending A brings
// back the table from before both.
ProviderTableOverride::~ProviderTableOverride() { g_table = previous_; }

// An unknown provider gets the stand-by name "API_KEY" and an empty page. provider_login_hint
// relies on the empty page to leave out the link.
ProviderKeyInfo provider_meta(std::string_view provider) {
  if (const auto* meta = find_provider(provider)) return {meta->api_key_env, meta->key_page};
  return {"API_KEY", ""};
}

// An id without a row is returned as it came, so the result can still be shown.
std::string provider_display_name(std::string_view provider) {
  if (const auto* meta = find_provider(provider)) return std::string(meta->display_name);
  return std::string(provider);
}

// Replaces the first mark only, so a text that names the address twice would keep the second mark.
// Text without a mark comes back unchanged: "at {base_url}." with base "X" gives "at X.".
std::string with_base_url(std::string_view text, std::string_view base_url) {
  std::string out(text);
  if (auto at = out.find(kBaseUrlMark); at != std::string::npos) out.replace(at, kBaseUrlMark.size(), base_url);
  return out;
}

// Tries three sources in order: a sentence built on the spot for Copilot, the row's own hint, and
// a general one made from the key page and variable. An unknown provider ends at "Set API_KEY or
// paste an API key."
std::string provider_login_hint(std::string_view provider) {
  if (provider == "github-copilot") {
    std::string host = oauth::endpoints().github_host;
    // When github_copilot_domain gives nothing, the target shown is the same host as the one named
    // in the sentence before it.
    std::string target = github_copilot_domain().value_or(host);
    return "Uses GitHub device/browser auth, then exchanges the GitHub token for a Copilot runtime token. Supports " +
           host + " or GitHub Enterprise Server. Current target: " + target + ".";
  }
  if (const auto* meta = find_provider(provider); meta && !meta->login_hint.empty()) {
    // The address is looked up at call time, so a moved local server shows its present address.
    // Other providers pass an empty string, which goes unused because their hints carry no mark.
    return with_base_url(meta->login_hint, local_openai_provider_base_url(provider).value_or(""));
  }
  auto [variable, page] = provider_meta(provider);
  if (!page.empty()) return "Get an API key from " + std::string(page) + " or set " + std::string(variable) + ".";
  return "Set " + std::string(variable) + " or paste an API key.";
}

// Only "openai-codex" changes, to "openai"; any other id, known or not, passes through. Code that
// stores or compares ids after this step sees one name for both.
std::string normalize_provider_for_model_selection(std::string_view provider) {
  return provider == "openai-codex" ? std::string("openai") : std::string(provider);
}

// The plain comparison is a shortcut that avoids building two strings. "openai-codex" matches
// "openai" in either order, but "anthropic-oauth" does not match "anthropic", as only the Codex id
// is folded.
bool provider_names_match(std::string_view a, std::string_view b) {
  return a == b || normalize_provider_for_model_selection(a) == normalize_provider_for_model_selection(b);
}

// Empty both for an unknown id and for a row that leaves the variant unset, so callers can't tell
// the two apart.
std::optional<std::string> provider_api_key_variant(std::string_view provider) {
  if (const auto* meta = find_provider(provider); meta && meta->api_key_variant) {
    return std::string(*meta->api_key_variant);
  }
  return std::nullopt;
}

// Only the row decides this. set_local_openai_provider_base_url can move a local server but can't
// turn another provider into one.
bool is_local_openai_provider(std::string_view provider) {
  const auto* meta = find_provider(normalize_provider_for_model_selection(provider));
  return meta && meta->local_base_url;
}

// Looks in the moved addresses first and falls back to the row's default. Empty means that the
// provider is not a local server, not that its address is unknown.
std::optional<std::string> local_openai_provider_base_url(std::string_view provider) {
  const std::string name = normalize_provider_for_model_selection(provider);
  const auto* meta = find_provider(name);
  if (!meta || !meta->local_base_url) return std::nullopt;
  for (const auto& [id, base_url] : moved_local_servers()) {
    // An empty moved address is passed over, so setting "" brings the default back without
    // removing the entry.
    if (id == name && !base_url.empty()) return base_url;
  }
  return std::string(*meta->local_base_url);
}

// Calls for a provider that is not a local server are ignored without a report. The address is
// kept as given, with no check or trimming.
void set_local_openai_provider_base_url(std::string_view provider, std::string base_url) {
  if (!is_local_openai_provider(provider)) return;
  const std::string name = normalize_provider_for_model_selection(provider);
  auto& moved = moved_local_servers();
  for (auto& [id, address] : moved) {
    // Overwriting in place keeps one entry per id. The getter takes the first usable match, so an
    // appended duplicate would leave the old address in force.
    if (id == name) {
      address = std::move(base_url);
      return;
    }
  }
  moved.emplace_back(name, std::move(base_url));
}

// Judges the text of the URL alone and resolves no names: apart from "localhost", a host has to be
// a literal loopback address. Anything that fails to parse counts as not loopback.
bool is_loopback_base_url(std::string_view url) {
  std::string text(core::text::trim(url));
  auto parsed = core::http::UrlHandle::parse(text, {.any_scheme = true});
  if (!parsed) return false;
  auto scheme = parsed->get(core::http::UrlPart::Scheme);
  auto host = parsed->get(core::http::UrlPart::Host);
  if (!scheme || !host) return false;
  std::string_view s = *scheme;
  // The parser is told to accept any scheme, so this check is what limits the answer to web
  // addresses.
  if (s != "http" && s != "https") return false;
  // IPv6 hosts are written in brackets in a URL, and inet_pton rejects those, so "[::1]" has to
  // become "::1" first.
  std::string_view h = *host;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  if (h.empty()) return false;
  if (core::text::ascii_lower(h) == "localhost") return true;
  // inet_pton needs a null-terminated string, which a string_view does not promise.
  std::string address(h);
  // Sixteen bytes fit an IPv6 address; the IPv4 call fills only the first four.
  unsigned char buffer[16];
  if (inet_pton(AF_INET, address.c_str(), buffer) == 1) return buffer[0] == 127;
  if (inet_pton(AF_INET6, address.c_str(), buffer) == 1) {
    // IPv6 has a single loopback address, ::1, which is fifteen zero bytes and a one. An IPv4
    // address in mapped IPv6 form does not match it.
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(buffer, buffer + 16, kLoopback);
  }
  return false;
}

// A given address decides alone and the provider is then ignored: a local server's id with a
// remote address needs credentials, while any id with a loopback address does not. Only without an
// address does the provider's row count.
bool provider_allows_no_auth(std::string_view provider, std::optional<std::string_view> base_url) {
  if (base_url) return is_loopback_base_url(*base_url);
  return is_local_openai_provider(provider);
}

}  // namespace tamsu::runtime::login
