/*
 * Decides which model ids a login may use and which provider and model to start with. Candidates
 * are gathered from one loaded credential record: each authenticated provider contributes its
 * registry models, or a fixed catalog when its active login is OAuth and a catalog exists for it.
 * Choosing then works on that list alone, trying the requested model, the provider's preferred one
 * and finally the first in the list. The public functions taking only settings load the record
 * themselves and pass it to the helpers that work on a given store. List order therefore matters,
 * both for the final fallback and for the catalog rank.
 */
#include "tamsu/runtime/model_choice.hpp"
#include "tamsu/runtime/credentials/loaded_store.hpp"

#include <array>
#include <limits>

#include "credentials/credential_text.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/copilot_profile.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/credentials/resolve.hpp"
#include "tamsu/runtime/credentials/sources.hpp"
#include "tamsu/runtime/model_resolution.hpp"

namespace tamsu::runtime::login {

namespace {

// Order is meaningful: the position of an id is its rank in model_catalog_rank, and candidates for
// an OAuth login are produced in this order.
constexpr std::array<std::string_view, 15> kAnthropicCatalog{
    "claude-fable-5-1",
    "claude-fable-5",
    "claude-haiku-4-5",
    "claude-haiku-4-5-20251001",
    "claude-opus-4-1",
    "claude-opus-4-1-20250805",
    "claude-opus-4-5",
    "claude-opus-4-5-20251101",
    "claude-opus-4-6",
    "claude-opus-4-7",
    "claude-opus-4-8",
    "claude-sonnet-4-5",
    "claude-sonnet-4-5-20250929",
    "claude-sonnet-4-6",
    "claude-sonnet-5",
};
constexpr std::array<std::string_view, 8> kOpenaiCatalog{
    "gpt-6-astra", "gpt-5.6-luna", "gpt-5.6-sol", "gpt-5.6-terra",
    "gpt-5.5",     "gpt-5.4-mini", "gpt-5.4",     "gpt-5.3-codex-spark",
};
constexpr std::uint64_t kUnranked = std::numeric_limits<std::uint64_t>::max();

// Expects a normalized provider name. No value means that the provider has no fixed list, which
// callers treat as no restriction rather than as an empty list.
std::optional<std::span<const std::string_view>> catalog_of(std::string_view normalized) {
  if (normalized == "anthropic") return std::span<const std::string_view>(kAnthropicCatalog);
  if (normalized == "openai") return std::span<const std::string_view>(kOpenaiCatalog);
  return std::nullopt;
}

// A Claude model id as a subscription accepts it.
bool well_formed_claude_id(std::string_view id) {
  // The prefix is 7 characters long, so a minimum of 8 demands at least one character after
  // "claude-".
  if (id.size() < 8 || id.substr(0, 7) != "claude-") return false;
  for (char c : id) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The candidate of `provider` whose id or name equals `wanted`, ignoring ASCII case.
const provider::Model* find_candidate(const std::vector<provider::Model>& candidates, std::string_view provider,
                                      std::string_view wanted) {
  for (const auto& model : candidates) {
    if (model.provider == provider &&
        (core::text::ascii_iequals(model.id, wanted) || core::text::ascii_iequals(model.name, wanted))) {
      return &model;
    }
  }
  return nullptr;
}

// resolve_available_model_for_provider over a candidate list built once.
std::optional<std::string> resolve_among(const std::vector<provider::Model>& candidates, std::string_view provider,
                                         std::optional<std::string_view> request) {
  std::string p = normalize_provider_for_model_selection(provider);
  const provider::Model* first = nullptr;
  for (const auto& model : candidates) {
    if (model.provider == p) {
      first = &model;
      break;
    }
  }
  if (!first) return std::nullopt;
  if (request) {
    if (const auto* hit = find_candidate(candidates, p, *request)) return hit->id;
  }
  if (auto preferred = preferred_model_for_provider(p)) {
    if (const auto* hit = find_candidate(candidates, p, *preferred)) return hit->id;
  }
  return first->id;
}

std::optional<std::span<const std::string_view>> active_oauth_catalog(const AuthStore& store,
                                                                      const core::settings::Settings& settings,
                                                                      std::string_view provider) {
  std::string p = normalize_provider_for_model_selection(provider);
  std::optional<ProviderAuthMethod> method;
  // The method of the credential that actually resolves comes first. The method recorded in the
  // store is consulted only when nothing resolves.
  if (auto resolved = resolve_provider_auth_in_store(store, p)) {
    method = resolved->method;
  } else {
    method = active_auth_method_in_store(store, p);
  }
  // An empty method also differs from OAuth, so a provider with no known login ends here too, just
  // like one using an API key or one not configured in the settings.
  if (method != ProviderAuthMethod::OAuth || !provider_configured_for_settings_in_store(store, settings, p)) {
    return std::nullopt;
  }
  return catalog_of(p);
}

std::vector<provider::Model> candidates_for_auth_mode(const AuthStore& store, const provider::ModelRegistry& registry,
                                                      const core::settings::Settings& settings,
                                                      std::string_view provider,
                                                      const std::vector<provider::Model>& provider_models) {
  std::string p = normalize_provider_for_model_selection(provider);
  auto catalog = active_oauth_catalog(store, settings, p);
  // With a catalog, the passed registry models are ignored and the result is built from the
  // catalog ids. An id missing from the registry is still offered, because the resolver can make
  // up a model for it.
  if (!catalog) return provider_models;
  std::vector<provider::Model> out;
  out.reserve(catalog->size());
  for (std::string_view id : *catalog)
    out.push_back(resolve_or_synthesize_model_with_settings(registry, settings, p, id));
  return out;
}

// The candidate list on one loaded record (a renewal during resolution is
// still stored; later steps read the record as it was loaded).
std::vector<provider::Model> candidates_in_store(const AuthStore& store, const core::settings::Settings& settings) {
  std::vector<std::string> providers = authenticated_providers_for_settings_in_store(store, settings);
  if (providers.empty()) return {};
  const provider::ModelRegistry registry = model_registry_for_settings(settings, store);
  std::vector<provider::Model> out;
  // Providers keep the order of the authenticated list, and models keep their order within each
  // provider, so "first candidate" has a stable meaning in resolve_among.
  for (const auto& name : providers) {
    std::vector<provider::Model> own;
    for (const auto& model : registry.models()) {
      if (model.provider == name) own.push_back(model);
    }
    for (auto& model : candidates_for_auth_mode(store, registry, settings, name, own)) {
      bool seen = false;
      // A pair of provider and id is listed once and the earlier copy wins. The same id under
      // another provider is a separate candidate.
      for (const auto& existing : out) {
        if (existing.provider == model.provider && existing.id == model.id) {
          seen = true;
          break;
        }
      }
      if (!seen) out.push_back(std::move(model));
    }
  }
  return out;
}

}  // namespace

// A lower number means earlier in the catalog: "gpt-5.5" is at index 4 and "claude-opus-4-8" at
// index 10. Providers without a catalog and ids not listed get the largest 64-bit value, which
// sorts after every real rank. OpenAI ids are compared ignoring ASCII case, Anthropic ids exactly.
std::uint64_t model_catalog_rank(std::string_view provider, std::string_view model_id) {
  std::string p = normalize_provider_for_model_selection(provider);
  auto catalog = catalog_of(p);
  if (!catalog) return kUnranked;
  for (std::size_t i = 0; i < catalog->size(); ++i) {
    std::string_view entry = (*catalog)[i];
    bool match = p == "openai" ? core::text::ascii_iequals(entry, model_id) : entry == model_id;
    if (match) return i;
  }
  return kUnranked;
}

// Compares the name as given, so callers with user input normalize it first. The result is a wish
// and not a promise: resolve_among uses it only if it is among the candidates.
std::optional<std::string> preferred_model_for_provider(std::string_view provider) {
  if (provider == "openai" || provider == "openai-codex") return "gpt-5.6-sol";
  if (provider == "anthropic") return "claude-opus-4-8";
  if (provider == "google") return "gemini-3.1-pro";
  if (provider == "github-copilot") {
    // The cached list is searched twice, so that an opus-4-6 id anywhere in it beats another opus
    // id that stands earlier. The fixed id serves when neither search finds one.
    auto cached = github_copilot_cached_models();
    for (const auto& id : cached) {
      if (id.find("opus-4-6") != std::string::npos) return id;
    }
    for (const auto& id : cached) {
      if (id.find("opus") != std::string::npos) return id;
    }
    return "claude-opus-4-6";
  }
  return std::nullopt;
}

std::optional<std::span<const std::string_view>> active_oauth_model_ids_for_provider(
    const core::settings::Settings& settings, std::string_view provider) {
  // The returned span points at the constant tables above, not into the loaded record, so it stays
  // valid after this call.
  return active_oauth_catalog(load_auth(), settings, provider);
}

bool model_id_allowed_for_active_auth(const core::settings::Settings& settings, std::string_view provider,
                                      std::string_view model_id) {
  std::string p = normalize_provider_for_model_selection(provider);
  auto catalog = active_oauth_model_ids_for_provider(settings, p);
  // Logins without a catalog are not limited here, so any id passes.
  if (!catalog) return true;
  std::string_view id = core::text::trim(model_id);
  // Anthropic ids are judged by shape and not by the catalog, so a well-formed "claude-" id newer
  // than the table is accepted. For the other catalog the id must be listed, in any case.
  if (p == "anthropic") return well_formed_claude_id(id);
  for (std::string_view entry : *catalog) {
    if (core::text::ascii_iequals(entry, id)) return true;
  }
  return false;
}

std::vector<provider::Model> model_candidates_for_provider_auth_mode(
    const provider::ModelRegistry& registry, const core::settings::Settings& settings, std::string_view provider,
    const std::vector<provider::Model>& provider_models) {
  return candidates_for_auth_mode(load_auth(), registry, settings, provider, provider_models);
}

std::vector<provider::Model> authenticated_model_candidates(const core::settings::Settings& settings) {
  return candidates_in_store(load_auth(), settings);
}

std::optional<std::string> resolve_available_model_for_provider(const core::settings::Settings& settings,
                                                                std::string_view provider,
                                                                std::optional<std::string_view> request) {
  // Loads the record and rebuilds the candidates on each call. Code with several lookups to make
  // should build the list once, as the startup choice below does.
  return resolve_among(authenticated_model_candidates(settings), provider, request);
}

std::optional<std::pair<std::string, std::string>> preferred_startup_provider_and_model(
    const core::settings::Settings& settings) {
  return preferred_startup_provider_and_model(settings, load_auth());
}

// Tries in order the default provider from the settings, OpenAI, the last provider used and then
// each authenticated provider. The first step with a result wins.
std::optional<std::pair<std::string, std::string>> preferred_startup_provider_and_model(
    const core::settings::Settings& settings, const AuthStore& store) {
  // The candidates, the same for every step, are built once.
  std::optional<std::vector<provider::Model>> candidates;
  // The list is built at the first lookup and shared by later ones. The local provider case below
  // returns before that, and so never pays for it.
  auto resolve = [&](std::string_view provider, std::optional<std::string_view> request) {
    if (!candidates) candidates = candidates_in_store(store, settings);
    return resolve_among(*candidates, provider, request);
  };
  std::optional<std::string_view> default_model;
  if (settings.default_model) default_model = *settings.default_model;

  if (settings.default_provider) {
    std::string p = normalize_provider_for_model_selection(*settings.default_provider);
    // A configured local provider with a default model is taken at its word, without looking for
    // the model among the candidates. The id must carry the provider as prefix: model "m" of
    // provider "p" becomes "p/m", while "p/m" stays as it is.
    if (is_local_openai_provider(p) && provider_configured_for_settings_in_store(store, settings, p) && default_model &&
        !core::text::is_blank(*default_model)) {
      std::string m(core::text::trim(*default_model));
      std::string prefix = p + "/";
      std::string id = m.rfind(prefix, 0) == 0 ? m : prefix + m;
      return std::pair{p, id};
    }
    if (auto hit = resolve(p, default_model)) return std::pair{p, *hit};
  }
  // Dereferencing is fine because the "openai" branch returns a constant id.
  std::string openai_preferred = *preferred_model_for_provider("openai");
  for (std::string_view provider : {"openai", "openai-codex"}) {
    // resolve falls back to any candidate of the provider, so a usable OpenAI login wins over the
    // last used provider even when the preferred model is absent.
    if (auto hit = resolve(provider, std::string_view(openai_preferred))) return std::pair{std::string(provider), *hit};
  }
  if (auto last = store.last_provider) {
    std::string l = normalize_provider_for_model_selection(*last);
    std::optional<std::string_view> request;
    // The default model goes along only if the default provider is the last used one, in its raw
    // or normalized spelling. Otherwise it would be asked of a provider it was not chosen for.
    if (settings.default_provider && (*settings.default_provider == *last || *settings.default_provider == l)) {
      request = default_model;
    }
    if (auto hit = resolve(l, request)) return std::pair{l, *hit};
  }
  for (const auto& provider : authenticated_providers_for_settings_in_store(store, settings)) {
    if (auto hit = resolve(provider, std::nullopt)) return std::pair{provider, *hit};
  }
  return std::nullopt;
}

}  // namespace tamsu::runtime::login
