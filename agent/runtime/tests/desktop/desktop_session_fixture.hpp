/*
 * Assembles sessions by hand, without the normal bootstrap, so that tests control each part. The
 * constructor settles the environment first; make then opens the store, fills a setup, aims its
 * model at the fake server and passes it to from_setup. Tests drive the result through run and
 * check what was stored with entry_types.
 */
#pragma once
// A desktop runtime session over the desktop's real session database in a
// sandboxed storage root, its OpenAI-family model answered by the fake
// server on 127.0.0.1, and the helpers its tests share.

#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "extensions/support.hpp"
#include "support/credential_fixture.hpp"
#include "tamsu/runtime/desktop/session.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/runtime/session_connections.hpp"
#include "tamsu/runtime/tool_registry.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace tamsu::runtime::desktop::test {

namespace fs = std::filesystem;

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<none>";
}

inline DesktopChatContextMessage identity_message(const std::string& request, const std::string& owner,
                                                  const std::string& requester, const std::string& agent = "a1") {
  DesktopChatContextMessage m;
  m.id = "identity";
  m.context_role = "runtimeIdentity";
  // The identity travels as JSON inside the message text. All names are fixed, so equal arguments
  // give equal text and a repeated identity can be told from a changed one.
  m.text = nlohmann::json{{"requestId", request},    {"agentId", agent},     {"agentName", "Ada"},
                          {"ownerAccountId", owner}, {"ownerName", "Owner"}, {"requesterAccountId", requester},
                          {"requesterName", "Req"}}
               .dump();
  return m;
}

class DesktopSessionTest : public ::testing::Test {
 protected:
  DesktopSessionTest() {
    for (const char* name : runtime::testing::kCredentialVariables) env_.emplace_back(name, std::nullopt);
    env_.emplace_back("TAMSU_AUTH_PATH", std::nullopt);
    // Set after the loop, so this value holds even if the variables cleared there include the same
    // name.
    env_.emplace_back("OPENAI_API_KEY", "sk-test");
  }

  // An ordinary chat (or a profiled session) whose row is not written yet.
  DesktopRuntimeSession make(bool persona = true, std::string id = "s1") {
    session_bootstrap::SessionRuntimeSetup setup{.conn = open_sessions_db()};
    // Takes setup.conn as its argument, so the main connection has to be open first.
    setup.sibling_conn = open_sibling_conn(setup.conn);
    setup.session_id = std::move(id);
    setup.tool_context.cwd = sb_.project().string();
    setup.tool_context.artifacts_dir = (sb_.root() / "artifacts").string();
    setup.tool_registry = ToolRegistry::from_builtin_and_extensions({}, ToolSelection{ToolSelection::Only{{"read"}}});
    setup.system_prompt = "Base";
    setup.thinking_level = "off";
    setup.request_metrics = std::make_shared<turn_runner::SharedRequestMetrics>();
    // Waits between retries start at 5 ms and are capped at 20 ms, which keeps tests that go
    // through several attempts quick.
    setup.retry.base_delay_ms = 5;
    setup.retry.max_delay_ms = 20;
    point_at_server(setup);
    auto out = DesktopRuntimeSession::from_setup(std::move(setup), persona);
    refresh_provider_runtime_fields(out);
    return out;
  }

  void point_at_server(session_bootstrap::SessionRuntimeSetup& setup) {
    setup.model.id = "test-model";
    setup.model.name = "Test model";
    setup.model.provider = "openai";
    setup.model.context_window = 200000;
    setup.model.max_tokens = 1000;
    setup.model.base_url = server_.base_url();
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    // The awaitable is a parameter and not a capture, so it lives in the coroutine frame for as
    // long as the coroutine runs.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    return std::move(*tamsu::testing::run_sync_on(io_, wrapped(std::move(op))));
  }

  // Custom entries and custom messages are listed by their custom_type, others by their row type,
  // in the order the store returns them. A session with nothing stored gives an empty list.
  static std::vector<std::string> entry_types(DesktopRuntimeSession& s) {
    std::vector<std::string> out;
    for (const auto& row : session::get_entries(s.setup.conn, s.setup.session_id)) {
      auto entry = session::parse_entry(row);
      if (const auto* custom = entry.as<session::SessionEntry::Custom>()) {
        out.push_back(custom->custom_type);
      } else if (const auto* message = entry.as<session::SessionEntry::CustomMessage>()) {
        out.push_back(message->custom_type);
      } else {
        out.push_back(row.type);
      }
    }
    return out;
  }

  ext_test::Sandbox sb_;
  // Declared after the sandbox and before the server, so on teardown the io_context and the server
  // go first, then the overrides, and the sandbox last.
  std::list<core::env::ScopedOverride> env_;
  tamsu::testing::FakeHttpServer server_;
  asio::io_context io_;
};

}  // namespace tamsu::runtime::desktop::test
