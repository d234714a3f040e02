/*
 * Drives a DesktopRuntimeSession built from the fixture's setup and checks both its in-memory
 * setup and the entries it leaves in the store. A session row is created lazily, so several tests
 * first show that a call writes nothing, then create the row or add a message and repeat the call.
 * Failed calls are checked for their message and for the state they leave behind.
 */
#include "tamsu/runtime/desktop/session.hpp"

#include <gtest/gtest.h>

#include "support/session_setup_fixture.hpp"
#include "tamsu/runtime/desktop/error.hpp"
#include "tamsu/runtime/session_connections.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/session/tasks.hpp"

namespace tamsu::runtime::desktop {
namespace {

namespace fs = std::filesystem;

class DesktopSession : public runtime::testing::SessionSetupTest {
 protected:
  DesktopSession() {
    // Gives the default provider a key to resolve, which the credential test expects to find again
    // after its choice is reset.
    set_env("OPENAI_API_KEY", "sk-test");
    setup_.session_id = "s1";
    setup_.tool_context.cwd = work_.path().string();
    setup_.system_prompt = "Base";
  }
  // Moves setup_ into the session, so a test adjusts setup_ before this call, makes it once, and
  // afterwards works with the session's own setup.
  DesktopRuntimeSession make(bool persona = true) {
    return DesktopRuntimeSession::from_setup(std::move(setup_), persona);
  }

  // Reads the raw type column in sequence order, so expected lists show the order of writing; a
  // session without entries gives an empty list.
  static std::vector<std::string> entry_types(DesktopRuntimeSession& s) {
    std::vector<std::string> out;
    auto stmt = s.setup.conn.prepare("SELECT type FROM entries WHERE session_id = ?1 ORDER BY seq");
    stmt.bind(1, s.setup.session_id);
    while (stmt.step()) out.push_back(stmt.text(0));
    return out;
  }
  // Appends straight to the store, past the session's own methods, to turn an empty conversation
  // into one with a message. The row must already exist.
  static void add_message(DesktopRuntimeSession& s) {
    session::SessionEntry::Message m;
    m.base = {session::EntryId::generate(), std::nullopt, core::time::Instant::now()};
    core::types::UserMessage user;
    user.content.push_back(core::types::ContentBlock::Text{"hi"});
    m.message = user;
    session::append_entry(s.setup.conn, s.setup.session_id, session::SessionEntry(std::move(m)));
  }
  template <class F>
  static std::string error_of(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<none>";
  }

