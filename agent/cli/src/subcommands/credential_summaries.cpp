/*
 * Turns stored and environment credentials into the short texts shown in provider lists, badges
 * and model selection. get_provider_status and configured_providers each call load_auth and judge
 * providers by what it returns. provider_model_selection_detail joins the summaries built by
 * render_auth_option_summary, which in turn relies on utc_minute for its time stamp.
 */
#include "tamsu/cli/credential_summaries.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "tamsu/provider/registry.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/runtime/credentials/providers.hpp"

namespace tamsu::cli {

namespace {

bool local_default_allowed(std::string_view provider) {
  auto base = runtime::login::local_openai_provider_base_url(provider);
  return base && runtime::login::is_loopback_base_url(*base);
}

}  // namespace

std::optional<std::string> utc_minute(std::int64_t ms) {
  std::int64_t seconds = ms / 1000;
  // Division truncates toward zero, so negative times need rounding down: -1 ms gives 0 and is
  // corrected to -1, the last second before the epoch, while -1000 ms divides evenly and stays -1.
  if (ms % 1000 != 0 && ms < 0) --seconds;
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (::gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  // Keeps the year within the four digits of the format; anything outside gives no text.
  if (year < 0 || year > 9999) return std::nullopt;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d UTC", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min);
  return std::string(buf);
}

std::string get_provider_status(std::string_view provider) {
  const auto store = runtime::login::load_auth();
  // The first match decides the mark, so a stored credential hides an environment variable, which
  // in turn hides a local default.
  if (!runtime::login::stored_auth_methods_for_store(store, provider).empty()) return "✓";
  if (runtime::login::auth_source(provider) == runtime::login::AuthSource::Environment) return "✓ (env)";
  if (local_default_allowed(provider)) return "✓ (local)";
  return "✗";
}

std::vector<std::string> configured_providers() {
  const auto store = runtime::login::load_auth();
  std::vector<std::string> out;
  for (const auto& meta : runtime::login::provider_table()) {
    const std::string id = runtime::login::normalize_provider_for_model_selection(meta.id);
    // GitHub Copilot also counts when only its provider configuration is stored, without any
    // stored sign-in method.
    const bool kept = !runtime::login::stored_auth_methods_for_store(store, id).empty() ||
                      (id == "github-copilot" && store.provider_configs.count("github-copilot"));
    // Different table entries may normalize to the same id, so duplicates are dropped here.
    if (kept && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string footer_badge(const runtime::login::ResolvedProviderAuth& auth, std::string_view provider) {
  std::string out(provider);
  out += auth.method == runtime::login::ProviderAuthMethod::OAuth ? "/oauth" : "/api-key";
  if (auth.source == runtime::login::AuthSource::Environment) out += "(env)";
  return out;
}

std::string render_auth_option_summary(const runtime::login::ProviderAuthOptionSummary& option) {
  const bool env = option.source == runtime::login::AuthSource::Environment;
  const bool api_key = option.method == runtime::login::ProviderAuthMethod::ApiKey;
  std::vector<std::string> parts;
  parts.push_back(api_key ? (env ? "API key (env)" : "API key") : (env ? "OAuth (env)" : "OAuth"));
  if (option.account_label) parts.push_back(*option.account_label);
  // Only the first six characters of the profile id are shown; substr takes a shorter id whole.
  if (api_key && !env && option.profile_id) parts.push_back("profile " + option.profile_id->substr(0, 6));
  if (option.authority) parts.push_back(*option.authority);
  // The creation time is preferred and the update time is the fallback. A time that utc_minute
  // cannot format leaves the part out.
  if (auto ms = option.created_at_ms ? option.created_at_ms : option.updated_at_ms) {
    if (auto when = utc_minute(*ms)) parts.push_back("saved " + *when);
  }
  // An active stored key with the profile id "a1b2c3d4" and nothing else set reads "active: API
  // key • profile a1b2c3".
  std::string out = option.active ? "active: " : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += " • ";
    out += parts[i];
  }
  return out;
}

std::string provider_model_selection_detail(std::string_view provider) {
  const auto options = runtime::login::provider_auth_option_summaries(provider);
  if (options.empty()) {
    // Without any credentials, a provider is still usable if it has a local base URL and that URL
    // allows requests without authentication.
    auto base = runtime::login::local_openai_provider_base_url(provider);
    if (base && runtime::login::provider_allows_no_auth(provider, *base))
      return "[local endpoint; no API key required]";
    return "[not authenticated]";
  }
  std::string out;
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i > 0) out += " | ";
    out += render_auth_option_summary(options[i]);
  }
  return out;
}

bool supports_images(const provider::Model& model) {
  return std::any_of(model.input.begin(), model.input.end(),
                     [](provider::InputKind kind) { return kind != provider::InputKind::Text; });
}

}  // namespace tamsu::cli
