#pragma once
// The credential-backed part of the desktop's model picker: every model of
// every provider with a usable credential, refreshed with the providers' live
// lists and kept in the process-wide option cache for its lifetime.

#include <filesystem>
#include <memory>

#include <asio/awaitable.hpp>

#include "tamsu/runtime/desktop/model_options.hpp"
#include "tamsu/runtime/live_models.hpp"

namespace tamsu::runtime::desktop {

// The settings are the runtime view of `cwd` (an untrusted project never
// redirects a provider request). A fresh cache entry is answered as it is;
// otherwise the list is computed: catalogue and custom models grouped by
// provider, each provider's candidates for its active credential, merged with
// its live ids when it answered, the settings' default model added when the
// list lacks it, sorted by provider id and then catalogue rank. A non-empty
// list is cached under the key of `cwd` and those settings. Never fails: a
// failing step leaves its part out.
asio::awaitable<ModelOptionList> authenticated_model_options(
    std::filesystem::path cwd, live_models::LiveModelOrigins origins = {},
    DesktopModelOptionsCache& cache = desktop_model_options_cache());
// The list with the settings it was computed over (none when they could not
// be read). The settings and the key are read again only when a file they
// come from (the settings files, the project markers, the trust list, the
// credential file) or the environment changed since the folder's last call.
struct ModelOptionsWithSettings {
  std::shared_ptr<const core::settings::Settings> settings;
  ModelOptionList options;
  // The signed-in providers whose live list could not be read, and why.
  ModelListFailures list_failures{};
};
asio::awaitable<ModelOptionsWithSettings> authenticated_model_options_with_settings(
    std::filesystem::path cwd, live_models::LiveModelOrigins origins = {},
    DesktopModelOptionsCache& cache = desktop_model_options_cache());

// The same over the runtime settings of `cwd` already loaded.
asio::awaitable<ModelOptionList> authenticated_model_options_for_settings(
    std::filesystem::path cwd, core::settings::Settings settings, live_models::LiveModelOrigins origins = {},
    DesktopModelOptionsCache& cache = desktop_model_options_cache());

}  // namespace tamsu::runtime::desktop
