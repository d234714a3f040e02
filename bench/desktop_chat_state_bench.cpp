// The chat state the interface loads, over 300 stored sessions of a folder
// with 10 loaded runtimes and a warm model-option cache, while fake LM Studio
// and Ollama servers on loopback answer at once, and again with both servers
// refusing; beside it the catalogue listing alone and a hit in the option
// cache.
//
// Targets: the state at most 40 ms and at most 3x the listing; with both
// servers refusing no slower; a cache hit at most 0.1 ms.
//
// Run: build/bench/tamsu_bench_desktop_chat_state_bench

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "long_session.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/desktop/auth/lm_studio/server.hpp"
#include "tamsu/desktop/chat/chat_state.hpp"
#include "tamsu/desktop/chat/session_lifecycle.hpp"
#include "tamsu/desktop/chat/turn_state.hpp"
#include "tamsu/runtime/desktop/authenticated_model_options.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/testing/fake_cloud.hpp"
#include "tamsu/testing/loopback.hpp"
#include "tamsu/testing/run_sync.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace chat = tamsu::desktop::chat;
namespace desktop = tamsu::runtime::desktop;
using tamsu::testing::CloudResponse;

// With kEntriesEach this gives 300 × 8 = 2,400 stored entries.
constexpr int kStoredSessions = 300;
// Must not exceed kStoredSessions, since load() takes the first kLoaded ids from the stored
// sessions.
constexpr int kLoaded = 10;
constexpr int kEntriesEach = 8;

// Overridden with no value, so that keys or proxies from the shell that starts the bench cannot
// change which models are listed or how the loopback servers are reached.
const char* const kClearedVariables[] = {"ANTHROPIC_API_KEY",  "OPENAI_API_KEY",       "GOOGLE_API_KEY",
                                         "GEMINI_API_KEY",     "GROQ_API_KEY",         "XAI_API_KEY",
                                         "OPENROUTER_API_KEY", "GITHUB_COPILOT_TOKEN", "TAMSU_CLOUD_API_BASE",
                                         "http_proxy",         "https_proxy"};

// The stored sessions, loaded runtimes and fake servers that the benchmarks share. Members are
// destroyed in reverse order, so the manager and the servers go before the environment overrides
// are dropped.
struct World {
  fs::path dir;
  std::vector<std::unique_ptr<tamsu::core::env::ScopedOverride>> env;
  tamsu::testing::FakeCloud provider, lm_studio, ollama;
  // Picked once and kept for the whole run; the refusing cases rely on nothing listening on it.
  std::uint16_t refusing = tamsu::testing::free_port();
  chat::DesktopChatManager manager;
  std::vector<std::string> ids;

  // The order matters: the environment is set before the database is opened, the directories exist
  // before settings.json is written, and the sessions are committed before load() resumes some of
  // them.
  World() {
    // mkdtemp writes the final name over the X's, so it needs a mutable string rather than a
    // literal.
    std::string pattern = (fs::temp_directory_path() / "tamsu-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    for (const char* name : kClearedVariables) set(name, std::nullopt);
    set("TAMSU_STORAGE_ROOT", (dir / "root").string());
    set("HOME", (dir / "home").string());
    set("APP_DATA_DIR", (dir / "appdata").string());
    fs::create_directories(dir / "root");
    fs::create_directories(work());
    provider.route("GET", "/v1/models", [](const auto&, auto&) {
      return CloudResponse::json(200, {{"data", {{{"id", "m1"}}}}});
    });
    lm_studio.route("GET", "/api/v1/models", [](const auto&, auto&) {
      return CloudResponse::json(200,
                                 {{"models", {{{"key", "qwen/qwen3-8b"}, {"loaded_instances", {{{"id", "a"}}}}}}}});
    });
    // The two Ollama routes name the model differently: "llama3" here and "llama3:latest" under
    // /api/tags.
    ollama.route("GET", "/api/ps", [](const auto&, auto&) {
      return CloudResponse::json(200, {{"models", {{{"model", "llama3"}}}}});
    });
    ollama.route("GET", "/api/tags", [](const auto&, auto&) {
      return CloudResponse::json(200, {{"models", {{{"name", "llama3:latest"}}}}});
    });
    point_local_servers(true);
    fs::current_path(work());

    auto conn = desktop::open_sessions_db();
    // One transaction for all 3,000 writes (300 × (1 create + 1 name + 8 entries)), so that set-up
    // does not pay for a commit on each.
    conn.exec("BEGIN;");
    for (int s = 0; s < kStoredSessions; ++s) {
      const std::string id = "session-" + std::to_string(s);
      tamsu::session::create_session_with_id(conn, id, work().string());
      tamsu::session::set_session_name(conn, id, "Chat number " + std::to_string(s));
      // Starts empty for each session, so nothing carries over from the previous session's
      // entries.
      std::optional<std::string> leaf;
      for (int n = 0; n < kEntriesEach; ++n) {
        // The number is unique across sessions: session 2, n = 3 gives 2 × 8 + 3 + 1 = 20, and the
        // last entry of all is 2,400.
        tamsu::session::append_entry(conn, id, tamsu_bench::make_entry(s * kEntriesEach + n + 1, leaf));
      }
      ids.push_back(id);
    }
    // Until this runs, rows written through `conn` are invisible to any other connection.
    conn.exec("COMMIT;");
    // Ten runtimes stay loaded: nine of them with a turn that has not ended.
    tamsu::testing::run_sync(load());
  }
  ~World() {
    // Steps out of the work folder before the tree that holds it is removed.
    fs::current_path(fs::temp_directory_path());
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir, ec);
  }

