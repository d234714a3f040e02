#pragma once
// The controller on a private io_context with the channel ends the UI would
// hold: a scripted submission sender, every command collected (and reacted
// to), a private home set in the environment, a session database in its
// temporary folder, and the real turn runner streaming from the fake
// chat-completions server on 127.0.0.1.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "tamsu/cli/client/controller.hpp"
#include "tamsu/core/agent_session_runtime/host.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/provider/openai/provider.hpp"
#include "tamsu/runtime/session_connections.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/testing/loopback.hpp"
#include "tamsu/testing/run_sync.hpp"
#include "test_home.hpp"
#include "test_renderer.hpp"
#include "turn_runner/turn_harness.hpp"

namespace tamsu::cli::client::test {

namespace cmd = ::tamsu::tui::events::cmd;
namespace sub = ::tamsu::tui::events::sub;
using core::env::ScopedOverride;
using runtime::turn_runner::test::sse;
using runtime::turn_runner::test::sse_chunk;
using runtime::turn_runner::test::sse_done;
using runtime::turn_runner::test::sse_text;
using runtime::turn_runner::test::sse_tool_call;
using runtime::turn_runner::test::text_answer;
using runtime::turn_runner::test::tool_answer;
using ::tamsu::tui::events::TuiCommand;
using ::tamsu::tui::events::TuiNoteKind;
using ::tamsu::tui::events::TuiSubmission;

inline std::string bash_call(std::string id, std::string command) {
  return sse_tool_call(0, id, "bash", nlohmann::json{{"command", command}}.dump());
}

// A stream that sends its first words, then stalls before the rest: for
// `stall`, or until `gate` opens (the test opens it once what it sent during
// the turn was answered).
inline tamsu::testing::FakeResponse slow_answer(std::chrono::milliseconds stall,
                                                std::shared_ptr<tamsu::testing::Gate> gate = nullptr) {
  return tamsu::testing::FakeResponse::event_stream(
      {tamsu::testing::BodyPart{sse_text("partial ")},
       tamsu::testing::BodyPart{sse_text("rest") + sse_chunk(nlohmann::json::object(), "stop") + sse_done(), stall,
                                std::move(gate)}});
}
inline tamsu::testing::FakeResponse gated_answer(std::shared_ptr<tamsu::testing::Gate> gate) {
  return slow_answer(std::chrono::milliseconds(0), std::move(gate));
}

class ControllerHarness : public cli::test::ScopedTestHome {
 public:
  tamsu::testing::FakeHttpServer server;
  // Where the known providers' model lists are asked for: no list by default.
  tamsu::testing::FakeHttpServer model_lists;
  tamsu::testing::RefusingPort no_local_server;
  asio::io_context io;
  std::string session_id = "11111111-2222-4333-8444-555555555555";

  std::optional<core::async::UnboundedSender<TuiSubmission>> submissions;
  std::vector<TuiCommand> seen;
  // Called for every command the controller sends, after it is recorded.
  std::function<void(const TuiCommand&)> react;
  // Once true (checked after each command), the UI goes away.
  std::function<bool()> done_when;
  std::unique_ptr<TuiController> controller;
  std::exception_ptr run_error;
  bool finished = false;

