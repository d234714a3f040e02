/*
 * Runs complete turns against a fake provider server and gathers their result, events and final
 * configuration for the tests to check. The harness makes a configuration that points at its
 * server, session and temporary folder; a test may alter it before passing it to one of two run
 * methods. One collects the events after the turn, the other hands them to a callback while it
 * runs. Helpers then read back the requests sent, the stored messages and the metrics.
 */
#pragma once
// A whole turn against the fake provider server: the real OpenAI-family
// client, a session in a real SQLite file behind its shared connection, the
// real tools plus the test's own, and every event the turn sent.

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "fake_provider.hpp"
#include "session_file.hpp"
#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/provider/openai/provider.hpp"
#include "tamsu/runtime/session_connections.hpp"
#include "tamsu/runtime/tool_registry.hpp"
#include "tamsu/runtime/turn_runner/run_turn.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace tamsu::runtime::turn_runner::test {

// What a turn leaves behind. The configuration is the one the turn handed back, since it was moved
// in at the start.
struct TurnRun {
  TurnResult result;
  std::vector<TurnEvent> events;
  TurnConfig config;

  // Copies the events of one type, in the order they were received.
  template <class E>
  std::vector<E> all() const {
    std::vector<E> out;
    for (const auto& e : events) {
      if (const auto* v = std::get_if<E>(&e)) out.push_back(*v);
    }
    return out;
  }
  template <class E>
  std::size_t count() const {
    return all<E>().size();
  }
};

struct TurnHarness {
  tamsu::testing::FakeHttpServer server;
  TestSession s;
  // Opened from the session's connection, so it has to be declared after the session.
  session::SessionConnection shared = open_sibling_conn(s.conn);

  TurnConfig config(std::vector<RegisteredTool> extra_tools = {}, std::vector<std::string> tool_names = {"read"}) {
    TurnConfig c;
    c.conn = shared;
    c.session_id = s.id;
    c.system_prompt = "You are a test.";
    c.model.id = "test-model";
    c.model.name = "Test model";
    c.model.provider = "openai";
    c.model.context_window = 200000;
    c.model.max_tokens = 1000;
    c.provider = std::make_shared<provider::openai::OpenAiProvider>();
    c.base_url = server.base_url();
    // The names are read before the tools are moved into the registry below. Adding them to the
    // selection keeps the extra tools available beside the built-in ones named by the caller.
    for (const auto& t : extra_tools) tool_names.emplace_back(t->name());
    c.tool_registry = ToolRegistry::from_builtin_and_extensions(std::move(extra_tools),
                                                                ToolSelection{ToolSelection::Only{tool_names}});
    c.tool_context.cwd = s.dir.path().string();
    c.tool_context.artifacts_dir = (s.dir.path() / "artifacts").string();
    c.request_metrics = std::make_shared<SharedRequestMetrics>();
    // Delays of a few milliseconds keep tests that go through retries short.
    c.retry.base_delay_ms = 5;
    c.retry.max_delay_ms = 50;
    return c;
  }

  // The channel is unbounded, so events can pile up while the turn runs and be drained afterwards
  // without a reader alongside.
  TurnRun run(TurnConfig c, std::string prompt = "hello") {
    auto [tx, rx] = core::async::make_unbounded_channel<TurnEvent>();
    auto [config_back, result] = tamsu::testing::run_sync(run_turn(std::move(c), std::move(tx), std::move(prompt)));
    TurnRun out{std::move(result), {}, std::move(config_back)};
    while (auto e = rx.try_receive()) out.events.push_back(std::move(*e));
    return out;
  }

  // Runs the turn while a second coroutine on the same context reads its
  // events as they come, so a test can act on one (cancel the turn, say).
  TurnRun run_watching(TurnConfig c, std::function<void(const TurnEvent&)> on_event, std::string prompt = "hello",
                       asio::io_context* io = nullptr) {
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = core::async::make_unbounded_channel<TurnEvent>();
    std::vector<TurnEvent> seen;
    // The coroutine takes what it needs as parameters rather than captures, so it does not depend
    // on the lambda object. The receiver and the list are references to locals that outlive the
    // run.
    auto watch = [](core::async::UnboundedReceiver<TurnEvent>& rx, std::vector<TurnEvent>& seen,
                    std::function<void(const TurnEvent&)> on_event) -> asio::awaitable<void> {
      // Ends when the channel closes, which is why the sender is moved into the turn: a copy kept
      // here would leave this loop waiting.
      while (auto e = co_await rx.receive()) {
        // The callback sees the event before it is moved into the list.
        on_event(*e);
        seen.push_back(std::move(*e));
      }
    };
    auto both = [](asio::awaitable<std::pair<TurnConfig, TurnResult>> turn,
                   asio::awaitable<void> watcher) -> asio::awaitable<std::pair<TurnConfig, TurnResult>> {
      // Waits for both, so events still queued when the turn ends are read too. The watcher yields
      // no value, so the result is the turn's pair alone.
      co_return co_await (std::move(turn) && std::move(watcher));
    };
    auto op = both(run_turn(std::move(c), std::move(tx), std::move(prompt)), watch(rx, seen, std::move(on_event)));
    asio::io_context own;
    // A test that needs the context itself, for a timer say, passes its own; otherwise the local
    // one is used.
    auto [config_back, result] = tamsu::testing::run_sync_on(io ? *io : own, std::move(op));
    return TurnRun{std::move(result), std::move(seen), std::move(config_back)};
  }

  // Requests count from zero; at() throws if the server received fewer, and a body that is not
  // JSON throws as well.
  nlohmann::json request_body(std::size_t i) { return nlohmann::json::parse(server.requests().at(i).body); }

  // The messages of the stored entries, oldest first.
  std::vector<core::types::AgentMessage> stored_messages() { return test::stored_messages(s.conn, s.id); }
};

// The records of a metrics file, one a line.
inline std::vector<nlohmann::json> metrics_records(const std::filesystem::path& path) {
  std::vector<nlohmann::json> records;
  // A file that cannot be opened gives an empty list, while a line that is not valid JSON throws.
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
  return records;
}

// Null for a message of another kind. The pointer leads into the message passed in, so it is valid
// only as long as that message.
inline const core::types::AssistantMessage* as_assistant(const core::types::AgentMessage& m) {
  return std::get_if<core::types::AssistantMessage>(&m.value);
}
inline const core::types::ToolResultMessage* as_tool_result(const core::types::AgentMessage& m) {
  return std::get_if<core::types::ToolResultMessage>(&m.value);
}
// Skips blocks of other kinds. No text block and an empty first text both give an empty string.
inline std::string first_text(const std::vector<core::types::ContentBlock>& content) {
  for (const auto& b : content) {
    if (const auto* t = std::get_if<core::types::ContentBlock::Text>(&b.value)) return t->text;
  }
  return {};
}

}  // namespace tamsu::runtime::turn_runner::test
