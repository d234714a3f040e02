// The desktop's read models against the store reads they are built on: the
// transcript of a 5,000-entry session against its active path and parsed
// entries, the folder list of 200 sessions of 50 entries against their
// request contexts, and a hit in the model-options cache.

#include <benchmark/benchmark.h>

#include "long_session.hpp"
#include "tamsu/runtime/desktop/model_options.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/runtime/desktop/transcript.hpp"
#include "tamsu/session/context.hpp"
#include "tamsu/session/tree.hpp"

namespace {

using namespace tamsu_bench;
namespace desktop = tamsu::runtime::desktop;

constexpr int kTranscriptEntries = 5'000;
constexpr int kSessions = 200;
constexpr int kEntriesEach = 50;

// Both databases are written once, in the constructor, and read by the benchmarks through
// connections of their own. The directory lives as long as this object does.
struct Stores {
  std::filesystem::path dir;
  std::filesystem::path transcript_db;
  std::filesystem::path list_db;

  Stores() {
    // mkdtemp writes the final name over the X characters, so it needs a writable string, and dir
    // takes its own copy of the result.
    std::string pattern = (std::filesystem::temp_directory_path() / "tamsu-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    transcript_db = dir / "transcript.db";
    list_db = dir / "list.db";
    {
      auto conn = open_db(transcript_db);
      create_session_with_id(conn, kSession, "/bench");
      std::optional<std::string> leaf;
      // One transaction around all the inserts, so that SQLite does not commit each of the 5,000
      // entries by itself.
      conn.exec("BEGIN;");
      for (int n = 0; n < kTranscriptEntries; ++n) append_entry(conn, kSession, make_entry(n, leaf));
      conn.exec("COMMIT;");
    }
    auto conn = open_db(list_db);
    conn.exec("BEGIN;");
    for (int s = 0; s < kSessions; ++s) {
      const std::string id = "session-" + std::to_string(s);
      create_session_with_id(conn, id, "/bench");
      set_session_name(conn, id, "Chat number " + std::to_string(s));
      // A new, empty leaf for each session, shared by that session's 50 calls, so no session
      // starts from the leaf of the one before.
      std::optional<std::string> leaf;
      // The entry numbers run on across sessions: session 3, entry 7 is made as number 157, and
      // the last of all is 9,999.
      for (int n = 0; n < kEntriesEach; ++n) append_entry(conn, id, make_entry(s * kEntriesEach + n, leaf));
    }
    conn.exec("COMMIT;");
  }
  ~Stores() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first call and kept until the program exits. The benchmarks call it while passing
// arguments, before their timed loop starts, so the filling is not measured.
Stores& stores() {
  static Stores s;
  return s;
}

// Each read on a fresh connection, whose opening is not timed.
template <class F>
void on_fresh_connection(benchmark::State& state, const std::filesystem::path& db, F read) {
  std::optional<sqlite::Connection> conn;
  for (auto _ : state) {
    state.PauseTiming();
    // Closing the previous connection here keeps its teardown in the paused stretch too. Only one
    // connection is open at a time.
    conn.reset();
    conn.emplace(open_db(db));
    state.ResumeTiming();
    benchmark::DoNotOptimize(read(*conn));
  }
}

void BM_ActivePathParsed(benchmark::State& state) {
  on_fresh_connection(state, stores().transcript_db, [](sqlite::Connection& conn) {
    std::size_t parsed = 0;
    // The sum is of tag lengths, not a count of entries; it makes the loop call entry() on every
    // element of the path.
    for (const auto& ref : active_path(conn, kSession)) parsed += ref->entry().tag().size();
    return parsed;
  });
}
BENCHMARK(BM_ActivePathParsed)->Unit(benchmark::kMillisecond);

void BM_LoadSessionMessages(benchmark::State& state) {
  on_fresh_connection(state, stores().transcript_db,
                      [](sqlite::Connection& conn) { return desktop::load_session_messages(conn, kSession).size(); });
}
BENCHMARK(BM_LoadSessionMessages)->Unit(benchmark::kMillisecond);

void BM_BuildContextOfEverySession(benchmark::State& state) {
  on_fresh_connection(state, stores().list_db, [](sqlite::Connection& conn) {
    std::size_t messages = 0;
    // The ids must be spelled as Stores spells them, session-0 to session-199.
    for (int s = 0; s < kSessions; ++s) messages += build_context(conn, "session-" + std::to_string(s)).messages.size();
    return messages;
  });
}
BENCHMARK(BM_BuildContextOfEverySession)->Unit(benchmark::kMillisecond);

void BM_ListSessionSummaries(benchmark::State& state) {
  // The folder must be the one the sessions were created with.
  on_fresh_connection(state, stores().list_db,
                      [](sqlite::Connection& conn) { return desktop::list_session_summaries(conn, "/bench").size(); });
}
BENCHMARK(BM_ListSessionSummaries)->Unit(benchmark::kMillisecond);

void BM_ModelOptionsCacheHit(benchmark::State& state) {
  desktop::DesktopModelOptionsCache cache;
  desktop::ModelOptionList options(40);
  for (std::size_t i = 0; i < options.size(); ++i) {
    options[i].provider = "openai";
    options[i].value = "openai/model-" + std::to_string(i);
    options[i].thinking_levels = {"off", "low", "medium", "high"};
  }
  const std::string key = "/home/user/work|default:openai:gpt|auth:openai:api-key:environment:env-or-default";
  // Stored once, before timing; each iteration then looks up this same key.
  cache.store(key, options);
  for (auto _ : state) benchmark::DoNotOptimize(cache.find(key));
}
BENCHMARK(BM_ModelOptionsCacheHit)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
