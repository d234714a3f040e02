/*
 * Adds the models that local LM Studio and Ollama servers report as running to the catalogue of
 * model options. Reading comes first: read_model_options_with_local_runtime gathers the catalogue
 * and both servers' ids. model_options_from_reads then turns the ids not yet listed into entries.
 * Keeping the steps apart lets a caller load the credentials while the servers are being asked.
 * The merge functions do the same work for one server on an existing list, and a server that
 * cannot be read adds nothing instead of failing the rest.
 */
#include "tamsu/desktop/chat/local_model_options.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/desktop/auth/lm_studio/models.hpp"
#include "tamsu/desktop/auth/ollama/models.hpp"
#include "tamsu/desktop/chat/model_options.hpp"
#include "tamsu/runtime/credentials/loaded_store.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/desktop/authenticated_model_options.hpp"
#include "tamsu/runtime/desktop/shared_reads.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::chat::model_options {

namespace fs = std::filesystem;
namespace rd = runtime::desktop;

namespace {

// The provider id selects the server's base URL and display name and starts the value of its
// options. The view does not own its text, so it must refer to something lasting, as the literals
// below do.
struct LocalServer {
  std::string_view provider;
};
constexpr LocalServer kLmStudio{"lm-studio"};
constexpr LocalServer kOllama{"ollama"};

std::string server_base_url(const core::settings::Settings& settings, const LocalServer& server) {
  return local_provider_base_url(settings, server.provider);
}

// The ids one server reports running; none when it cannot be read (no server
// listening is the usual answer, and asked at every start).
asio::awaitable<std::vector<std::string>> running_ids(const core::settings::Settings& settings,
                                                      const LocalServer& server, std::chrono::milliseconds limit) {
  std::optional<auth::IdsOrFailure> answer;
  try {
    const std::string base_url = server_base_url(settings, server);
    // Whatever is not Ollama is asked as LM Studio, so a further server would need its own branch
    // here.
    if (server.provider == kOllama.provider) {
      auto reading = auth::ollama::running_model_ids_for_base_url(base_url, limit);
      answer = co_await std::move(reading);
    } else {
      auto reading = auth::lm_studio::loaded_model_ids_for_base_url(base_url, limit);
      answer = co_await std::move(reading);
    }
  } catch (const std::exception&) {
  }
  // The answer is empty after an exception and holds the other alternative after a reported
  // failure. Both cases end in the empty list below.
  if (auto* ids = answer ? std::get_if<std::vector<std::string>>(&*answer) : nullptr) co_return std::move(*ids);
  co_return std::vector<std::string>{};
}

// The ids start as all those the server reported; append_running then cuts them down to the ones
// not yet offered.
struct Running {
  LocalServer server;
  std::vector<std::string> ids;
};

// What the running entries' thinking levels are read from, once for all ids.
struct LevelSources {
  // These are references, so a LevelSources must not outlive the job that builds it.
  const core::settings::Settings& settings;
  const provider::ModelRegistry& registry;
  const runtime::login::AuthStore& auth;
};

// The entries of one server's ids; throws what the credentials' read threw.
ModelOptionList running_entries(const LevelSources& sources, const Running& running) {
  ModelOptionList added;
  for (const auto& id : running.ids) {
    // A server may report an id twice. Labels are the bare ids, so comparing them keeps ["a", "b",
    // "a"] down to two entries.
    if (std::any_of(added.begin(), added.end(), [&](const auto& o) { return o.label == id; })) continue;
    rd::DesktopChatModelOption o;
    o.provider = std::string(running.server.provider);
    o.provider_label = runtime::login::provider_display_name(running.server.provider);
    // The provider prefix keeps equal ids of different servers apart: "m" becomes "ollama/m" or
    // "lm-studio/m".
    o.value = o.provider + "/" + id;
    o.label = id;
    o.detail = o.provider_label + " \u2022 running local model";
    o.thinking_levels = rd::desktop_thinking_levels_for_model_id(sources.settings, sources.registry, sources.auth,
                                                                 running.server.provider, id);
    added.push_back(std::move(o));
  }
  return added;
}

// Running entries for the ids no option of their server carries yet, the
// servers in the order given; a server whose entries fail adds none. Their
// thinking levels read the credentials: on the pool, in one job.
asio::awaitable<void> append_running(const core::settings::Settings& settings,
                                     std::shared_ptr<const runtime::login::AuthStore> auth,
                                     std::vector<Running> servers, ModelOptionList& options) {
  for (auto& [server, ids] : servers) {
    // Provider and label must both match, so the same id offered by another provider does not hide
    // a running model.
    std::erase_if(ids, [&](const std::string& id) {
      return std::any_of(options.begin(), options.end(),
                         [&](const auto& o) { return o.provider == server.provider && o.label == id; });
    });
  }
  // With nothing new to add, this returns before the credentials are read or a pool job is queued.
  if (std::all_of(servers.begin(), servers.end(), [](const Running& r) { return r.ids.empty(); })) co_return;
  // The job captures by reference. That holds because this coroutine's frame stays suspended, with
  // its parameters alive, until the job is done.
  auto job = [&settings, &auth, &servers] {
    // A null store means the caller has none loaded, so it is read here. If that read throws, no
    // server gets entries, since the exception leaves the job.
    if (!auth) auth = std::make_shared<const runtime::login::AuthStore>(runtime::login::load_auth());
    const provider::ModelRegistry registry = runtime::login::model_registry_for_settings(settings, *auth);
    const LevelSources sources{settings, registry, *auth};
    ModelOptionList added;
    for (const auto& running : servers) {
      // Each server has its own try, and its entries join the list only once all are built. A
      // failure therefore drops that server whole and leaves the other's entries in place.
      try {
        auto entries = running_entries(sources, running);
        added.insert(added.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
      } catch (const std::exception&) {
      }
    }
    return added;
  };
  try {
    auto added = co_await tools::run_blocking_as_thrown(std::move(job));
    // The options are extended only after the job has returned, so a failed job leaves them as
    // they were.
    options.insert(options.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  } catch (const std::exception&) {
  }
}

// One server's running entries, the credentials read for them.
asio::awaitable<void> merge_running(const core::settings::Settings& settings, const LocalServer& server,
                                    ModelOptionList& options, std::chrono::milliseconds limit) {
  auto ids = co_await running_ids(settings, server, limit);
  std::vector<Running> running;
  running.push_back({server, std::move(ids)});
  // The null store makes append_running load the credentials, and only when an id is left to add.
  std::shared_ptr<const runtime::login::AuthStore> unread;
  co_await append_running(settings, std::move(unread), std::move(running), options);
}

}  // namespace

// Settings and options are used by reference across suspensions, so the caller must keep both
// alive and leave the list alone until this has finished.
asio::awaitable<void> merge_lm_studio_running_model_options(const core::settings::Settings& settings,
                                                            ModelOptionList& options, std::chrono::milliseconds limit) {
  auto merging = merge_running(settings, kLmStudio, options, limit);
  co_await std::move(merging);
}

// Ollama options already in the list stay, unlike in read_model_options_with_local_runtime, which
// clears them first.
asio::awaitable<void> merge_ollama_running_model_options(const core::settings::Settings& settings,
                                                         ModelOptionList& options, std::chrono::milliseconds limit) {
  auto merging = merge_running(settings, kOllama, options, limit);
  co_await std::move(merging);
}

asio::awaitable<LocalRuntimeReads> read_model_options_with_local_runtime(
    fs::path cwd, runtime::live_models::LiveModelOrigins origins) {
  // The limit is copied out now because origins is moved into the catalogue call on the next line.
  const auto limit = origins.loopback_limit;
  auto catalogue = rd::authenticated_model_options_with_settings(std::move(cwd), std::move(origins));
  rd::ModelOptionsWithSettings found = co_await std::move(catalogue);
  LocalRuntimeReads reads;
  // Without settings there is no base URL to ask, so the servers are skipped.
  // model_options_from_reads sees the unset settings and answers with an empty list.
  if (!found.settings) co_return reads;
  reads.settings = found.settings;
  reads.options = std::move(found.options);
  reads.list_failures = std::move(found.list_failures);
  // Catalogue entries for Ollama are dropped so that only its running models are offered. LM
  // Studio's catalogue entries stay, and its running ones are added to them.
  std::erase_if(reads.options, [](const auto& o) { return o.provider == kOllama.provider; });
  reads.lm_studio = co_await running_ids(*reads.settings, kLmStudio, limit);
  // The second server is asked only after the first has answered or failed.
  reads.ollama = co_await running_ids(*reads.settings, kOllama, limit);
  co_return reads;
}

asio::awaitable<ModelOptionList> model_options_from_reads(LocalRuntimeReads reads,
                                                          std::shared_ptr<const runtime::login::AuthStore> auth) {
  if (!reads.settings) co_return ModelOptionList{};
  // Each server's entries are kept apart, so both are added in one job.
  std::vector<Running> running;
  // This order is the order of the added entries: LM Studio's first, then Ollama's, all after the
  // catalogue.
  running.push_back({kLmStudio, std::move(reads.lm_studio)});
  running.push_back({kOllama, std::move(reads.ollama)});
  co_await append_running(*reads.settings, std::move(auth), std::move(running), reads.options);
  co_return std::move(reads.options);
}

asio::awaitable<ModelOptionList> authenticated_model_options_with_local_runtime(
    fs::path cwd, runtime::live_models::LiveModelOrigins origins,
    std::shared_ptr<const runtime::login::AuthStore> auth) {
  // Runs both steps in sequence for callers with no other work to do between them. A null auth is
  // allowed and is loaded when first needed.
  auto reading = read_model_options_with_local_runtime(std::move(cwd), std::move(origins));
  LocalRuntimeReads reads = co_await std::move(reading);
  auto making = model_options_from_reads(std::move(reads), std::move(auth));
  co_return co_await std::move(making);
}

}  // namespace tamsu::desktop::chat::model_options
