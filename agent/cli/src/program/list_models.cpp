/*
 * Prints the model catalogue as a fixed-width table on standard output. list_models loads the
 * settings and registry on the blocking pool, groups the registry's models by provider, and then
 * lays the choices worked out from live provider ids over those groups. The merged groups are
 * flattened and passed to render_model_listing, which filters and formats them without any I/O of
 * its own.
 */
#include "tamsu/cli/program/list_models.hpp"

#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/sources.hpp"
#include "tamsu/runtime/live_models.hpp"
#include "tamsu/runtime/settings_view.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::cli::program {
namespace {

std::string row(std::string_view a, std::string_view b, std::string_view c, std::string_view d, std::string_view e,
                std::string_view f) {
  // The widths are minimums: an id longer than 36 characters is not cut but pushes the later
  // columns to the right.
  return fmt::format("{:<14} {:<36} {:>8} {:>8} {:>9} {:>6}\n", a, b, c, d, e, f);
}

}  // namespace

// Integer division rounds down: 1,999 gives "1K", 200,000 gives "200K" and 1,048,576 gives "1M".
std::string short_token_count(std::uint64_t count) {
  if (count >= 1'000'000) return fmt::format("{}M", count / 1'000'000);
  if (count >= 1'000) return fmt::format("{}K", count / 1'000);
  return std::to_string(count);
}

std::string render_model_listing(const std::vector<provider::Model>& models, const std::optional<std::string>& search) {
  std::string out = row("provider", "model", "context", "max-out", "thinking", "images");
  const std::string needle = search ? core::text::ascii_lower(*search) : std::string();
  for (const auto& m : models) {
    // An empty search string is found at position 0 of every text, so it keeps all models, just
    // like no search.
    if (search) {
      bool found = core::text::ascii_lower(m.id).find(needle) != std::string::npos ||
                   core::text::ascii_lower(m.name).find(needle) != std::string::npos ||
                   core::text::ascii_lower(m.provider).find(needle) != std::string::npos;
      if (!found) continue;
    }
    out += row(m.provider, m.id, short_token_count(m.context_window), short_token_count(m.max_tokens),
               m.reasoning ? "yes" : "no", m.accepts_images() ? "yes" : "no");
  }
  return out;
}

asio::awaitable<void> list_models(std::optional<std::string> search) {
  auto load = [] {
    std::error_code ec;
    // The error_code overload keeps a deleted or unreadable working directory from throwing;
    // default settings are used then.
    std::filesystem::path here = std::filesystem::current_path(ec);
    core::settings::Settings settings = ec ? core::settings::Settings{} : runtime::load_runtime_settings(here);
    provider::ModelRegistry registry = runtime::login::model_registry_for_settings(settings);
    return std::make_pair(std::move(settings), std::move(registry));
  };
  std::pair<core::settings::Settings, provider::ModelRegistry> loaded = co_await tools::run_blocking(std::move(load));
  const core::settings::Settings& settings = loaded.first;
  const provider::ModelRegistry& registry = loaded.second;
  // The ordered map is what sorts the listing by provider.
  std::map<std::string, std::vector<provider::Model>> groups;
  for (const auto& m : registry.models()) groups[m.provider].push_back(m);

  auto fetch = runtime::live_models::fetch_authenticated_provider_model_ids(settings);
  std::vector<runtime::live_models::ProviderLiveModels> live = co_await std::move(fetch);
  auto choose = [&registry, &settings, &live] {
    return runtime::live_models::authenticated_model_choices(registry, settings, live);
  };
  std::vector<runtime::live_models::ProviderModels> choices = co_await tools::run_blocking(std::move(choose));
  for (auto& choice : choices) {
    // Assignment replaces the provider's whole registry group, or adds a group the registry lacks.
    // Providers without a choice keep their registry models.
    groups[choice.provider] = std::move(choice.models);
  }
  std::vector<provider::Model> flat;
  for (auto& [_, group] : groups) flat.insert(flat.end(), group.begin(), group.end());
  std::fputs(render_model_listing(flat, search).c_str(), stdout);
}

}  // namespace tamsu::cli::program
