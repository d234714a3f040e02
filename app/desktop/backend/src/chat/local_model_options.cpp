#include "tamsu/desktop/chat/local_model_options.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/desktop/auth/lm_studio/models.hpp"
#include "tamsu/desktop/auth/ollama/models.hpp"
#include "tamsu/desktop/chat/model_options.hpp"
#include "tamsu/runtime/desktop/authenticated_model_options.hpp"
#include "tamsu/runtime/settings_view.hpp"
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

// The server's base URL under the runtime view of `cwd`.
asio::awaitable<std::string> server_base_url(const fs::path& cwd, const LocalServer& server) {
  auto job = [cwd, provider = std::string(server.provider)] {
    const auto settings = runtime::load_runtime_settings(cwd);
    return local_provider_base_url(settings, provider,
                                   provider == kOllama.provider ? kOllamaDefaultBaseUrl : kLmStudioDefaultBaseUrl);
  };
  co_return co_await tools::run_blocking_as_thrown(std::move(job));
}

// Running entries for the ids no option of the server carries yet.
asio::awaitable<void> append_running(const fs::path& cwd, const LocalServer& server, std::vector<std::string> ids,
                                     ModelOptionList& options) {
  std::erase_if(ids, [&](const std::string& id) {
    return std::any_of(options.begin(), options.end(),
                       [&](const auto& o) { return o.provider == server.provider && o.label == id; });
  });
  if (ids.empty()) co_return;
  auto job = [cwd, server, ids = std::move(ids)] {
    const auto settings = runtime::load_runtime_settings(cwd);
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

asio::awaitable<void> merge_lm_studio_running_model_options(fs::path cwd, ModelOptionList& options,
                                                            std::chrono::milliseconds limit) {
  std::vector<std::string> ids;
  try {
    std::string base = co_await server_base_url(cwd, kLmStudio);
    ids = co_await auth::lm_studio::loaded_model_ids_for_base_url(std::move(base), limit);
  } catch (const std::exception&) {
    co_return;
  }
  try {
    co_await append_running(cwd, kLmStudio, std::move(ids), options);
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> merge_ollama_running_model_options(fs::path cwd, ModelOptionList& options,
                                                         std::chrono::milliseconds limit) {
  std::vector<std::string> ids;
  try {
    std::string base = co_await server_base_url(cwd, kOllama);
    ids = co_await auth::ollama::running_model_ids_for_base_url(std::move(base), limit);
  } catch (const std::exception&) {
    co_return;
  }
  try {
    co_await append_running(cwd, kOllama, std::move(ids), options);
  } catch (const std::exception&) {
  }
}

asio::awaitable<ModelOptionList> authenticated_model_options_with_local_runtime(
    fs::path cwd, runtime::live_models::LiveModelOrigins origins) {
  const auto limit = origins.loopback_limit;
  auto catalogue = rd::authenticated_model_options(cwd, std::move(origins));
  ModelOptionList options = co_await std::move(catalogue);
  std::erase_if(options, [](const auto& o) { return o.provider == kOllama.provider; });
  co_await merge_lm_studio_running_model_options(cwd, options, limit);
  co_await merge_ollama_running_model_options(cwd, options, limit);
  co_return options;
}

}  // namespace tamsu::desktop::chat::model_options