  runtime::testing::TempDir work_{"desktop-session"};
};

TEST_F(DesktopSession, ThePersonaFollowsTheFlagOfTheConstructor) {
  auto chat = make(true);
  // The persona goes in front of the original prompt, separated from it by a blank line.
  EXPECT_TRUE(chat.setup.system_prompt.starts_with("<desktop_owner_agent_persona>\nYou are Tamsu,"));
  EXPECT_TRUE(chat.setup.system_prompt.ends_with("\n\nBase"));
  // Refreshing must replace the persona block rather than put a second one before it.
  const std::string once = chat.setup.system_prompt;
  chat.refresh_saved_agent_persona();
  EXPECT_EQ(chat.setup.system_prompt, once);

  // With the flag off, a refresh removes the block and its separator, leaving exactly the original
  // "Base".
  chat.saved_agent_persona = false;
  chat.refresh_saved_agent_persona();
  EXPECT_EQ(chat.setup.system_prompt, "Base");
}

TEST_F(DesktopSession, ThinkingIsClampedToTheModelAndRecordedOnlyWhenItChanges) {
  // Has to be set before make() moves the setup away; a model without reasoning allows no level
  // but "off" here.
  setup_.model.reasoning = false;
  auto s = make();
  s.ensure_session_row_created();
  // The bad text is refused before anything changes: the level stays "high", and the entry list
  // below holds no trace of this call.
  EXPECT_EQ(error_of([&] { s.set_thinking("warm"); }), "Unknown thinking level: warm");
  EXPECT_EQ(s.setup.thinking_level, "high");

  // The text is trimmed and its case ignored, then "high" is clamped to "off". The level thereby
  // moves from high to off, which is what gets recorded.
  s.set_thinking("  High ");
  EXPECT_EQ(s.setup.thinking_level, "off");
  EXPECT_EQ(entry_types(s), std::vector<std::string>{"thinking_level_change"});
  // "High" clamps to "off" again, the level already in place, so the count stays at 1.
  s.set_thinking("High");
  EXPECT_EQ(entry_types(s).size(), 1u) << "the same text again records nothing";
}

TEST_F(DesktopSession, AModelChangeIsRecordedOnlyInAConversationThatHasMessages) {
  auto s = make();
  // A model id that isn't known is accepted when its provider is; an unknown provider, as in
  // "nosuch/x" below, is refused.
  s.set_model("openai/brand-new-model");
  EXPECT_EQ(s.setup.model.id, "brand-new-model");
  EXPECT_FALSE(session::get_session(s.setup.conn, "s1")) << "no row: nothing written";

  s.ensure_session_row_created();
  ASSERT_TRUE(session::get_session(s.setup.conn, "s1"));
  s.set_model("openai/second-model");
  EXPECT_TRUE(entry_types(s).empty()) << "a row without messages records nothing";

  // The message is what makes the next model change worth recording; the two earlier changes are
  // not added afterwards.
  add_message(s);
  s.set_model("openai/third-model");
  EXPECT_EQ(entry_types(s), (std::vector<std::string>{"message", "model_change"}));
  // A refused model leaves the previous one selected.
  EXPECT_EQ(error_of([&] { s.set_model("nosuch/x"); }), "Unknown model: nosuch/x");
  EXPECT_EQ(s.setup.model.id, "third-model");
}

TEST_F(DesktopSession, AnExplicitConfigurationCreatesTheRowAndRecordsBothChanges) {
  auto s = make();
  // Unlike set_model, this creates the row itself and records without any message, the model first
  // and the thinking level second.
  s.set_explicit_config(std::string("openai/brand-new-model"), std::string("minimal"));
  ASSERT_TRUE(session::get_session(s.setup.conn, "s1"));
  EXPECT_EQ(entry_types(s), (std::vector<std::string>{"model_change", "thinking_level_change"}));
  // With neither value given there is nothing to record.
  s.set_explicit_config(std::nullopt, std::nullopt);
  EXPECT_EQ(entry_types(s).size(), 2u);
}

TEST_F(DesktopSession, TheCredentialChoiceMustBeTheModelsProvider) {
  auto s = make();
  // Starts with an override in place so that its removal can be observed.
  s.setup.auth_choice_override = session_bootstrap::SessionAuthChoiceOverride{"openai", "x"};
  // An empty provider is accepted, and this choice drops the override instead of storing a new
  // one.
  s.set_auth_choice("", "local-active-api-key");
  EXPECT_FALSE(s.setup.auth_choice_override);
  EXPECT_EQ(s.setup.credential, "sk-test") << "the credential is resolved again";

  // The provider is trimmed before it is compared and reported, so the message shows it without
  // the spaces.
  EXPECT_EQ(error_of([&] { s.set_auth_choice(" anthropic ", "local-active-api-key"); }),
            "Auth choice provider anthropic does not match selected model provider openai");
  EXPECT_EQ(error_of([&] { s.set_auth_choice("openai", "no-such-choice"); }),
            "Unknown auth choice for openai: no-such-choice");
  // Neither failed call may leave an override behind.
  EXPECT_FALSE(s.setup.auth_choice_override);
}

TEST_F(DesktopSession, VisibleTasksAreStoredWithTheirStatusFolded) {
  auto s = make();
  s.sync_visible_task_records({});
  EXPECT_FALSE(session::get_session(s.setup.conn, "s1")) << "an empty list writes nothing";

  auto task = [](std::string id, std::string title, std::string status) {
    DesktopVisibleTaskRecord r;
    r.task_id = std::move(id);
    r.title = std::move(title);
    r.status = std::move(status);
    return r;
  };
  // Id, title and status are trimmed. "Completed" and "closed" fold to closed and "FAILED" to
  // failed regardless of case, while "done" is not among the finished words and becomes open. A
  // task whose title is blank is skipped.
  s.sync_visible_task_records({task(" t1 ", " One ", " Completed "), task("t2", "Two", "done"),
                               task("t3", "  ", "open"), task("t4", "Four", "FAILED"), task("t5", "Five", "closed")});
  ASSERT_TRUE(session::get_session(s.setup.conn, "s1"));
  auto status = [&](const char* id) {
    auto t = session::get_task(s.setup.conn, "s1", id);
    return t ? t->status : std::string("<missing>");
  };
  EXPECT_EQ(status("t1"), "closed");
  EXPECT_EQ(session::get_task(s.setup.conn, "s1", "t1")->title, "One");
  EXPECT_EQ(status("t2"), "open");
  EXPECT_EQ(status("t3"), "<missing>");
  EXPECT_EQ(status("t4"), "failed");
  EXPECT_EQ(status("t5"), "closed");
}

TEST_F(DesktopSession, RetargetingWithoutAStoreStillChangesTheId) {
  auto s = make();
  s.ensure_session_row_created();
  // The id is assigned before the missing connection is reported, so the caller sees an error
  // although the session already points to "s2".
  EXPECT_EQ(error_of([&] { retarget_runtime_setup_session(s.setup, "s2"); }), "Session DB connection is unavailable");
  EXPECT_EQ(s.setup.session_id, "s2");
  EXPECT_FALSE(session_row_exists(s.setup)) << "the new id's row is not there yet";
  EXPECT_EQ(error_of([&] { s.set_task_operator_runner(nullptr); }), "Session DB connection is unavailable");

  // With a second connection in place the same call completes and also installs the task operator
  // runtime.
  s.setup.sibling_conn = runtime::open_sibling_conn(s.setup.conn);
  retarget_runtime_setup_session(s.setup, "s3");
  EXPECT_TRUE(s.setup.tool_context.task_operator_runtime);
  s.set_scheduled_tasks_cloud_runtime("http://127.0.0.1:9", "token");
  EXPECT_TRUE(s.setup.tool_context.scheduled_tasks_runtime);
}

TEST_F(DesktopSession, SlashCommandsAreTheSetupsItemsInOrder) {
  // "/b" stands before "/a" so that any sorting would show. An item holds label, inserted text and
  // description; in a command the last two change places.
  setup_.slash_items = {{"/b", "/b ", std::string("second")}, {"/a", "/a", std::nullopt}};
  auto s = make();
  const auto commands = s.slash_commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], (DesktopChatSlashCommand{"/b", std::string("second"), "/b "}));
  EXPECT_EQ(commands[1], (DesktopChatSlashCommand{"/a", std::nullopt, "/a"}));
}

}  // namespace
}  // namespace tamsu::runtime::desktop
