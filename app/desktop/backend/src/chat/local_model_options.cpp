#include "tamsu/desktop/chat/local_model_options.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/desktop/auth/lm_studio/models.hpp"
#include "tamsu/desktop/auth/ollama/models.hpp"
#include "tamsu/desktop/chat/model_options.hpp"
#include "tamsu/runtime/desktop/authenticated_model_options.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::chat::model_options {

namespace fs = std::filesystem;
namespace rd = runtime::desktop;

namespace {

struct LocalServer {
  std::string_view provider;
  std::string_view label;
};
constexpr LocalServer kLmStudio{"lm-studio", "LM Studio"};
constexpr LocalServer kOllama{"ollama", "Ollama"};

std::string server_base_url(const core::settings::Settings& settings, const LocalServer& server) {
  return local_provider_base_url(settings, server.provider,
                                 server.provider == kOllama.provider ? kOllamaDefaultBaseUrl : kLmStudioDefaultBaseUrl);
}

// Running entries for the ids no option of the server carries yet (their
// thinking levels read the credentials: on the pool).
asio::awaitable<void> append_running(const core::settings::Settings& settings, const LocalServer& server,
                                     std::vector<std::string> ids, ModelOptionList& options) {
  std::erase_if(ids, [&](const std::string& id) {
    return std::any_of(options.begin(), options.end(),
                       [&](const auto& o) { return o.provider == server.provider && o.label == id; });
  });
  if (ids.empty()) co_return;
  auto job = [&settings, &server, &ids] {
    ModelOptionList added;
    for (const auto& id : ids) {
      if (std::any_of(added.begin(), added.end(), [&](const auto& o) { return o.label == id; })) continue;
      rd::DesktopChatModelOption o;
      o.provider = std::string(server.provider);
      o.provider_label = std::string(server.label);
      o.value = o.provider + "/" + id;
      o.label = id;
      o.detail = o.provider_label + " \u2022 running local model";
      o.thinking_levels = rd::desktop_thinking_levels_for_model_id(settings, server.provider, id);
      added.push_back(std::move(o));
    }
    return added;
  };
  auto added = co_await tools::run_blocking_as_thrown(std::move(job));
  options.insert(options.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
}

}  // namespace

asio::awaitable<void> merge_lm_studio_running_model_options(const core::settings::Settings& settings,
                                                            ModelOptionList& options, std::chrono::milliseconds limit) {
  std::vector<std::string> ids;
  try {
    auto reading = auth::lm_studio::loaded_model_ids_for_base_url(server_base_url(settings, kLmStudio), limit);
    ids = co_await std::move(reading);
  } catch (const std::exception&) {
    co_return;
  }
  try {
    co_await append_running(settings, kLmStudio, std::move(ids), options);
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> merge_ollama_running_model_options(const core::settings::Settings& settings,
                                                         ModelOptionList& options, std::chrono::milliseconds limit) {
  std::vector<std::string> ids;
  try {
    auto reading = auth::ollama::running_model_ids_for_base_url(server_base_url(settings, kOllama), limit);
    ids = co_await std::move(reading);
  } catch (const std::exception&) {
    co_return;
  }
  try {
    co_await append_running(settings, kOllama, std::move(ids), options);
  } catch (const std::exception&) {
  }
}

asio::awaitable<ModelOptionList> authenticated_model_options_with_local_runtime(
    fs::path cwd, runtime::live_models::LiveModelOrigins origins) {
  const auto limit = origins.loopback_limit;
  auto catalogue = rd::authenticated_model_options_with_settings(std::move(cwd), std::move(origins));
  rd::ModelOptionsWithSettings found = co_await std::move(catalogue);
  if (!found.settings) co_return ModelOptionList{};
  const core::settings::Settings& settings = *found.settings;
  ModelOptionList options = std::move(found.options);
  std::erase_if(options, [](const auto& o) { return o.provider == kOllama.provider; });
  co_await merge_lm_studio_running_model_options(settings, options, limit);
  co_await merge_ollama_running_model_options(settings, options, limit);
  co_return options;
}

}  // namespace tamsu::desktop::chat::model_options
