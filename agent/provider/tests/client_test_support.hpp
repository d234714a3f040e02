/*
 * Drives a provider through an event channel and flattens the events into short strings, so that a
 * test can compare a whole stream with one list of literals. run_stream reads the channel after
 * the call has returned, while cancel_mid_body runs the call on a second thread because it must
 * react to an event while the response is still open. The other helpers prepare input:
 * event-stream responses cut at chosen places, options aimed at the fake server, and tool
 * definitions as JSON.
 */
#pragma once
// Helpers for the client tests: run a stream against the fake server, write
// events as short texts that compare well in assertions, and reshape
// recorded streams.

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/core/types/usage.hpp"
#include "tamsu/provider/events.hpp"
#include "tamsu/provider/provider.hpp"
#include "tamsu/testing/fake_http_server.hpp"

namespace tamsu::provider::test {

inline std::string source_name(core::types::CacheMetricsSource s) {
  switch (s) {
    case core::types::CacheMetricsSource::Unknown: return "unknown";
    case core::types::CacheMetricsSource::Official: return "official";
    case core::types::CacheMetricsSource::Estimated: return "estimated";
  }
  // Reached only by a value outside the three enumerators.
  return "?";
}

// The overload is picked by the event type that the variant holds. There is no catch-all, so an
// event type added without a text here stops the build.
inline std::string describe(const StreamEvent& event) {
  struct V {
    std::string operator()(const events::TextDelta& e) const { return "text:" + e.text; }
    std::string operator()(const events::ThinkingDelta& e) const { return "thinking:" + e.text; }
    std::string operator()(const events::ToolCallStart& e) const { return "tool_start:" + e.id + ":" + e.name; }
    std::string operator()(const events::ToolCallArgsDelta& e) const { return "tool_args:" + e.id + ":" + e.fragment; }
    std::string operator()(const events::ToolCallEnd& e) const { return "tool_end:" + e.id; }
    std::string operator()(const events::ServerToolStart& e) const { return "server_start:" + e.id + ":" + e.name; }
    std::string operator()(const events::ServerToolArgsDelta& e) const {
      return "server_args:" + e.id + ":" + e.fragment;
    }
    std::string operator()(const events::ServerToolEnd& e) const { return "server_end:" + e.id; }
    std::string operator()(const events::ServerToolResult& e) const {
      return "server_result:" + e.id + ":" + e.name + ":" + (e.is_error ? "error" : "ok");
    }
    // The order is input, output, cache read, cache write, source: "usage:20,30,100,0,official"
    // means 20 input and 30 output tokens, 100 read from the cache and none written.
    std::string operator()(const events::Usage& e) const {
      return "usage:" + std::to_string(e.input) + "," + std::to_string(e.output) + "," + std::to_string(e.cache_read) +
             "," + std::to_string(e.cache_write) + "," + source_name(e.cache_metrics_source);
    }
    std::string operator()(const events::Stop&) const { return "stop"; }
    std::string operator()(const events::Error& e) const { return "error:" + e.error.display(); }
  };
  return std::visit(V{}, event);
}

inline std::vector<std::string> describe_all(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

struct StreamRun {
  // Tests true when the call failed, so ASSERT_FALSE(run.result) is the check for success.
  StreamResult result;
  std::vector<StreamEvent> events;
  std::vector<std::string> texts() const { return describe_all(events); }
  // Covers failures returned by the call. An error sent as an event does not show here; look for
  // it in texts().
  std::string error_text() const { return result ? std::string(result->what()) : std::string(); }
};

inline StreamRun run_stream(const Provider& provider, const CompletionRequest& request, const RequestOptions& options) {
  auto [sender, receiver] = make_event_channel();
  StreamRun run;
  run.result = provider.stream(request, options, std::move(sender));
  // Nothing reads the channel while stream() runs, so the events of the whole stream wait in it
  // until this point.
  run.events = receiver.drain();
  return run;
}

// Starts a stream whose body stalls after its first part, cancels it once the
// first event has arrived and returns every event.
inline std::vector<StreamEvent> cancel_mid_body(const Provider& provider, const CompletionRequest& request,
                                                RequestOptions options, StreamResult& result) {
  auto [sender, receiver] = make_event_channel();
  // Relies on copies of the token sharing their state: cancelling this one has to reach the one
  // inside options.
  auto token = options.cancel;
  // The thread uses result, provider, request and options by reference, so they must stay alive,
  // and result must not be read, until the join.
  std::thread worker(
      [&, s = std::move(sender)]() mutable { result = provider.stream(request, options, std::move(s)); });
  std::vector<StreamEvent> events;
  if (auto first = receiver.recv()) events.push_back(std::move(*first));
  token.cancel();
  // Joining before the drain means that the call has finished, so events sent after the cancel are
  // collected too.
  worker.join();
  for (auto& e : receiver.drain()) events.push_back(std::move(e));
  return events;
}

// "\n" replaced by "\r\n".
inline std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Input should have bare newlines: "a\nb" becomes "a\r\nb", but an existing "\r\n" would end
    // up with two "\r".
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// The offsets in cuts divide the body into parts, so a test can put a boundary inside an event or
// even inside a character.
inline testing::FakeResponse sse_response(std::string_view body, std::vector<std::size_t> cuts = {}) {
  return testing::FakeResponse::event_stream(testing::split_at(body, cuts));
}

inline RequestOptions options_for(const testing::FakeHttpServer& server, std::string path = "") {
  RequestOptions options;
  options.provider = "test";
  options.base_url = server.base_url() + path;
  // With one attempt a refused request is reported at once; tests of retrying raise this.
  options.max_attempts = 1;
  options.base_delay_ms = 1;
  return options;
}

inline nlohmann::json tool(std::string name, std::string description = "", nlohmann::json parameters = nullptr) {
  nlohmann::json function = {{"name", std::move(name)}, {"description", std::move(description)}};
  // Null, the default, leaves the key out instead of sending "parameters": null.
  if (!parameters.is_null()) function["parameters"] = std::move(parameters);
  return {{"type", "function"}, {"function", std::move(function)}};
}

}  // namespace tamsu::provider::test
