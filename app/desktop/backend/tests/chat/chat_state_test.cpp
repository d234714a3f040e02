// The chat state over real runtime sessions and both real stores: the draft,
// blank drafts, loaded sessions outside the catalogue, the canonical mirror
// and the reload of every loaded session's skills.

#include "tamsu/desktop/chat/chat_state.hpp"

#include <gtest/gtest.h>

#include "chat_session_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/commands/lifecycle.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/desktop/chat/session_lifecycle.hpp"
#include "tamsu/desktop/chat/transient_drafts.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::desktop::chat {
namespace {

class ChatState : public test::ChatSessionTest {
 protected:
  // Builds the state for one active session in the work folder. It blocks until the coroutine
  // ends, and an exception thrown inside reaches the test through the runtime's future.
  DesktopChatState state(std::string active) { return run(build_chat_state(manager_, work(), std::move(active))); }
  // A session stored in the work folder with the given name and no entries.
  std::string stored(const std::string& id, const std::string& name) {
    // The connection is local to the call, so it is closed again before a test builds a state from
    // the stored rows.
    auto conn = runtime::desktop::open_sessions_db();
    session::create_session_with_id(conn, id, work().string());
    session::set_session_name(conn, id, name);
    return id;
  }
  std::string stored_in(const std::string& id, const std::filesystem::path& folder, const std::string& name) {
    auto conn = runtime::desktop::open_sessions_db();
    session::create_session_with_id(conn, id, folder.string());
    session::set_session_name(conn, id, name);
    return id;
  }
  // A runtime loaded under its own id, not stored.
  std::string load_unstored(const std::string& id) {
    // The lambda captures nothing and takes its values as parameters, because a coroutine copies
    // its parameters into its own frame, while captures would stay in the lambda object.
    auto make = [](std::filesystem::path cwd, std::string id, DesktopChatManager m) -> asio::awaitable<void> {
      auto runtime = co_await rd::DesktopRuntimeSession::create_with_id(cwd, id);
      // The table lock is taken after the runtime exists, so the table isn't held while the
      // session is being created.
      auto table = co_await m.sessions->lock();
      table->insert_or_assign(id, share_runtime_session(std::move(runtime)));
    };
    run(make(work(), id, manager_));
    return id;
  }
  static void say(const std::string& id, const std::string& text) {
    auto conn = runtime::desktop::open_sessions_db();
    // The store passes in the current leaf, which becomes the new entry's parent; the first
    // message of a session gets no parent. This keeps repeated calls in one chain.
    session::append_entry_at_leaf(conn, id, [&](std::optional<session::EntryId> parent) {
      session::SessionEntry::Message m;
      m.base = {session::EntryId::generate(), parent, core::time::Instant::now()};
      m.message = core::types::UserMessage{{core::types::ContentBlock::Text{text}}, 0};
      return session::SessionEntry(std::move(m));
    });
  }
  // A null slot means that the manager's table holds no runtime under this id.
  bool loaded(const std::string& id) { return run(find_loaded_session(manager_, id)) != nullptr; }
  static std::vector<std::string> ids(const std::vector<rd::DesktopChatSessionSummary>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
  }
};

TEST_F(ChatState, WithoutSessionsTheDraftIsShownAndKept) {
  auto s = state("draft:local-chat");
  EXPECT_EQ(s.active_session_id, "draft:local-chat");
  EXPECT_TRUE(s.sessions.empty());
  EXPECT_EQ(s.active_session.id, "draft:local-chat");
  EXPECT_EQ(s.active_session.title, "New session");
  EXPECT_EQ(s.active_session.updated_at_label, "Draft");
  EXPECT_TRUE(s.active_session.draft);
  EXPECT_TRUE(s.active_session.messages.empty());
  EXPECT_EQ(s.active_session.provider, "local");
  EXPECT_FALSE(s.model_options.empty()) << "the fake provider's models";
  EXPECT_EQ(s.cwd, rd::display_path(work()));

  auto first = run(ensure_transient_draft_runtime(manager_, work()));
  auto second = run(ensure_transient_draft_runtime(manager_, work()));
  EXPECT_EQ(first, second) << "one draft per process";
  (void)state("draft:local-chat");
  // Building a state with the draft active must neither evict nor replace it: the table still
  // yields the same runtime under the draft's id.
  EXPECT_EQ(run(find_loaded_session(manager_, "draft:local-chat")), first);
}

TEST_F(ChatState, AStoredSessionWithoutMessagesOpensByItsIdAndIsListedOnce) {
  stored("blank", "  new SESSION ");  // the catalogue titles it anew
  stored("named", "Groceries");
  const auto s = state("blank");
  EXPECT_EQ(s.active_session_id, "blank");
  EXPECT_EQ(s.active_session.id, "blank");
  // Sorted before comparing, since this test is about which sessions are listed and not about
  // their order.
  std::vector<std::string> listed = ids(s.sessions);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"blank", "named"}));
}

