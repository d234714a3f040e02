// The streaming read path of a model answer: a 1 MB event stream of small
// text deltas served by the fake server on loopback, read through the HTTP
// client and the SSE reader. Reports events per second and how many bytes the
// path copies per event (the network copy into the response buffer, UTF-8
// decoding, line joining and event assembly).
//
// A third benchmark runs the OpenAI-family client over the same stream and
// folds its events into one answer.
//
// Run: build/bench/tamsu_bench_sse_stream_bench

#include <benchmark/benchmark.h>

#include <string>

#include "tamsu/core/cancel.hpp"
#include "tamsu/core/http/client.hpp"
#include "tamsu/core/http/sse.hpp"
#include "tamsu/provider/events.hpp"
#include "tamsu/provider/openai/provider.hpp"
#include "tamsu/testing/fake_http_server.hpp"

#include "sse_stream.hpp"

namespace {

using tamsu::core::CancellationToken;
using namespace tamsu::core::http;
using namespace tamsu::testing;

using tamsu::bench::kStreamBytes;
const auto make_stream = tamsu::bench::make_sse_stream;

// What happens to each event after it has been read. The provider's event
// parser and the fold into a whole answer plug in here so the figures cover
// the full path; for now the event is only touched.
inline void consume_event(const SseEvent& event, std::size_t& payload_bytes) {
  payload_bytes += event.data.size();
  benchmark::DoNotOptimize(event.data.data());
}

void report(benchmark::State& state, std::uint64_t events, std::uint64_t copied, std::uint64_t payload) {
  state.counters["events_per_second"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["bytes_copied_per_event"] =
      benchmark::Counter(events ? static_cast<double>(copied) / static_cast<double>(events) : 0.0);
  state.counters["payload_bytes_per_event"] =
      benchmark::Counter(events ? static_cast<double>(payload) / static_cast<double>(events) : 0.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kStreamBytes));
}

void BM_SseStreamOverLoopback(benchmark::State& state) {
  const std::string stream = make_stream();
  FakeHttpServer server;
  server.set_fallback(FakeResponse::event_stream(split_every(stream, static_cast<std::size_t>(state.range(0)))));
  HttpClient client(HttpClientOptions{std::chrono::seconds(30), std::chrono::seconds(300)});
  CancellationToken token;
  std::uint64_t events = 0, copied = 0, payload = 0;
  for (auto _ : state) {
    HttpRequest request;
    request.method = "POST";
    request.url = server.url("/v1/chat/completions");
    request.headers = {{"Content-Type", "application/json"}};
    request.body = R"({"model":"bench","stream":true})";
    auto result = client.send(std::move(request), token);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    SseReader reader;
    SseEvent event;
    std::size_t payload_bytes = 0;
    auto error = result.response().read_body([&](std::string_view piece) {
      reader.feed(piece);
      while (reader.next(event)) {
        consume_event(event, payload_bytes);
        ++events;
      }
      return true;
    });
    if (error || reader.failed()) {
      state.SkipWithError("stream failed");
      return;
    }
    copied += result.response().bytes_copied() + reader.bytes_copied();
    payload += payload_bytes;
  }
  report(state, events, copied, payload);
}
// Piece sizes: typical TLS record size, and small writes as a slow server makes them.
BENCHMARK(BM_SseStreamOverLoopback)->Arg(16384)->Arg(512)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reader alone on the same stream in memory, for comparison.
void BM_SseReaderInMemory(benchmark::State& state) {
  const std::string stream = make_stream();
  const std::size_t piece = static_cast<std::size_t>(state.range(0));
  std::uint64_t events = 0, copied = 0, payload = 0;
  for (auto _ : state) {
    SseReader reader;
    SseEvent event;
    std::size_t payload_bytes = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      reader.feed(std::string_view(stream).substr(at, piece));
      while (reader.next(event)) {
        consume_event(event, payload_bytes);
        ++events;
      }
    }
    copied += reader.bytes_copied();
    payload += payload_bytes;
  }
  report(state, events, copied, payload);
}
BENCHMARK(BM_SseReaderInMemory)->Arg(16384)->Arg(512)->Unit(benchmark::kMillisecond);

// The whole answer path: the OpenAI-family client parses each chunk into
// stream events, and the events are folded into one response.
void BM_ChatCompletionsParseAndFold(benchmark::State& state) {
  using namespace tamsu::provider;
  const std::string stream = make_stream();
  FakeHttpServer server;
  server.set_fallback(FakeResponse::event_stream(split_every(stream, 16384)));
  openai::OpenAiProvider provider;
  std::uint64_t events = 0;
  std::size_t text_bytes = 0;
  for (auto _ : state) {
    CompletionRequest request;
    request.model = "bench";
    RequestOptions options;
    options.provider = "bench";
    options.base_url = server.base_url() + "/v1";
    auto result = provider.complete(std::move(request), std::move(options));
    auto* list = std::get_if<std::vector<StreamEvent>>(&result);
    if (list == nullptr) {
      state.SkipWithError("stream failed");
      return;
    }
    auto folded = CollectedResponse::from_events(*list);
    text_bytes = folded.text.size();
    events += list->size();
    benchmark::DoNotOptimize(folded);
  }
  state.counters["events_per_second"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["answer_bytes"] = benchmark::Counter(static_cast<double>(text_bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kStreamBytes));
}
BENCHMARK(BM_ChatCompletionsParseAndFold)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
