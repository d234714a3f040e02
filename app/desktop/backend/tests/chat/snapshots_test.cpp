// Model-created subsessions as the interface sees them: stored in the real
// session store, overlaid with the live background turn of the turn table.

#include "tamsu/desktop/chat/background_tasks/snapshots.hpp"

#include <gtest/gtest.h>

#include "chat_session_fixture.hpp"
#include "tamsu/runtime/desktop/background_sessions.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::desktop::chat::background_tasks::snapshots {
namespace {

using nlohmann::json;

// Each test starts from one stored child of "parent" with two messages and no live turn. A test
// then adds a turn, changes it in place and takes a new snapshot, so differences between snapshots
// come from the turn table.
class Subsessions : public test::ChatSessionTest {
 protected:
  Subsessions() {
    auto conn = rd::open_sessions_db();
    session::create_session_with_id(conn, "parent", work().string());
    // Started by the parent's turn that answered the request "msg_req_1".
    child_ = rd::create_background_session(work().string(), "parent", "msg_req_1", "Research");
    rd::activate_background_runtime_session(child_);
    // Needs child_ to be set already, since say appends to that session.
    say(conn, "user", "look it up");
    say(conn, "assistant", "on it");
  }
  void say(session::sqlite::Connection& conn, const std::string& role, const std::string& text) {
    // The callback receives the current leaf, which becomes the parent of the new entry. The
    // second call therefore hangs its message under the first, and the order of the calls is the
    // order of the conversation.
    session::append_entry_at_leaf(conn, child_, [&](std::optional<session::EntryId> parent) {
      session::SessionEntry::Message m;
      m.base = {session::EntryId::generate(), parent, core::time::Instant::now()};
      if (role == "user") {
        core::types::UserMessage user;
        user.content.push_back(core::types::ContentBlock::Text{text});
        // Any role other than "user" is stored as an assistant message.
        m.message = user;
      } else {
        core::types::AssistantMessage answer;
        answer.content.push_back(core::types::AssistantContent::Text{text});
        m.message = answer;
      }
      return session::SessionEntry(std::move(m));
    });
  }
  // A background turn of the child in the turn table.
  DesktopChatTurnHandle live(std::string id, std::int64_t started, bool completed = false) {
    DesktopChatTurnSnapshot s;
    s.id = std::move(id);
    s.session_id = child_;
    s.started_at_ms = started;
    s.completed = completed;
    auto handle = DesktopChatTurnHandle::create(s);
    auto insert = [](DesktopChatManager m, DesktopChatTurnHandle h) -> asio::awaitable<void> {
      const std::string turn_id = snapshot_turn(h).id;
      {
        // The table lock is released before the lock on the background ids is taken, so the two
        // are not held together. The turn is in the table before its id is listed.
        auto table = co_await m.turns->lock();
        table->insert_or_assign(turn_id, h);
      }
      auto ids = co_await m.background_turn_ids->lock();
      ids->insert(turn_id);
    };
    run(insert(manager_, handle));
    return handle;
  }
  static void edit(const DesktopChatTurnHandle& h, const std::function<void(DesktopChatTurnSnapshot&)>& change) {
    // The handle in the table shares this state, so a change made here through the test's own copy
    // shows up in the next snapshot. The mutex guards the snapshot during the edit.
    std::lock_guard lock(h.state->mutex);
    change(h.state->snapshot);
  }
  // Goes through the JSON text, so the tests check the field names the interface receives and not
  // the C++ members.
  json snapshot() { return json::parse(to_json_text(run(subsession_snapshot(manager_, child_)))); }

