// The chat engine's turn table under many sessions: folding text deltas into
// a turn, snapshotting a turn with a large answer and many tools, the
// running-turn check and an admission that prunes finished turns, and the
// cost of a poller that snapshots every turn of 200 sessions.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <asio/io_context.hpp>

#include "tamsu/desktop/chat/turns.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace {

using namespace tamsu::desktop::chat;
namespace ev = tamsu::runtime::turn_runner::events;

DesktopChatTurnHandle open_turn(const std::string& session_id, std::int64_t now) {
  return DesktopChatTurnHandle::create(new_turn_snapshot(session_id, "hello", now));
}

// A turn whose answer holds `answer_bytes` and which ran `tools` tool calls.
DesktopChatTurnHandle grown_turn(std::size_t answer_bytes, int tools) {
  auto handle = open_turn("s", 0);
  for (int i = 0; i < tools; ++i) {
    const std::string id = "call-" + std::to_string(i);
    apply_desktop_turn_event(handle, ev::ToolCallStart{id, "read"});
    apply_desktop_turn_event(handle, ev::ToolCallArgsDelta{id, std::string(200, 'a')});
    ev::ToolResult result;
    result.tool_call_id = id;
    result.content.emplace_back(tamsu::core::types::ContentBlock::Text{std::string(2000, 'r')});
    apply_desktop_turn_event(handle, result);
  }
  const std::string delta(64, 'w');
  for (std::size_t n = 0; n < answer_bytes; n += delta.size()) apply_desktop_turn_event(handle, ev::TextDelta{delta});
  return handle;
}

void BM_FoldTextDelta(benchmark::State& state) {
  auto handle = grown_turn(static_cast<std::size_t>(state.range(0)), 0);
  const ev::TextDelta delta{"word "};
  const tamsu::runtime::turn_runner::TurnEvent event = delta;
  for (auto _ : state) apply_desktop_turn_event(handle, event);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FoldTextDelta)->Arg(0)->Arg(1 << 20);

void BM_SnapshotLargeTurn(benchmark::State& state) {
  auto handle = grown_turn(1 << 20, 50);
  for (auto _ : state) benchmark::DoNotOptimize(snapshot_turn(handle));
}
BENCHMARK(BM_SnapshotLargeTurn)->Unit(benchmark::kMicrosecond);

void BM_SnapshotLargeTurnAsJson(benchmark::State& state) {
  auto handle = grown_turn(1 << 20, 50);
  for (auto _ : state) benchmark::DoNotOptimize(to_json_text(snapshot_turn(handle)));
}
BENCHMARK(BM_SnapshotLargeTurnAsJson)->Unit(benchmark::kMicrosecond);

// 200 open turns and 2,000 finished ones.
void fill(DesktopChatManager& manager, asio::io_context& io, std::int64_t finished_at) {
  tamsu::testing::run_sync_on(io, [&]() -> asio::awaitable<void> {
    auto table = co_await manager.turns->lock();
    for (int i = 0; i < 200; ++i) {
      auto h = open_turn("session-" + std::to_string(i), 0);
      table->emplace(snapshot_turn(h).id, h);
    }
    for (int i = 0; i < 2000; ++i) {
      auto h = open_turn("done-" + std::to_string(i), 0);
      update_turn(h, mutation::MarkCancelled{}, finished_at);
      table->emplace(snapshot_turn(h).id, h);
    }
  }());
}

void BM_SessionHasRunningTurn(benchmark::State& state) {
  DesktopChatManager manager;
  asio::io_context io;
  fill(manager, io, manager.now_ms());
  for (auto _ : state) {
    benchmark::DoNotOptimize(tamsu::testing::run_sync_on(io, session_has_running_turn(manager, "absent")));
  }
}
BENCHMARK(BM_SessionHasRunningTurn)->Unit(benchmark::kMicrosecond);

void BM_AdmissionPruning2000FinishedTurns(benchmark::State& state) {
  DesktopChatManager manager;
  asio::io_context io;
  for (auto _ : state) {
    state.PauseTiming();
    tamsu::testing::run_sync_on(io, [&]() -> asio::awaitable<void> {
      auto table = co_await manager.turns->lock();
      table->clear();
    }());
    fill(manager, io, 0);  // finished long ago: every one is pruned
    auto handle = open_turn("new", manager.now_ms());
    state.ResumeTiming();
    auto admit = [](DesktopChatManager m, DesktopChatTurnHandle h) -> asio::awaitable<bool> {
      auto reserved = co_await reserve_turn_in_session(m, h, "new");
      co_return reserved.wait_for.has_value();
    };
    benchmark::DoNotOptimize(tamsu::testing::run_sync_on(io, admit(manager, handle)));
  }
}
BENCHMARK(BM_AdmissionPruning2000FinishedTurns)->Unit(benchmark::kMicrosecond);

// One poll of 200 turns whose answers grew for `seconds` at 1,000 deltas of
// 4 bytes a second: the CPU of one poll, against its 500 ms period.
void BM_PollTwoHundredTurns(benchmark::State& state) {
  const std::size_t answer = static_cast<std::size_t>(state.range(0)) * 1000 * 4;
  std::vector<DesktopChatTurnHandle> turns;
  for (int i = 0; i < 200; ++i) turns.push_back(grown_turn(answer, 3));
  for (auto _ : state) {
    for (const auto& t : turns) benchmark::DoNotOptimize(to_json_text(snapshot_turn(t)));
  }
  state.counters["share_of_core_at_2Hz"] = benchmark::Counter(
      0.5 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PollTwoHundredTurns)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
