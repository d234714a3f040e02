/*
 * Turns typed model text into a concrete model, or into a menu that asks for the missing part.
 * current_model_candidates gathers the models on offer, and normalize_model_selection splits the
 * text into query, provider and thinking level for the finders and model_menu alike.
 * select_model_from_query ties these together: provider menu first, then an exact match, then a
 * sole substring match, then the model menu. Whatever must outlive an open menu goes into slots
 * the caller passes in, as nothing is stored here. Once a model is settled, choose_model_auth
 * deals with its credential and apply_model_to_setup switches the session setup.
 */
#include "tamsu/cli/client/menus/model_menus.hpp"

#include <algorithm>

#include "tamsu/cli/credential_summaries.hpp"
#include "tamsu/core/agent_session/model_arg.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/model_choice.hpp"
#include "tamsu/runtime/session_bootstrap/session_auth.hpp"
#include "tamsu/runtime/settings_view.hpp"

namespace tamsu::cli::client::menus {

namespace ev = ::tamsu::tui::events;
using core::text::ascii_lower;
using provider::Model;

namespace {

// An unset provider puts no limit on the search, so callers can pass a selection's provider
// through without testing it first.
bool provider_matches(const Model& model, const std::optional<std::string>& provider) {
  return !provider || model.provider == *provider;
}

// The four forms a query is compared with, lower-cased.
std::vector<std::string> model_keys(const Model& model) {
  // For provider "openai" and id "gpt-5" the first three keys are "openai/gpt-5", "openai:gpt-5"
  // and "gpt-5". Callers lower-case the query as well, because the comparisons themselves heed
  // case.
  return {ascii_lower(model.provider + "/" + model.id), ascii_lower(model.provider + ":" + model.id),
          ascii_lower(model.id), ascii_lower(model.name)};
}

// Substring test over the keys. An empty query is found in each of them, so callers that need a
// real match must rule it out first.
bool model_contains(const Model& model, const std::string& lowered_query) {
  for (const auto& key : model_keys(model)) {
    if (key.find(lowered_query) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Flattens the per-provider choices into one list. The order matters later: find_exact_model_match
// takes the first hit, and model_menu leaves equally ranked rows as they come here.
ModelCandidates current_model_candidates(const std::string& cwd, std::string default_provider,
                                         const std::vector<runtime::live_models::ProviderLiveModels>& live) {
  const auto settings = runtime::load_runtime_settings(cwd);
  ModelCandidates out{{}, std::move(default_provider)};
  const auto registry = runtime::login::model_registry_for_settings(settings);
  for (auto& choice : runtime::live_models::authenticated_model_choices(registry, settings, live)) {
    for (auto& model : choice.models) out.models.push_back(std::move(model));
  }
  return out;
}

// Both finders and the menus read text through this function, so they agree on what it means.
// Blank text gives an empty selection.
NormalizedModelSelection normalize_model_selection(std::string_view text, const ModelCandidates& candidates) {
  const std::string_view trimmed = core::text::trim(text);
  if (trimmed.empty()) return {};
  const auto parsed = core::agent_session::parse_model_arg(candidates.default_provider, trimmed);
  NormalizedModelSelection out;
  if (parsed.thinking) out.thinking = core::parse_thinking_level(*parsed.thinking);
  if (trimmed.find('/') != std::string_view::npos) {
    out.query = parsed.model;
    out.provider = parsed.provider;
    return out;
  }
  const auto colon = trimmed.find(':');
  // A colon separates a provider only when there is text on both sides and some candidate has that
  // provider. With openai among the candidates "openai:gpt-5" splits in two; an unknown prefix
  // falls through to the parsed model below.
  if (colon != std::string_view::npos && colon > 0 && colon + 1 < trimmed.size()) {
    const std::string_view before = trimmed.substr(0, colon);
    const bool known = std::any_of(candidates.models.begin(), candidates.models.end(),
                                   [&](const Model& m) { return core::text::ascii_iequals(m.provider, before); });
    if (known) {
      out.query = std::string(trimmed.substr(colon + 1));
      out.provider = std::string(before);
      return out;
    }
  }
  // The provider stays unset here, although a default was given to the parser. That lets
  // select_model_from_query notice when several providers offer the same name.
  out.query = parsed.model;
  return out;
}

// Compares whole keys, so "GPT-5" finds the id "gpt-5" but "gpt" does not. When several candidates
// share a key, the first in candidate order wins.
std::optional<ModelMatch> find_exact_model_match(std::string_view text, const ModelCandidates& candidates) {
  const auto selection = normalize_model_selection(text, candidates);
  const std::string query = ascii_lower(selection.query);
  for (const auto& model : candidates.models) {
    if (!provider_matches(model, selection.provider)) continue;
    const auto keys = model_keys(model);
    if (std::find(keys.begin(), keys.end(), query) != keys.end()) return ModelMatch{model, selection.thinking};
  }
  return std::nullopt;
}

std::optional<ModelMatch> find_unique_model_match(std::string_view text, const ModelCandidates& candidates) {
  const auto selection = normalize_model_selection(text, candidates);
  // An empty query is a substring of everything, so a lone candidate would be picked without
  // having been asked for.
  if (selection.query.empty()) return std::nullopt;
  const std::string query = ascii_lower(selection.query);
  const Model* found = nullptr;
  for (const auto& model : candidates.models) {
    if (!provider_matches(model, selection.provider) || !model_contains(model, query)) continue;
    // A second hit makes the text ambiguous. With only "gpt-5" and "gpt-5-mini" listed, "gpt"
    // yields nothing while "mini" yields the second.
    if (found) return std::nullopt;
    found = &model;
  }
  if (!found) return std::nullopt;
  return ModelMatch{*found, selection.thinking};
}

// The provider argument takes precedence over one named in the text. An empty query lists all
// models of that provider, or of all providers when none is set.
ev::cmd::OpenSelectMenu model_menu(std::string_view text, std::optional<std::string> provider,
                                   const ModelCandidates& candidates) {
  const auto selection = normalize_model_selection(text, candidates);
  if (!provider) provider = selection.provider;
  const std::string query = ascii_lower(selection.query);
  struct Row {
    ev::SelectItem item;
    std::string provider;
    std::uint64_t rank;
  };
  std::vector<Row> rows;
  for (const auto& model : candidates.models) {
    if (!provider_matches(model, provider)) continue;
    if (!query.empty() && !model_contains(model, query)) continue;
    const std::string value = model.provider + "/" + model.id;
    rows.push_back({{value, value, model.name},
                    value.substr(0, value.find('/')),
                    runtime::login::model_catalog_rank(model.provider, model.id)});
  }
  // Groups the rows by provider and puts lower catalog ranks first. The sort is stable, so rows of
  // equal rank keep their candidate order.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.provider != b.provider) return a.provider < b.provider;
    return a.rank < b.rank;
  });
  const std::string t(text);
  std::string title;
  if (provider && !t.empty()) {
    title = "Select " + *provider + " model matching '" + t + "'";
  } else if (provider) {
    title = "Select model from " + *provider;
  } else if (!t.empty()) {
    title = "Select model matching '" + t + "'";
  } else {
    title = "Select model";
  }
  ev::cmd::OpenSelectMenu menu{"model", std::move(title), {}, std::nullopt};
  for (auto& row : rows) menu.items.push_back(std::move(row.item));
  return menu;
}

// Returns a model only when the text settles it. An empty result means that a menu has been sent
// and the user's pick will carry on from there.
std::optional<ModelMatch> select_model_from_query(std::string_view query, const ModelCandidates& candidates,
                                                  std::optional<std::string>& model_query, const CommandSink& send) {
  const std::string trimmed(core::text::trim(query));
  const auto selection = normalize_model_selection(trimmed, candidates);
  if (!selection.provider && !selection.query.empty()) {
    const std::string lowered = ascii_lower(selection.query);
    std::vector<std::string> providers;
    for (const auto& model : candidates.models) {
      if (model_contains(model, lowered)) providers.push_back(model.provider);
    }
    std::sort(providers.begin(), providers.end());
    providers.erase(std::unique(providers.begin(), providers.end()), providers.end());
    // The provider question comes before the exact match. If two providers list "gpt-5", taking
    // the first exact hit would choose between them silently.
    if (providers.size() >= 2) {
      // Kept for select_model_provider, which joins it to the provider picked from this menu.
      model_query = trimmed;
      ev::cmd::OpenSelectMenu menu{"model-provider", "Select provider for '" + trimmed + "'", {}, std::nullopt};
      for (const auto& id : providers) {
        menu.items.push_back({runtime::login::provider_display_name(id), id, provider_model_selection_detail(id)});
      }
      send(std::move(menu));
      return std::nullopt;
    }
  }
  // Exact goes before unique: "gpt-5" is also part of "gpt-5-mini", so the substring search alone
  // would call it ambiguous.
  if (auto exact = find_exact_model_match(trimmed, candidates)) return exact;
  if (auto unique = find_unique_model_match(trimmed, candidates)) return unique;
  send(model_menu(trimmed, selection.provider, candidates));
  return std::nullopt;
}

ev::cmd::OpenSelectMenu model_auth_menu(std::string_view provider,
                                        const std::vector<runtime::login::ProviderAuthOptionSummary>& options) {
  ev::cmd::OpenSelectMenu menu{
      "model-auth", "Select auth for " + runtime::login::provider_display_name(provider), {}, std::nullopt};
  for (const auto& option : options) {
    const bool env = option.source == runtime::login::AuthSource::Environment;
    std::string label = option.method == runtime::login::ProviderAuthMethod::ApiKey
                            ? (env ? "API key (env)" : "API key")
                            : (env ? "OAuth (env)" : "OAuth");
    if (option.account_label) label += " • " + *option.account_label;
    menu.items.push_back({std::move(label), auth_option_value(option), auth_option_description(option)});
  }
  return menu;
}

// The outer optional tells whether the caller may go on; the inner one is the credential and can
// itself be empty. With fewer than two options there is nothing to ask. Otherwise the model and
// requested level wait in pending while the menu is open, and the outer optional is empty.
std::optional<std::optional<runtime::login::ResolvedProviderAuth>> choose_model_auth(
    const Model& model, std::optional<core::ThinkingLevel> requested, std::optional<PendingModel>& pending,
    const CommandSink& send) {
  const auto options = runtime::login::provider_auth_option_summaries(model.provider);
  if (options.size() < 2) return runtime::login::resolve_provider_auth(model.provider);
  pending = PendingModel{model, requested};
  send(model_auth_menu(model.provider, options));
  return std::nullopt;
}

std::string model_selection_message(const Model& model, bool level_requested, core::ThinkingLevel asked,
                                    core::ThinkingLevel effective) {
  const std::string label = model.provider + "/" + model.id;
  // The level is left out only if nobody asked for one and the session's level survived the
  // switch. If the new model turns "high" into "medium", the message says so even without a
  // request.
  if (!level_requested && effective == asked) return "Model: " + label;
  return "Model: " + label + " • thinking: " + std::string(core::thinking_level_name(effective));
}

std::optional<Model> preferred_post_login_model(std::string_view provider_id, const std::string& cwd) {
  const auto settings = runtime::load_runtime_settings(cwd);
  // A sign-in as "openai-codex" looks for its model under "openai", the provider name used for the
  // registry lookups below.
  const std::string provider = provider_id == "openai-codex" ? "openai" : std::string(provider_id);
  std::optional<std::string_view> preferred;
  // The default model counts only if it belongs to the provider just signed in to. The view points
  // into settings, which must therefore outlive the resolve call.
  if (settings.default_model && (settings.default_provider == provider ||
                                 (provider_id == "openai-codex" && settings.default_provider == "openai-codex"))) {
    preferred = *settings.default_model;
  }
  const auto id = runtime::login::resolve_available_model_for_provider(settings, provider, preferred);
  if (!id) return std::nullopt;
  const provider::ModelRegistry registry = runtime::login::model_registry_for_settings(settings);
  const Model* found = registry.find(provider, *id);
  if (!found) found = registry.find_fuzzy(*id, provider);
  if (!found) return std::nullopt;
  // Copies the model out, because found points into the local registry.
  return *found;
}

// The switch comes first so that the thinking level is normalized against a setup that already has
// the new model.
ModelApplied apply_model_to_setup(runtime::session_bootstrap::SessionRuntimeSetup& setup,
                                  const core::settings::Settings& settings, const provider::Model& model,
                                  std::optional<core::ThinkingLevel> requested,
                                  std::optional<runtime::login::ResolvedProviderAuth> auth) {
  runtime::session_bootstrap::switch_setup_model(setup, settings, model, std::move(auth));
  // Without a request the session's current level is asked for again; a stored level that does not
  // parse counts as off.
  const core::ThinkingLevel asked =
      requested ? *requested : core::parse_thinking_level(setup.thinking_level).value_or(core::ThinkingLevel::Off);
  const core::ThinkingLevel effective = runtime::session_bootstrap::normalize_setup_thinking(setup, asked);
  runtime::session_bootstrap::reset_request_metrics_if_free(setup);
  return {effective, model_selection_message(setup.model, requested.has_value(), asked, effective)};
}

}  // namespace tamsu::cli::client::menus
