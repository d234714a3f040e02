#include "tamsu/runtime/credentials/providers.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "credential_text.hpp"
#include "tamsu/core/http/url.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/copilot_profile.hpp"
#include "tamsu/runtime/credentials/endpoints.hpp"

namespace tamsu::runtime::login {

namespace {

constexpr std::array<ProviderMeta, 10> kProviders{{
    {"anthropic", "Claude Pro/Max", "ANTHROPIC_API_KEY", "https://console.anthropic.com/settings/keys", "anthropic",
     std::nullopt},
    {"openai-codex", "ChatGPT Plus/Pro (Codex)", "", "https://chatgpt.com", "openai", std::nullopt},
    {"github-copilot", "GitHub Copilot", "", "https://github.com/features/copilot", std::nullopt, std::nullopt},
    {"openai", "OpenAI", "OPENAI_API_KEY", "https://platform.openai.com/api-keys", "openai", std::nullopt},
    {"lm-studio", "LM Studio", "LM_STUDIO_API_KEY", "https://lmstudio.ai/docs/app/api/endpoints/openai", "lm-studio",
     kLmStudioBaseUrl},
    {"ollama", "Ollama", "OLLAMA_API_KEY", "https://github.com/ollama/ollama/blob/main/docs/openai.md", "ollama",
     kOllamaBaseUrl},
    {"google", "Google Gemini", "GOOGLE_API_KEY", "https://aistudio.google.com/app/apikey", "google", std::nullopt},
    {"groq", "Groq", "GROQ_API_KEY", "https://console.groq.com/keys", "groq", std::nullopt},
    {"xai", "xAI", "XAI_API_KEY", "https://console.x.ai", "xai", std::nullopt},
    {"openrouter", "OpenRouter", "OPENROUTER_API_KEY", "https://openrouter.ai/settings/keys", "openrouter",
     std::nullopt},
}};

// The local servers' addresses this process was moved to; empty: their defaults.
struct MovedLocalServers {
  std::string lm_studio, ollama;
};
MovedLocalServers& moved_local_servers() {
  static MovedLocalServers moved;
  return moved;
}

const ProviderMeta* find_provider(std::string_view id) {
  for (const auto& meta : kProviders) {
    if (meta.id == id) return &meta;
  }
  return nullptr;
}

}  // namespace

std::span<const ProviderMeta> provider_table() { return kProviders; }

ProviderKeyInfo provider_meta(std::string_view provider) {
  if (const auto* meta = find_provider(provider)) return {meta->api_key_env, meta->key_page};
  return {"API_KEY", ""};
}

std::string provider_display_name(std::string_view provider) {
  if (const auto* meta = find_provider(provider)) return std::string(meta->display_name);
  return std::string(provider);
}

std::string provider_login_hint(std::string_view provider) {
  if (provider == "anthropic") {
    return "Requires Claude Pro or Max subscription. Uses browser OAuth, not Anthropic API keys.";
  }
  if (provider == "openai-codex") {
    return "Requires ChatGPT Plus or Pro subscription. Uses browser OAuth, not OpenAI API keys.";
  }
  if (provider == "github-copilot") {
    std::string host = oauth::endpoints().github_host;
    std::string target = github_copilot_domain().value_or(host);
    return "Uses GitHub device/browser auth, then exchanges the GitHub token for a Copilot runtime token. Supports " +
           host + " or GitHub Enterprise Server. Current target: " + target + ".";
  }
  if (provider == "lm-studio") {
    return "Runs against LM Studio's local OpenAI-compatible server at " + *local_openai_provider_base_url(provider) +
           ". No API key is required unless you enabled one in LM Studio.";
  }
  if (provider == "ollama") {
    return "Runs against Ollama's local OpenAI-compatible server at " + *local_openai_provider_base_url(provider) +
           ". No API key is required for the default local server.";
  }
  auto [variable, page] = provider_meta(provider);
  if (!page.empty()) return "Get an API key from " + std::string(page) + " or set " + std::string(variable) + ".";
  return "Set " + std::string(variable) + " or paste an API key.";
}

std::string normalize_provider_for_model_selection(std::string_view provider) {
  return provider == "openai-codex" ? std::string("openai") : std::string(provider);
}

bool provider_names_match(std::string_view a, std::string_view b) {
  return a == b || normalize_provider_for_model_selection(a) == normalize_provider_for_model_selection(b);
}

std::optional<std::string> provider_api_key_variant(std::string_view provider) {
  if (const auto* meta = find_provider(provider); meta && meta->api_key_variant) {
    return std::string(*meta->api_key_variant);
  }
  return std::nullopt;
}

bool is_local_openai_provider(std::string_view provider) {
  std::string p = normalize_provider_for_model_selection(provider);
  return p == "lm-studio" || p == "ollama";
}

std::optional<std::string> local_openai_provider_base_url(std::string_view provider) {
  const std::string name = normalize_provider_for_model_selection(provider);
  const MovedLocalServers& moved = moved_local_servers();
  if (name == "lm-studio" && !moved.lm_studio.empty()) return moved.lm_studio;
  if (name == "ollama" && !moved.ollama.empty()) return moved.ollama;
  if (const auto* meta = find_provider(name); meta && meta->local_base_url) return std::string(*meta->local_base_url);
  return std::nullopt;
}

void set_local_openai_provider_base_url(std::string_view provider, std::string base_url) {
  const std::string name = normalize_provider_for_model_selection(provider);
  if (name == "lm-studio") moved_local_servers().lm_studio = std::move(base_url);
  if (name == "ollama") moved_local_servers().ollama = std::move(base_url);
}

bool is_loopback_base_url(std::string_view url) {
  std::string text(core::text::trim(url));
  auto parsed = core::http::UrlHandle::parse(text, {.any_scheme = true});
  if (!parsed) return false;
  auto scheme = parsed->get(core::http::UrlPart::Scheme);
  auto host = parsed->get(core::http::UrlPart::Host);
  if (!scheme || !host) return false;
  std::string_view s = *scheme;
  if (s != "http" && s != "https") return false;
  std::string_view h = *host;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  if (h.empty()) return false;
  if (core::text::ascii_lower(h) == "localhost") return true;
  std::string address(h);
  unsigned char buffer[16];
  if (inet_pton(AF_INET, address.c_str(), buffer) == 1) return buffer[0] == 127;
  if (inet_pton(AF_INET6, address.c_str(), buffer) == 1) {
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(buffer, buffer + 16, kLoopback);
  }
  return false;
}

bool provider_allows_no_auth(std::string_view provider, std::optional<std::string_view> base_url) {
  if (base_url) return is_loopback_base_url(*base_url);
  return is_local_openai_provider(provider);
}

}  // namespace tamsu::runtime::login
