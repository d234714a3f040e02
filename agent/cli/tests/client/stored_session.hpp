#pragma once
// A session stored in the harness's SQLite file before the controller runs,
// read back after it ended, and small waits on the harness's loop.

#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include "controller_harness.hpp"
#include "tamsu/session/tree_navigation.hpp"
#include "turn_runner/session_file.hpp"

namespace tamsu::cli::client::test {

using namespace std::chrono_literals;

// Entries appended to the harness's session file under chosen parents,
// through a connection of its own that outlives the controller.
struct StoredTree {
  ControllerHarness& h;
  session::sqlite::Connection db;
  explicit StoredTree(ControllerHarness& harness) : h(harness), db(session::open_db(h.dir.path() / "sessions.db")) {
    session::create_session_with_id(db, h.session_id, h.work.string());
    h.controller->session_row_created = true;
  }
  std::string add(core::types::AgentMessage message, std::optional<std::string> parent) {
    return runtime::turn_runner::test::append_message(db, h.session_id, std::move(message), std::move(parent));
  }
  std::string user(std::string text, std::optional<std::string> parent) {
    return add(runtime::turn_runner::test::user_message(std::move(text)), std::move(parent));
  }
  std::string assistant(std::string text, std::optional<std::string> parent,
                        std::vector<core::types::AssistantContent::ToolCall> calls = {}) {
    return add(runtime::turn_runner::test::assistant_message(std::move(text), std::move(calls)), std::move(parent));
  }
  std::optional<std::string> leaf() {
    auto row = session::get_session(db, h.session_id);
    return row ? row->leaf_id : std::nullopt;
  }
  std::vector<session::SessionEntry> entries() {
    std::vector<session::SessionEntry> out;
    for (const auto& row : session::get_entries(db, h.session_id)) out.push_back(session::parse_entry(row));
    return out;
  }
  std::optional<std::string> parent_of(const std::string& id) {
    auto row = session::get_entry(db, h.session_id, id);
    return row ? row->parent_id : std::nullopt;
  }
};

// q1 - a1 - q2 - a2 (the leaf): the usual session of two prompts.
struct TwoPrompts : StoredTree {
  std::string q1, a1, q2, a2;
  explicit TwoPrompts(ControllerHarness& harness) : StoredTree(harness) {
    q1 = user("first question", std::nullopt);
    a1 = assistant("first answer", q1);
    q2 = user("second\nquestion", a1);
    a2 = assistant("second answer", q2);
  }
};

inline bool status_seen(const ControllerHarness& h, std::string_view text) {
  auto s = h.statuses();
  return std::find(s.begin(), s.end(), text) != s.end();
}

// Every `period` on the harness's loop until `step` says it is done.
inline void poll_on_loop(ControllerHarness& h, std::function<bool()> step, std::chrono::milliseconds period = 5ms) {
  auto body = [](asio::io_context& io, std::function<bool()> step,
                 std::chrono::milliseconds period) -> asio::awaitable<void> {
    asio::steady_timer timer(io);
    while (!step()) {
      timer.expires_after(period);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  asio::co_spawn(h.io, body(h.io, std::move(step), period), asio::detached);
}

}  // namespace tamsu::cli::client::test
