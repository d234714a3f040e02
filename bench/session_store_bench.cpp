// The session store on a long conversation: a generated session of 10,000
// entries (about 10 MB of payload: user prompts, assistant text and tool
// calls, tool results, one compaction) in a real database file.
//
// Measures open_db on the existing file, append_entry, and the active path
// and build_context: the first time on a connection, repeated, and again after
// one more entry is appended (entries already read are neither read, parsed
// nor copied again).
//
// Run: build/bench/tamsu_bench_session_store_bench

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tamsu/session/context.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/session/tree.hpp"

namespace {

using namespace tamsu::session;
namespace types = tamsu::core::types;

constexpr int kEntries = 10'000;
constexpr const char* kSession = "bench-session";

std::string words(std::size_t bytes, int seed) {
  static const char* kWords[] = {"session", "entry", "context", "compaction", "tool", "result", "answer", "model",
                                 "the", "of", "and", "ünïcode", "path", "file", "read", "write"};
  std::string out;
  int i = seed;
  while (out.size() < bytes) {
    out += kWords[(i * 7 + 3) % 16];
    out += ' ';
    ++i;
  }
  return out;
}

EntryBase next_base(int n, std::optional<std::string>& leaf) {
  EntryBase b;
  b.id = EntryId("e" + std::to_string(n));
  if (leaf) b.parent_id = EntryId(*leaf);
  b.timestamp = tamsu::core::time::Instant{1'740'000'000 + n, static_cast<std::uint32_t>(n % 1000) * 1'000'000};
  leaf = b.id.str();
  return b;
}

SessionEntry make_entry(int n, std::optional<std::string>& leaf) {
  EntryBase b = next_base(n, leaf);
  std::int64_t ms = b.timestamp.unix_millis();
  if (n == kEntries / 2) {
    return SessionEntry::Compaction{b, words(3000, n), EntryId("e" + std::to_string(kEntries / 2 - 400)), 180'000,
                                    nlohmann::json{{"readFiles", {"src/a.cpp"}}}, false};
  }
  switch (n % 4) {
    case 0:
      return SessionEntry::Message{b, types::UserMessage{{types::ContentBlock::Text{words(500, n)}}, ms}};
    case 1: {
      types::AssistantMessage a;
      a.content = {types::AssistantContent::Thinking{words(200, n)}, types::AssistantContent::Text{words(300, n)},
                   types::AssistantContent::ToolCall{"call-" + std::to_string(n), "read",
                                                     {{"path", "src/file" + std::to_string(n) + ".cpp"}, {"limit", 200}}}};
      a.provider = "anthropic";
      a.model = "claude-x";
      a.usage.input = 1000 + n;
      a.usage.output = 100;
      a.usage.total_tokens = 1100 + n;
      a.stop_reason = types::StopReason::ToolUse;
      a.timestamp = ms;
      return SessionEntry::Message{b, a};
    }
    case 2: {
      types::ToolResultMessage r;
      r.tool_call_id = "call-" + std::to_string(n - 1);
      r.tool_name = "read";
      r.content = {types::ContentBlock::Text{words(1400, n)}};
      r.timestamp = ms;
      return SessionEntry::Message{b, r};
    }
    default: {
      types::AssistantMessage a;
      a.content = {types::AssistantContent::Text{words(700, n)}};
      a.provider = "anthropic";
      a.model = "claude-x";
      a.usage.total_tokens = 5000 + n;
      a.timestamp = ms;
      return SessionEntry::Message{b, a};
    }
  }
}

struct Fixture {
  std::filesystem::path dir;
  std::filesystem::path db;
  std::size_t payload_bytes = 0;
  int next = 0;
  std::optional<std::string> leaf;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tamsu-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    db = dir / "sessions.db";
    auto conn = open_db(db);
    create_session_with_id(conn, kSession, "/bench");
    conn.exec("BEGIN;");
    for (next = 0; next < kEntries; ++next) {
      SessionEntry entry = make_entry(next, leaf);
      payload_bytes += to_json_text(entry).size();
      append_entry(conn, kSession, entry);
    }
    conn.exec("COMMIT;");
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  SessionEntry another() { return make_entry(next++ | 0x100000 /* never the compaction */, leaf); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_OpenDb(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto conn = open_db(f.db);
    benchmark::DoNotOptimize(conn.handle());
  }
}
BENCHMARK(BM_OpenDb)->Unit(benchmark::kMicrosecond);

void BM_AppendEntry(benchmark::State& state) {
  auto& f = fixture();
  auto conn = open_db(f.db);
  for (auto _ : state) {
    state.PauseTiming();
    SessionEntry entry = f.another();
    state.ResumeTiming();
    benchmark::DoNotOptimize(append_entry(conn, kSession, entry));
  }
}
BENCHMARK(BM_AppendEntry)->Unit(benchmark::kMicrosecond)->Iterations(500);

void BM_ActivePathFirst(benchmark::State& state) {
  auto& f = fixture();
  std::size_t rows = 0;
  std::optional<sqlite::Connection> conn;
  for (auto _ : state) {
    state.PauseTiming();
    conn.reset();  // closing, and freeing what it read, is not timed
    conn.emplace(open_db(f.db));
    state.ResumeTiming();
    rows = active_path(*conn, kSession).size();
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["payload_MB"] = static_cast<double>(f.payload_bytes) / 1e6;
}
BENCHMARK(BM_ActivePathFirst)->Unit(benchmark::kMillisecond);

std::size_t path_size(sqlite::Connection& conn) { return active_path(conn, kSession).size(); }
std::size_t context_size(sqlite::Connection& conn) {
  return build_context(conn, kSession).messages.size();
}

// `read` again on one connection that has read the session once, with one
// more entry appended before each time when `append` is set.
void repeat(benchmark::State& state, std::size_t (*read)(sqlite::Connection&), bool append) {
  auto& f = fixture();
  auto conn = open_db(f.db);
  read(conn);
  for (auto _ : state) {
    if (append) {
      state.PauseTiming();
      append_entry(conn, kSession, f.another());
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(read(conn));
  }
}

void BM_ActivePathRepeat(benchmark::State& state) { repeat(state, path_size, false); }
BENCHMARK(BM_ActivePathRepeat)->Unit(benchmark::kMillisecond);

void BM_BuildContextFirst(benchmark::State& state) {
  auto& f = fixture();
  std::size_t messages = 0;
  std::optional<sqlite::Connection> conn;
  for (auto _ : state) {
    state.PauseTiming();
    conn.reset();
    conn.emplace(open_db(f.db));
    state.ResumeTiming();
    messages = build_context(*conn, kSession).messages.size();
  }
  state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_BuildContextFirst)->Unit(benchmark::kMillisecond);

void BM_BuildContextRepeat(benchmark::State& state) { repeat(state, context_size, false); }
BENCHMARK(BM_BuildContextRepeat)->Unit(benchmark::kMillisecond);

// A fixed count, so the session stays near its size for the ones after.
void BM_ActivePathAfterAppend(benchmark::State& state) { repeat(state, path_size, true); }
BENCHMARK(BM_ActivePathAfterAppend)->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_BuildContextAfterAppend(benchmark::State& state) { repeat(state, context_size, true); }
BENCHMARK(BM_BuildContextAfterAppend)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
