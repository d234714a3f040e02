/*
 * Describes a provider's credentials for the desktop interface and reads provider settings.
 * auth_option_from_summary builds one option from a credential summary, taking its texts from
 * auth_option_label and auth_option_detail, which show at most the last six characters of a
 * profile or UUID account id. The two settings functions are separate from that path:
 * has_explicit_settings tells whether the user configured a provider, and
 * desktop_provider_base_url picks its address. No function here changes its input or keeps state.
 */
#include "tamsu/desktop/auth/options.hpp"

#include <nlohmann/json.hpp>

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/providers.hpp"

namespace tamsu::desktop::auth {

namespace {

using core::text::trim;
using runtime::login::AuthSource;
using runtime::login::ProviderAuthMethod;
using runtime::login::ProviderAuthOptionSummary;

// The Claude web application, named in the detail of a Claude subscription.
constexpr std::string_view kClaudeWebHost = "claude.ai";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 36 characters after trimming, hyphens at 8, 13, 18 and 23, hexadecimal elsewhere.
bool looks_like_uuid(std::string_view text) {
  std::string_view t = trim(text);
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

// Counts bytes, and returns a shorter text whole: with a count of 6, "abcdefgh" gives "cdefgh" and
// "abc" stays "abc".
std::string last_chars(std::string_view text, std::size_t count) {
  return std::string(text.substr(text.size() > count ? text.size() - count : 0));
}

bool is_openai_family(std::string_view provider) { return provider == "openai" || provider == "openai-codex"; }

// Treats a missing value and one of only white space alike, as not set.
bool not_blank(const std::optional<std::string>& value) { return value && !core::text::is_blank(*value); }

}  // namespace

// The order of the tests decides the label. The environment is named before any account, and an
// API key never reaches the OAuth cases.
std::string auth_option_label(std::string_view provider, const ProviderAuthOptionSummary& summary) {
  bool from_env = summary.source == AuthSource::Environment;
  if (summary.method == ProviderAuthMethod::ApiKey) {
    if (from_env) return "Environment API key";
    return summary.account_label.value_or("Saved API key");
  }
  if (from_env) return "Environment OAuth";
  // Stands before the account tests, so a saved Claude login gets this label whether or not it has
  // an account label.
  if (provider == "anthropic") return "Claude subscription";
  if (!summary.account_label) return "Saved OAuth account";
  // A UUID tells the user nothing, so it is replaced by a general name here; its last digits
  // appear in the detail instead. Other labels are shown as they are.
  if (is_openai_family(provider) && looks_like_uuid(*summary.account_label)) return "ChatGPT account";
  return *summary.account_label;
}

// Gathers the parts first and joins them at the end, so absent ones leave no stray separator. A
// stored API key with no authority and the profile id "key-12345678" gives "profile 345678 • tamsu
// auth.json".
std::string auth_option_detail(std::string_view provider, const ProviderAuthOptionSummary& summary) {
  std::vector<std::string> parts;
  if (summary.authority) parts.push_back(*summary.authority);
  bool stored = summary.source == AuthSource::AuthFile;
  if (stored && summary.method == ProviderAuthMethod::ApiKey && summary.profile_id) {
    parts.push_back("profile " + last_chars(*summary.profile_id, 6));
  }
  if (stored && summary.method == ProviderAuthMethod::OAuth) {
    if (provider == "anthropic") {
      parts.emplace_back(kClaudeWebHost);
      // A missing and an empty profile id both give an empty tail, which drops the part rather
      // than showing "oauth id" with nothing after it.
      std::string tail = summary.profile_id ? last_chars(*summary.profile_id, 6) : std::string();
      if (!tail.empty()) parts.push_back("oauth id " + tail);
    } else if (is_openai_family(provider) && summary.account_label && looks_like_uuid(*summary.account_label)) {
      std::string digits;
      // Trimming matters because the check above ignores outer white space, which would otherwise
      // take up some of the six places. An id ending in "-1234567890ab" gives "account 7890ab".
      for (char c : trim(*summary.account_label)) {
        if (c != '-') digits.push_back(c);
      }
      parts.push_back("account " + last_chars(digits, 6));
    }
  }
  // This part is added in every case, so the detail is never empty.
  parts.emplace_back(stored ? "tamsu auth.json" : "environment");
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += " \u2022 ";
    out += part;
  }
  return out;
}

DesktopAuthOption auth_option_from_summary(std::string_view provider, const ProviderAuthOptionSummary& summary) {
  bool stored = summary.source == AuthSource::AuthFile;
  DesktopAuthOption option;
  if (stored) {
    // The prefix tells a stored profile from the fixed "env:" values below. Profile id and times
    // are set only for stored credentials, as the environment branch leaves them unset.
    option.value = "profile:" + summary.profile_id.value_or("");
    option.profile_id = summary.profile_id;
    option.configured_at_ms = summary.created_at_ms;
    option.updated_at_ms = summary.updated_at_ms;
  } else {
    option.value = summary.method == ProviderAuthMethod::OAuth ? "env:oauth" : "env:api-key";
  }
  option.method = std::string(runtime::login::auth_method_label(summary.method));
  option.source = stored ? "tamsu auth.json" : "environment";
  option.label = auth_option_label(provider, summary);
  option.detail = auth_option_detail(provider, summary);
  option.active = summary.active;
  option.account_label = summary.account_label;
  option.authority = summary.authority;
  return option;
}

// A matching entry counts only if it sets something: an address, a key variable, an API or at
// least one header. An entry with nothing set does not end the search, since a later entry or a
// model with its own address may still match.
bool has_explicit_settings(const core::settings::Settings& settings, std::string_view provider) {
  if (settings.providers) {
    for (const auto& entry : *settings.providers) {
      if (!runtime::login::provider_names_match(entry.name, provider)) continue;
      if (not_blank(entry.base_url) || not_blank(entry.api_key_env) || not_blank(entry.api)) return true;
      if (entry.headers && !entry.headers->empty()) return true;
    }
  }
  if (settings.models) {
    for (const auto& model : *settings.models) {
      if (runtime::login::provider_names_match(model.provider, provider) && not_blank(model.base_url)) return true;
    }
  }
  return false;
}

// Provider entries come before models, and within each list the first address that is not blank
// wins. Without either, the built-in address for local providers is asked for, which may also be
// absent.
std::optional<std::string> desktop_provider_base_url(const core::settings::Settings& settings,
                                                     std::string_view provider) {
  if (settings.providers) {
    for (const auto& entry : *settings.providers) {
      if (runtime::login::provider_names_match(entry.name, provider) && not_blank(entry.base_url)) {
        return std::string(trim(*entry.base_url));
      }
    }
  }
  if (settings.models) {
    for (const auto& model : *settings.models) {
      if (runtime::login::provider_names_match(model.provider, provider) && not_blank(model.base_url)) {
        return std::string(trim(*model.base_url));
      }
    }
  }
  return runtime::login::local_openai_provider_base_url(provider);
}

}  // namespace tamsu::desktop::auth
