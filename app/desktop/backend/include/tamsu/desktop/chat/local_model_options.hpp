#pragma once
// The model picker's whole list: the credential-backed options (cached),
// without any Ollama entry, followed by the models LM Studio has loaded and
// the installed models Ollama is running now, both read on every call, LM
// Studio first. Never fails: a server that does not answer adds nothing.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/desktop/model_options.hpp"
#include "tamsu/runtime/live_models.hpp"

namespace tamsu::desktop::chat::model_options {

using runtime::desktop::ModelOptionList;

// `origins` point the provider lists elsewhere in tests; its loopback limit
// bounds each request to a local server too. `auth`: the credential record
// the caller has already read; null reads it when the running entries need it.
asio::awaitable<ModelOptionList> authenticated_model_options_with_local_runtime(
    std::filesystem::path cwd, runtime::live_models::LiveModelOrigins origins = {},
    std::shared_ptr<const runtime::login::AuthStore> auth = nullptr);

// The same in two halves, for a caller that reads the credentials meanwhile:
// what the option cache and the local servers answer (LM Studio first), then
// the list made of it with the running entries' thinking levels.
struct LocalRuntimeReads {
  std::shared_ptr<const core::settings::Settings> settings;  // null: no list at all
  ModelOptionList options;                                   // the cached ones, no Ollama entry
  std::vector<std::string> lm_studio, ollama;                // the ids each server runs
  runtime::desktop::ModelListFailures list_failures;         // the providers whose list could not be read
};
asio::awaitable<LocalRuntimeReads> read_model_options_with_local_runtime(
    std::filesystem::path cwd, runtime::live_models::LiveModelOrigins origins = {});
asio::awaitable<ModelOptionList> model_options_from_reads(LocalRuntimeReads reads,
                                                          std::shared_ptr<const runtime::login::AuthStore> auth);

// Append one running entry per id that no option of that provider carries
// as its label yet; `settings` are the runtime settings of the folder.
asio::awaitable<void> merge_lm_studio_running_model_options(const core::settings::Settings& settings,
                                                            ModelOptionList& options, std::chrono::milliseconds limit);
asio::awaitable<void> merge_ollama_running_model_options(const core::settings::Settings& settings,
                                                         ModelOptionList& options, std::chrono::milliseconds limit);

}  // namespace tamsu::desktop::chat::model_options