  std::string child_;
};

TEST_F(Subsessions, IdsAndStoredSnapshotsWithoutALiveTurn) {
  // "parent" is stored as well but is not listed.
  EXPECT_EQ(run(subsession_ids()), std::vector<std::string>{child_});
  const std::string text = to_json_text(run(subsession_snapshot(manager_, child_)));
  // Compared as raw text because parsing into nlohmann::json sorts the keys and would lose the
  // field order.
  EXPECT_TRUE(text.starts_with(R"({"canResume":false,"turnId":null,"activity":{},"sessionId":")")) << text;
  const auto s = snapshot();
  EXPECT_EQ(s["canResume"], false);
  EXPECT_TRUE(s["turnId"].is_null());
  EXPECT_EQ(s["activity"], json::object());
  EXPECT_EQ(s["parentSessionId"], "parent");
  EXPECT_EQ(s["parentRequestId"], "msg_req_1");
  EXPECT_EQ(s["title"], "Research");
  ASSERT_EQ(s["messages"].size(), 2u);
  EXPECT_EQ(s["messages"][1]["text"], "on it");
  const std::string stored_status = s["status"];
  EXPECT_EQ(stored_status, rd::background_runtime_snapshot(child_).inspection.status) << "as stored";

  // Two different refusals: "parent" exists but no model created it, while "nope" is not stored at
  // all.
  EXPECT_EQ(test::error_of([&] { run(subsession_snapshot(manager_, "parent")); }),
            "Session is not a model-created subsession");
  EXPECT_EQ(test::error_of([&] { run(subsession_snapshot(manager_, "nope")); }), "Subsession not found");
}

TEST_F(Subsessions, TheLatestLiveTurnOverlaysStatusToolsAndItsReply) {
  // The later start, 200 against 100, decides which turn is shown; the older one is also finished
  // already.
  auto older = live("t-old", 100, true);
  auto newer = live("t-new", 200);
  auto s = snapshot();
  EXPECT_EQ(s["turnId"], "t-new");
  EXPECT_EQ(s["status"], "running");
  EXPECT_EQ(s["messages"].size(), 2u) << "no reply streamed yet: the stored messages stay";

  edit(newer, [](auto& t) {
    t.assistant_text = "half an answer";
    DesktopChatToolSnapshot tool;
    tool.id = "c1";
    tool.name = "read";
    tool.status = "running";
    tool.arguments = "{}";
    t.tools.push_back(tool);
  });
  s = snapshot();
  EXPECT_EQ(
      s["activity"].dump(),
      R"({"tools":[{"arguments":"{}","id":"c1","isError":false,"liveOutput":"","name":"read","status":"running"}]})");
  // Still two: the live reply takes the place of the stored answer "on it" instead of being added
  // as a third message. Its id is "live:" plus the turn id, and its time is the start of the turn,
  // 200.
  ASSERT_EQ(s["messages"].size(), 2u);
  EXPECT_EQ(s["messages"][0]["text"], "look it up");
  EXPECT_EQ(s["messages"][1],
            (json{{"id", "live:t-new"}, {"role", "assistant"}, {"text", "half an answer"}, {"timestampMs", 200}}));

  // The turn's own words are mapped for the interface: cancelled becomes stopped, complete becomes
  // done, and failed stays. The cases are applied one after another to the same turn, so the last
  // must set succeeded back to false after the second made it true.
  const std::pair<std::function<void(DesktopChatTurnSnapshot&)>, std::string> endings[] = {
      {[](auto& t) { t.completed = true, t.status = "cancelled"; }, "stopped"},
      {[](auto& t) { t.completed = true, t.status = "complete", t.succeeded = true; }, "done"},
      {[](auto& t) { t.completed = true, t.status = "failed", t.succeeded = false; }, "failed"},
  };
  for (const auto& [end, status] : endings) {
    SCOPED_TRACE(status);
    edit(newer, end);
    s = snapshot();
    EXPECT_EQ(s["status"], status);
    // The turn still carries "half an answer", but once it is completed the stored reply is shown
    // again.
    EXPECT_EQ(s["messages"][1]["text"], "on it") << "a finished turn adds no live reply";
  }
}

TEST_F(Subsessions, ALoadedSubsessionCanBeResumed) {
  // The child already has a row; what changes is that a runtime now sits in the session table
  // under its id. No turn is live here, so canResume depends on the loaded runtime and not on a
  // running turn.
  auto load = [](DesktopChatManager m, std::string id, std::filesystem::path cwd) -> asio::awaitable<void> {
    auto runtime = co_await rd::DesktopRuntimeSession::create_with_id(cwd, id);
    auto table = co_await m.sessions->lock();
    table->insert_or_assign(id, share_runtime_session(std::move(runtime)));
  };
  run(load(manager_, child_, work()));
  EXPECT_EQ(snapshot()["canResume"], true);
}

}  // namespace
}  // namespace tamsu::desktop::chat::background_tasks::snapshots
