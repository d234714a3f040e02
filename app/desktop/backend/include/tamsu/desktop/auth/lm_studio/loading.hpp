#pragma once
// Loading an LM Studio model under its match key with the largest context
// LM Studio estimates as loadable, and the download and stop of a model.

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/desktop/auth/lm_studio/models.hpp"
#include "tamsu/desktop/auth/lm_studio/runner.hpp"

namespace tamsu::desktop::auth::lm_studio {

// n, then n minus one step at a time (1024 above 1024 tokens, else 1), at most 8.
std::vector<std::uint64_t> load_context_fallbacks(std::uint64_t n);

asio::awaitable<DesktopLmStudioCommandResult> run_lm_studio_load_context(std::string model, std::uint64_t length,
                                                                         std::string identifier);
asio::awaitable<void> unload_lm_studio_identifier(std::string identifier);
// Polls `lms ps` until neither the model nor the identifier shows.
asio::awaitable<void> wait_for_lm_studio_model_unloaded(std::string model, std::string identifier);
asio::awaitable<std::vector<std::string>> unload_matching_lm_studio_instances(
    std::vector<LmStudioLoadedModelInstance> instances, std::string model);
asio::awaitable<std::vector<std::string>> unload_lm_studio_model_instances(std::string model);
// A binary search over multiples of the step with `--estimate-only` runs.
asio::awaitable<std::uint64_t> best_loadable_lm_studio_context(std::string model, std::string identifier,
                                                               std::uint64_t max);
asio::awaitable<DesktopLmStudioCommandResult> load_lm_studio_model_with_best_context(std::string model);

asio::awaitable<DesktopLmStudioCommandResult> desktop_lm_studio_get_model(std::string model);
asio::awaitable<DesktopLmStudioCommandResult> desktop_lm_studio_stop_model(std::string model);

}  // namespace tamsu::desktop::auth::lm_studio
