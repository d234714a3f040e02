// The desktop's command dispatch beside a direct call of the same body:
// 100,000 requests of a trivial synchronous command, and the name lookup
// alone with the allocations it makes counted.
#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"

namespace {

// Counts calls for the whole process, whichever thread makes them, hence the atomic. Relaxed order
// is enough because the number does not guard other data.
std::atomic<std::size_t> g_allocations{0};

}  // namespace

// Replaces the global allocation function for the whole program, libraries linked to it included.
// The default array form calls this one, so arrays are counted as well.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so a request for zero bytes
  // asks for one.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both this and the sized form must
// release it with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tamsu::desktop::shell;

// Answers are delivered at once on the calling thread.
class InlineMain final : public MainThread {
 public:
  // The job has finished by the time post returns, so no event loop has to be run for a reply to
  // arrive.
  void post(std::function<void()> job) override { job(); }
};

class BenchApp final : public App {
 public:
  MainThread& main_thread() override { return main; }
  Window* window(std::string_view) override { return nullptr; }
  std::vector<Window*> windows() override { return {}; }
  WindowResult create_window(const WindowSpec&) override { return std::nullopt; }
  WindowResult destroy_window(std::string_view) override { return std::nullopt; }
  bool emit(std::string_view, const nlohmann::json&) override { return true; }
  void request_exit(std::optional<int>) override {}
  WindowResult allow_asset_directory(const std::filesystem::path&) override { return std::nullopt; }
  const std::filesystem::path& executable() const override { return path; }
  InlineMain main;
  std::filesystem::path path;
};

constexpr std::string_view kName = "desktop_transcript_trace";

// The trivial body: one argument read, one answer.
void body(const CommandCall& call, CommandReply reply) {
  benchmark::DoNotOptimize(call.args().string("frames"));
  reply.resolve_null();
}

struct Fixture {
  Fixture() {
    CommandRegistry registry;
    registry.add_sync(CommandOwner::Trace, kName, body);
    // The dispatcher sits in an optional because it can be built only after the registry is
    // filled, in the constructor body. It is declared after app, state and pool, so it is
    // destroyed before the objects it was given.
    dispatcher.emplace(std::move(registry), app, state, pool.get_executor());
  }
  BenchApp app;
  SharedState state;
  asio::thread_pool pool{1};
  std::optional<CommandDispatcher> dispatcher;
  // The value of frames is a JSON string holding the two characters [], not an array, which is why
  // the body reads it with string().
  const tamsu::core::json::Value args = tamsu::core::json::parse(R"({"frames":"[]"})");
  std::size_t answered = 0;
};

void BM_DirectBody(benchmark::State& s) {
  Fixture f;
  for (auto _ : s) {
    // Both BM_DirectBody and BM_Dispatch build the same kind of reply inside the loop, so its cost
    // falls on both sides and the difference between them is the dispatcher's.
    CommandReply reply(kName, f.app.main, [&f](CommandOutcome) { ++f.answered; });
    CommandCall call(kName, f.args, "main", f.app, f.state);
    body(call, std::move(reply));
  }
  s.counters["answered"] = static_cast<double>(f.answered);
}
BENCHMARK(BM_DirectBody)->Iterations(100000)->Unit(benchmark::kNanosecond);

void BM_Dispatch(benchmark::State& s) {
  Fixture f;
  for (auto _ : s) {
    CommandReply reply(kName, f.app.main, [&f](CommandOutcome) { ++f.answered; });
    f.dispatcher->dispatch(kName, f.args, "main", std::move(reply));
  }
  // With the iteration count fixed at 100,000, this counter shows whether each request had its
  // reply.
  s.counters["answered"] = static_cast<double>(f.answered);
}
BENCHMARK(BM_Dispatch)->Iterations(100000)->Unit(benchmark::kNanosecond);

void BM_Lookup(benchmark::State& s) {
  const std::size_t before = g_allocations.load();
  for (auto _ : s) benchmark::DoNotOptimize(command_index(kName));
  // A total over all iterations, not a figure per lookup. The right side of an assignment is
  // evaluated first, so the count is read before the counters map allocates its new entry.
  s.counters["allocations"] = static_cast<double>(g_allocations.load() - before);
}
BENCHMARK(BM_Lookup)->Iterations(100000)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