  explicit ControllerHarness(tools::ToolExecutionPolicy policy = tools::ToolExecutionPolicy::Safety) {
    auto [commands_tx, commands_rx] = core::async::make_unbounded_channel<TuiCommand>();
    auto [submissions_tx, submissions_rx] = core::async::make_unbounded_channel<TuiSubmission>();
    auto [approvals_tx, approvals_rx] = core::async::make_unbounded_channel<PendingApprovalRequest>();
    commands_rx_.emplace(std::move(commands_rx));
    submissions_rx_.emplace(std::move(submissions_rx));
    submissions.emplace(std::move(submissions_tx));

    runtime::session_bootstrap::SessionRuntimeSetup setup{.conn = session::open_db(dir.path() / "sessions.db")};
    setup.session_id = session_id;
    setup.provider = std::make_shared<provider::openai::OpenAiProvider>();
    setup.model.id = "test-model";
    setup.model.name = "Test model";
    setup.model.provider = "openai";
    setup.model.context_window = 200000;
    setup.model.max_tokens = 1000;
    setup.credential = "test-key";
    setup.auth = runtime::login::ResolvedProviderAuth{"openai",
                                                      "test-key",
                                                      {},
                                                      {},
                                                      {},
                                                      runtime::login::AuthSource::AuthFile,
                                                      runtime::login::ProviderAuthMethod::ApiKey};
    setup.base_url = server.base_url();
    setup.tool_registry = runtime::ToolRegistry::from_builtin_and_extensions(
        {}, runtime::ToolSelection{runtime::ToolSelection::Only{{"read", "bash"}}});
    setup.tool_context.cwd = work.string();
    setup.tool_context.artifacts_dir = (dir.path() / "artifacts").string();
    setup.tool_context.execution_policy = policy;
    setup.tool_context.tool_approval = make_tool_approval_callback(std::move(approvals_tx));
    setup.thinking_level = "off";
    setup.sibling_conn = runtime::open_sibling_conn(setup.conn);
    setup.request_metrics = std::make_shared<runtime::turn_runner::SharedRequestMetrics>();
    setup.retry.base_delay_ms = 5;
    setup.retry.max_delay_ms = 50;

    core::agent_session_runtime::AgentSessionRuntimeBootstrap bootstrap;
    bootstrap.model = core::agent_session::ModelRef{"openai", "test-model"};
    auto handle = core::agent_session_runtime::create_agent_session_runtime(bootstrap, {work.string(), {}});
    core::agent_session_runtime::AgentSessionRuntimeHost host{std::move(bootstrap), std::move(handle)};
    controller = std::make_unique<TuiController>(std::move(host), runtime::session_bootstrap::SessionUiOptions{},
                                                 std::move(setup), std::move(commands_tx), std::move(approvals_rx),
                                                 std::make_shared<TestRenderer>());
    controller->spawn_update_check = false;
    const std::string lists = model_lists.base_url();
    for (const auto& row : runtime::login::provider_table()) {
      if (!row.api_origin.empty()) controller->model_list_origins.api[std::string(row.id)] = lists;
    }
    controller->model_list_origins.local["lm-studio"] = no_local_server.url() + "/v1";
    controller->model_list_origins.local["ollama"] = no_local_server.url() + "/v1";
  }

  session::sqlite::Connection& conn() { return controller->setup.conn; }

  // Runs one of the controller's steps to its end on the harness's context.
  template <class T>
  T await(asio::awaitable<T> step) {
    return tamsu::testing::run_sync_on(io, std::move(step));
  }

  void send(TuiSubmission submission) {
    if (submissions) submissions->send(std::move(submission));
  }
  void close_ui() { submissions.reset(); }

  // Runs the controller until it returns (or the limit passes).
  void run(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto body = controller->run(std::move(*submissions_rx_));
    asio::co_spawn(io, std::move(body), [this](std::exception_ptr e) {
      run_error = e;
      finished = true;
      // The command channel closes with the controller.
      controller.reset();
    });
    asio::co_spawn(io, ui(), [](std::exception_ptr) {});
    io.restart();
    io.run_for(limit);
  }

  template <class C>
  std::vector<C> all() const {
    std::vector<C> out;
    for (const auto& c : seen) {
      if (const auto* v = std::get_if<C>(&c)) out.push_back(*v);
    }
    return out;
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& s : all<cmd::SetStatus>()) out.push_back(s.text);
    return out;
  }
  std::vector<std::string> notes(TuiNoteKind kind) const {
    std::vector<std::string> out;
    for (const auto& n : all<cmd::Note>()) {
      if (n.kind == kind) out.push_back(n.text);
    }
    return out;
  }
  // Position of the first command of kind C, or npos.
  template <class C>
  std::size_t first_index() const {
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (std::holds_alternative<C>(seen[i])) return i;
    }
    return std::string::npos;
  }

  // Takes what the controller sent so far without running anything.
  void drain() {
    while (auto command = commands_rx_->try_receive()) seen.push_back(std::move(*command));
  }

  // The idle controller: no turn, nothing queued.
  bool idle() const { return controller && !controller->turn_active && controller->queued_prompts.empty(); }

  std::vector<core::types::AgentMessage> stored_messages() {
    auto db = session::open_db(dir.path() / "sessions.db");
    return runtime::turn_runner::test::stored_messages(db, session_id);
  }

 private:
  asio::awaitable<void> ui() {
    for (;;) {
      auto command = co_await commands_rx_->receive();
      if (!command) co_return;
      seen.push_back(std::move(*command));
      if (react) react(seen.back());
      if (done_when && submissions && done_when()) close_ui();
    }
  }

  std::optional<core::async::UnboundedReceiver<TuiCommand>> commands_rx_;
  std::optional<SubmissionReceiver> submissions_rx_;
};

}  // namespace tamsu::cli::client::test