  fs::path work() const { return dir / "work"; }
  // The override lasts as long as this World, because `env` owns it.
  void set(const char* name, std::optional<std::string> value) {
    env.push_back(std::make_unique<tamsu::core::env::ScopedOverride>(name, std::move(value)));
  }
  // Rewrites settings.json whole. Only LM Studio and Ollama switch to the refusing port; the
  // "local" provider answers in both modes, so the default model m1 stays available.
  void point_local_servers(bool answering) {
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(refusing);
    nlohmann::json settings = {
        {"default_provider", "local"},
        {"default_model", "m1"},
        {"providers",
         {{{"name", "local"}, {"base_url", provider.base_url() + "/v1"}},
          {{"name", "lm-studio"}, {"base_url", (answering ? lm_studio.base_url() : nowhere) + "/v1"}},
          {{"name", "ollama"}, {"base_url", (answering ? ollama.base_url() : nowhere) + "/v1"}}}},
    };
    tamsu::testing::write_text(dir / "root" / "settings.json", settings.dump());
  }

  asio::awaitable<void> load() {
    for (int i = 0; i < kLoaded; ++i) {
      auto runtime = co_await desktop::DesktopRuntimeSession::resume(work(), ids[i]);
      {
        // The inner scope releases the sessions lock before the turns lock is requested, so the
        // two are never held together.
        auto table = co_await manager.sessions->lock();
        table->insert_or_assign(ids[i], chat::share_runtime_session(std::move(runtime)));
      }
      // Session 0 is the one state_bench asks for, and it stays without a turn.
      if (i == 0) continue;
      chat::DesktopChatTurnSnapshot turn;
      turn.id = "turn-" + ids[i];
      turn.session_id = ids[i];
      auto table = co_await manager.turns->lock();
      table->insert_or_assign(turn.id, chat::DesktopChatTurnHandle::create(turn));
    }
  }
};

// Built on the first call and then shared. Each benchmark calls it before its timing loop, so the
// set-up is not measured.
World& world() {
  static World w;
  return w;
}

// `shells`: whether LM Studio's CLI is looked for through login shells (as on
// a machine without it in LM Studio's own folder), which every call repeats.
void state_bench(benchmark::State& state, bool answering, bool shells = true) {
  // The library may call a benchmark function several times while it settles the iteration count,
  // so everything before the loop has to be repeatable.
  auto& w = world();
  w.point_local_servers(answering);
  auto& lms = tamsu::desktop::auth::lm_studio::lm_studio_system();
  // lm_studio_system() is shared by the whole process, so the list is copied here and put back at
  // the end; otherwise a case without shells would change the cases after it.
  const auto saved_shells = lms.login_shells;
  if (!shells) lms.login_shells.clear();
  // Comes after the settings are written and before the warming call; otherwise options cached
  // under the previous case's servers could be measured.
  desktop::clear_desktop_model_options_cache();
  (void)tamsu::testing::run_sync(chat::build_chat_state(w.manager, w.work(), w.ids[0]));  // warms the cache
  std::size_t options = 0, sessions = 0;
  for (auto _ : state) {
    auto built = tamsu::testing::run_sync(chat::build_chat_state(w.manager, w.work(), w.ids[0]));
    // Sizes are taken inside the loop because `built` ends with each iteration; the counters
    // report the last one.
    options = built.model_options.size();
    sessions = built.sessions.size();
    benchmark::DoNotOptimize(built);
  }
  state.counters["sessions"] = static_cast<double>(sessions);
  state.counters["options"] = static_cast<double>(options);
  lms.login_shells = saved_shells;
}

void BM_ChatStateLocalServersAnswering(benchmark::State& state) { state_bench(state, true); }
// Real time, because waits on servers and shells use little CPU time of the measuring thread and
// would otherwise be missed.
BENCHMARK(BM_ChatStateLocalServersAnswering)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChatStateLocalServersRefusing(benchmark::State& state) { state_bench(state, false); }
BENCHMARK(BM_ChatStateLocalServersRefusing)->Unit(benchmark::kMillisecond)->UseRealTime();

// Set beside BM_ChatStateLocalServersAnswering, the difference is what the login-shell lookup
// costs.
void BM_ChatStateAnsweringWithoutShellLookup(benchmark::State& state) { state_bench(state, true, false); }
BENCHMARK(BM_ChatStateAnsweringWithoutShellLookup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChatStateRefusingWithoutShellLookup(benchmark::State& state) { state_bench(state, false, false); }
BENCHMARK(BM_ChatStateRefusingWithoutShellLookup)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline for the 3x target: the same folder and sessions, without the rest of the chat
// state.
void BM_CatalogueListing(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(desktop::list_session_summaries(w.work()));
}
BENCHMARK(BM_CatalogueListing)->Unit(benchmark::kMillisecond);

// The whole lookup of a warm list: settings, key and the cached copy.
void BM_ModelOptionsCacheHit(benchmark::State& state) {
  // Leaves the settings as it finds them: those of the last state_bench case, or the constructor's
  // answering ones if a filter runs this benchmark alone. The call before the loop fills the
  // cache.
  auto& w = world();
  (void)tamsu::testing::run_sync(desktop::authenticated_model_options(w.work()));
  for (auto _ : state)
    benchmark::DoNotOptimize(tamsu::testing::run_sync(desktop::authenticated_model_options(w.work())));
}
// Reported in microseconds, so the 0.1 ms target reads as 100.
BENCHMARK(BM_ModelOptionsCacheHit)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