TEST_F(ChatState, LoadedSessionsOutsideTheCatalogueAreListedOnce) {
  stored("kept", "Kept");
  // Sessions stored in this second folder fall outside the work folder's catalogue, so they can
  // reach the list only by being active or loaded.
  const auto away = dir_.path() / "away";
  std::filesystem::create_directories(away);
  stored_in("far-a", away, "Away");
  stored_in("far-b", away, "Far");
  load_unstored("unstored");  // a runtime without its row is a draft: never listed
  auto resume = [](std::filesystem::path cwd, std::string id, DesktopChatManager m) -> asio::awaitable<void> {
    // Unlike load_unstored, this resumes a session that already has its row, which is what lets
    // "far-b" appear in the list.
    auto runtime = co_await rd::DesktopRuntimeSession::resume(cwd, id);
    auto table = co_await m.sessions->lock();
    table->insert_or_assign(id, share_runtime_session(std::move(runtime)));
  };
  run(resume(work(), "far-b", manager_));
  // The list is made from what was loaded when the call began, and eviction shows afterwards:
  // "far-b" is still in this state's list but no longer in the manager's table.
  const auto s = state("far-a");
  EXPECT_EQ(ids(s.sessions), (std::vector<std::string>{"far-a", "kept", "far-b"}))
      << "the active one first, another loaded one last";
  EXPECT_FALSE(loaded("far-b")) << "evicted: neither active nor running";
  EXPECT_FALSE(loaded("unstored"));
  EXPECT_TRUE(loaded("far-a"));
  // With "far-b" evicted by the previous call, nothing brings it into the list any more, while
  // "far-a" stays as the active session.
  EXPECT_EQ(ids(state("far-a").sessions), (std::vector<std::string>{"far-a", "kept"}));
}

TEST_F(ChatState, AFailingMirrorIsOneLineOnStandardError) {
  stored("named", "Groceries");
  std::filesystem::create_directories(root() / "canonical-sessions.sqlite3");  // no database can open there
  ::testing::internal::CaptureStderr();
  // The state must come back in full although the mirror fails; the failure is reported beside it
  // and not thrown.
  const auto s = state("named");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.active_session_id, "named");
  EXPECT_TRUE(err.starts_with("Unable to sync desktop chat into canonical sessions: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(ChatState, TheShownChatIsMirroredUnlessItIsInternal) {
  stored("named", "Groceries");
  (void)state("named");
  // Asks the canonical store itself whether the session arrived, since the returned state doesn't
  // show whether the mirror ran.
  auto exists = canonical_sessions::commands::lifecycle::session_exists("named");
  ASSERT_TRUE(exists.ok()) << exists.error();
  EXPECT_TRUE(*exists);
}

TEST_F(ChatState, TheListingAndTheProjectGroupsComeFromTheStoreAsItIsNow) {
  stored("chat", "Groceries");
  const auto roof = dir_.path() / "roof";
  std::filesystem::create_directories(roof);
  // Stores a session in the project's folder and then sets its scope to "project" with that
  // folder, which places it in the project's group and keeps it out of the plain chat list.
  auto project_session = [&](const std::string& id, const std::string& name) {
    stored_in(id, roof, name);
    auto conn = runtime::desktop::open_sessions_db();
    session::update_session_scope(conn, id, "project", roof.string(), roof.string());
  };
  {
    // The block closes this connection before the first state is built.
    auto conn = runtime::desktop::open_sessions_db();
    runtime::desktop::register_project(conn, roof, "Roof");
  }
  project_session("tiles", "Tiles");
  auto s = state("chat");
  EXPECT_EQ(ids(s.sessions), std::vector<std::string>{"chat"});
  ASSERT_EQ(s.projects.size(), 1u);
  EXPECT_EQ(s.projects[0].name, "Roof");
  EXPECT_EQ(ids(s.projects[0].sessions), std::vector<std::string>{"tiles"});

  // The next state reads both lists again, whatever connection it reuses.
  stored("chat-2", "Errands");
  // One chat and one project session are added after the first state, so a list kept from that
  // call would be one entry short in both places.
  project_session("gutters", "Gutters");
  s = state("chat");
  std::vector<std::string> listed = ids(s.sessions);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"chat", "chat-2"}));
  ASSERT_EQ(s.projects.size(), 1u);
  listed = ids(s.projects[0].sessions);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"gutters", "tiles"}));
}

TEST_F(ChatState, AGroupChatShownHereIsNotMirroredIntoItsConversation) {
  stored("team", "Team");
  say("team", "only on this device");
  stored("solo", "Solo");
  say("solo", "mirrored");
  {
    auto db = canonical_sessions::open_db();
    ASSERT_TRUE(db.ok()) << db.error();
    // The row takes the same id as the local session "team" and has to exist before the state is
    // built, so that the mirror meets a conversation already marked as a group. "solo" gets no
    // such row and goes the ordinary way.
    db->get().exec(
        "INSERT INTO sessions (id, kind, title, status, created_by_identity_id, created_at_ms, updated_at_ms) "
        "VALUES ('team', 'group', 'Team', 'active', 'human:someone', 1, 1)");
  }
  (void)state("team");
  (void)state("solo");
  auto db = canonical_sessions::open_db();
  ASSERT_TRUE(db.ok()) << db.error();
  // COUNT(*) yields one row even when nothing matches, so a failing step means a broken query and
  // not an empty conversation.
  auto count = [&](const char* id) {
    auto st = db->get().prepare("SELECT COUNT(*) FROM session_messages WHERE session_id = ?1");
    st.bind(1, std::string_view(id));
    EXPECT_TRUE(st.step());
    return st.integer(0);
  };
  // Both sessions hold one local message. The group stays at 0 mirrored messages and the single
  // chat reaches 1, which shows that the zero comes from the group rule and not from a mirror that
  // never ran.
  EXPECT_EQ(count("team"), 0);
  EXPECT_EQ(count("solo"), 1) << "the check itself lets a chat of one through";
}

TEST_F(ChatState, AnUnknownActiveSessionFailsWithTheResumeSentence) {
  // "missing" is neither loaded nor stored, so building the state has to resume it, and the error
  // from that attempt comes through unchanged.
  EXPECT_EQ(test::error_of([&] { state("missing"); }), "No session matching 'missing'");
}

}  // namespace
}  // namespace tamsu::desktop::chat
