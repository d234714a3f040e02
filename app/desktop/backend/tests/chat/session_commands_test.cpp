// The session commands through the real dispatcher, over real runtime
// sessions and both real stores: a rename, a fork and a delete end to end,
// and every refusal in the order it is tested.

#include "tamsu/desktop/chat/session_commands.hpp"

#include "tamsu/desktop/chat/agent_commands.hpp"
#include "tamsu/desktop/chat/edit_undo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "chat_session_fixture.hpp"
#include "fake_app.hpp"
#include "tamsu/desktop/chat/session_actions.hpp"
#include "tamsu/desktop/chat/session_lifecycle.hpp"
#include "tamsu/desktop/chat/turns.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/runtime/desktop/store_upkeep.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/session/tree.hpp"

namespace tamsu::desktop::chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::testing::CommandHarness;
using desktop::testing::err;
using nlohmann::json;

// Drives the commands by name with JSON arguments, as a front end would, while the tests reach
// behind them through manager_ and the session store to set up states or check results.
class SessionCommands : public test::ChatSessionTest {
 protected:
  // The commands get a copy of manager_ that shares its session and turn tables, so what a test
  // erases or inserts through manager_ is what the next command sees.
  SessionCommands() { harness_.state.manage(std::make_shared<DesktopChatManager>(manager_)); }

  // For commands that must succeed. A failure is recorded but does not stop the test, and null
  // JSON is returned because the body of a failed command is a sentence, not a document to parse.
  json ok(std::string_view name, const json& args = json::object()) {
    auto outcome = harness_.invoke(name, args.dump());
    EXPECT_TRUE(outcome.ok) << name << ": " << outcome.body;
    return outcome.ok ? json::parse(outcome.body) : json();
  }
  // Hands back the raw outcome, so a refusal can be compared whole, flag and sentence together,
  // with err().
  shell::CommandOutcome call(std::string_view name, const json& args) { return harness_.invoke(name, args.dump()); }
  shell::CommandOutcome call_undo(const std::string& id, const std::string& tool) {
    return call("desktop_chat_undo_edit", {{"sessionId", id}, {"toolCallId", tool}});
  }

  // A new stored session with one exchange; its id.
  std::string chat(const std::string& text, const std::string& answer) {
    // The command answers a full state, and the session it has just made is the active one there.
    const std::string id = ok("desktop_chat_new_session")["activeSessionId"];
    auto conn = rd::open_sessions_db();
    say(conn, id, core::types::UserMessage{{core::types::ContentBlock::Text{text}}, 0});
    core::types::AssistantMessage reply;
    reply.content.push_back(core::types::AssistantContent::Text{answer});
    say(conn, id, reply);
    // The exchange was written straight to the store, so a runtime already loaded would not know
    // it. The coroutine takes its arguments by value, which keeps them in its own frame while it
    // waits for the lock.
    auto unload = [](DesktopChatManager m, std::string id) -> asio::awaitable<void> {
      auto table = co_await m.sessions->lock();
      table->erase(id);
    };
    run(unload(manager_, id));                            // the next state resumes it with its exchange
    ok("desktop_chat_state", {{"activeSessionId", id}});  // and mirrors it
    return id;
  }
  static void say(session::sqlite::Connection& conn, const std::string& id, core::types::AgentMessage message) {
    // The callback receives the current leaf as parent, so successive calls form one chain: the
    // answer written second hangs below the user message written first.
    session::append_entry_at_leaf(conn, id, [&](std::optional<session::EntryId> parent) {
      session::SessionEntry::Message m;
      m.base = {session::EntryId::generate(), parent, core::time::Instant::now()};
      m.message = message;
      return session::SessionEntry(std::move(m));
    });
  }
  // Keeps the order of the state's list, so comparing with a vector checks the order as well as
  // the absence of other sessions.
  static std::vector<std::string> listed(const json& state) {
    std::vector<std::string> out;
    for (const auto& s : state["sessions"]) out.push_back(s["id"]);
    return out;
  }
  // A turn of the session that has not completed, as a started one is.
  void running_turn(const std::string& session_id) {
    // Nothing drives this turn; it is only placed in the table. It therefore stays unfinished for
    // the rest of the test, and commands that look for a running task of this session find one.
    DesktopChatTurnSnapshot s;
    s.id = "turn-" + session_id;
    s.session_id = session_id;
    auto handle = DesktopChatTurnHandle::create(s);
    auto insert = [](DesktopChatManager m, DesktopChatTurnHandle h) -> asio::awaitable<void> {
      auto table = co_await m.turns->lock();
      table->insert_or_assign(h.state->snapshot.id, h);
    };
    run(insert(manager_, handle));
  }

  CommandHarness harness_{[](shell::CommandRegistry& registry) {
    register_session_commands(registry);
    register_agent_commands(registry);
  }};
};

TEST_F(SessionCommands, AChatIsRenamedForkedAndDeletedEndToEnd) {
  auto state = ok("desktop_chat_state");
  // With nothing stored, the state shows the draft under its fixed id, and the draft is not
  // counted among the sessions.
  EXPECT_EQ(state["activeSessionId"], "draft:local-chat");
  EXPECT_EQ(state["sessions"], json::array());
  EXPECT_EQ(state["activeSession"]["title"], "New session");

  const std::string id = chat("hi", "Hello there");
  EXPECT_NE(id, "draft:local-chat");
  state = ok("desktop_chat_state", {{"activeSessionId", id}});
  // This is a copy, not a reference, so the entry id can still be read from it after the rename
  // has replaced state.
  const auto messages = state["activeSession"]["messages"];
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  EXPECT_EQ(messages[1]["text"], "Hello there");
  EXPECT_EQ(listed(state), std::vector<std::string>{id});

  state = ok("desktop_chat_rename_session", {{"sessionId", id}, {"name", "  Trip  "}});
  EXPECT_EQ(state["activeSession"]["title"], "Trip");

  const std::string entry = messages[1]["entryId"];
  // The id is padded on purpose: it is trimmed before use, and sourceSessionId comes back without
  // the blanks. The fork point is the second message, the assistant's answer.
  auto fork = ok("desktop_chat_fork_session_from_message", {{"sessionId", " " + id + " "}, {"messageEntryId", entry}});
  const std::string forked = fork["forkedSessionId"];
  EXPECT_NE(forked, id);
  EXPECT_EQ(fork["sourceSessionId"], id);
  EXPECT_EQ(fork["canonicalOnly"], false);
  EXPECT_EQ(fork["state"]["activeSessionId"], forked);
  EXPECT_TRUE(session_exists_globally(forked)) << "the fork is stored";

  // The deleted session is also the one named as active, so the answer has to pick another to
  // show.
  state = ok("desktop_chat_delete_session_forever", {{"sessionId", forked}, {"activeSessionId", forked}});
  EXPECT_EQ(state["activeSessionId"], id) << "the most recent remaining session is shown";
  EXPECT_FALSE(session_exists_globally(forked));
  // A null activeSessionId is accepted. No session remains after this delete, so the state returns
  // to the draft.
  state = ok("desktop_chat_delete_session_forever", {{"sessionId", id}, {"activeSessionId", nullptr}});
  EXPECT_EQ(state["activeSessionId"], "draft:local-chat");
  EXPECT_EQ(state["sessions"], json::array());
}

TEST_F(SessionCommands, RenameActsOnExactlyTheNamedSession) {
  const std::string first = chat("one", "a1");
  const std::string second = chat("two", "a2");
  ok("desktop_chat_state", {{"activeSessionId", first}});  // `second` is no longer loaded
  // Blank ids and the draft's id give the bare sentence, while an unknown id is repeated in it.
  // The padded draft id shows that trimming comes before the comparison.
  const std::pair<std::string, std::string> refusals[] = {
      {"", "Session not found"},
      {"  ", "Session not found"},
      {" draft:local-chat ", "Session not found"},
      {"no-such-session", "Session not found: no-such-session"},
  };
  for (const auto& [given, sentence] : refusals) {
    SCOPED_TRACE(given);
    EXPECT_EQ(call("desktop_chat_rename_session", {{"sessionId", given}, {"name", "X"}}), err(sentence));
  }
  // The session exists here, so the refusal is about the name, which counts as empty once its
  // blanks are trimmed.
  EXPECT_EQ(call("desktop_chat_rename_session", {{"sessionId", second}, {"name", " \t"}}),
            err("Session name cannot be empty"));
  // The target is not the session shown before; the rename loads it and makes it the active one in
  // the answer.
  auto state = ok("desktop_chat_rename_session", {{"sessionId", second}, {"name", "Second"}});
  EXPECT_EQ(state["activeSessionId"], second);
  for (const auto& s : state["sessions"]) {
    // Comparing the two conditions checks both directions: the named session has the new title,
    // and no other session has it.
    EXPECT_EQ(s["title"] == "Second", s["id"] == second) << state["sessions"].dump();
  }
}

TEST_F(SessionCommands, ArchiveMoveAndDeleteRefuseInTheirOrder) {
  const std::string id = chat("hello", "hi");
  // The prefix marks a builder session. No such session is created here, so these refusals rest on
  // the form of the id and come before any search for a stored session.
  const std::string builder = "session:agent-builder:00000000-0000-4000-8000-000000000000";
  struct Case {
    const char* name;
    json args;
    std::string sentence;
  };
  // Several rows fix an order. The fork with both ids blank complains about the session first, and
  // a builder id gets its own sentence instead of "Session not found". The padded ids show
  // trimming: " nope " is reported as "nope".
  const Case cases[] = {
      {"desktop_chat_archive_session",
       {{"sessionId", " " + builder}},
       "Discard Agent Builder drafts from Tamsu Factory."},
      {"desktop_chat_archive_session", {{"sessionId", "draft:local-chat"}}, "Session not found"},
      {"desktop_chat_archive_session", {{"sessionId", " nope "}}, "Session not found: nope"},
      {"desktop_chat_move_session_to_project",
       {{"sessionId", builder}, {"projectRoot", "p"}},
       "Agent Builder conversations stay with their private draft."},
      {"desktop_chat_move_session_to_project", {{"sessionId", ""}, {"projectRoot", "p"}}, "Session not found"},
      {"desktop_chat_move_session_to_project",
       {{"sessionId", "nope"}, {"projectRoot", "p"}},
       "Session not found: nope"},
      {"desktop_chat_move_session_to_project",
       {{"sessionId", id}, {"projectRoot", "  "}},
       "Project folder is required"},
      {"desktop_chat_delete_session_forever",
       {{"sessionId", builder}},
       "Discard Agent Builder drafts from Tamsu Factory."},
      {"desktop_chat_delete_session_forever", {{"sessionId", "draft:local-chat"}}, "Session not found"},
      {"desktop_chat_delete_session_forever", {{"sessionId", "nope"}}, "Session not found: nope"},
      {"desktop_chat_fork_session_from_message",
       {{"sessionId", " "}, {"messageEntryId", " "}},
       "Source session id is required"},
      {"desktop_chat_fork_session_from_message",
       {{"sessionId", id}, {"messageEntryId", " \t"}},
       "Source message id is required"},
      {"desktop_chat_fork_session_from_message",
       {{"sessionId", "draft:local-chat"}, {"messageEntryId", "e"}},
       "Save the draft session before forking from it."},
      {"desktop_chat_fork_session_from_message",
       {{"sessionId", builder}, {"messageEntryId", "e"}},
       "Agent Builder conversations cannot be forked."},
      {"desktop_chat_fork_session_from_message",
       {{"sessionId", "nope"}, {"messageEntryId", "e"}},
       "Session not found: nope"},
      {"desktop_chat_update_session_config", {{"sessionId", builder}}, "Agent Builder session is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    // Compares the whole outcome, so a command that succeeded with a similar body would fail too.
    EXPECT_EQ(call(c.name, c.args), err(c.sentence));
  }
  // The move rows with a builder, blank or unknown session all name the usable folder "p". It
  // would exist now if the folder were resolved before the session was checked.
  EXPECT_FALSE(std::filesystem::exists(work() / "p")) << "refused before the folder was made";

  // From here the same stored session is refused for another reason. Its id and arguments are
  // valid, so what stands in the way is the unfinished turn, and each command has its own sentence
  // for it.
  running_turn(id);
  EXPECT_EQ(call("desktop_chat_archive_session", {{"sessionId", id}}),
            err("Stop the running task before hiding this session."));
  EXPECT_EQ(call("desktop_chat_move_session_to_project", {{"sessionId", id}, {"projectRoot", "p"}}),
            err("Stop the running task before moving this session."));
  EXPECT_EQ(call("desktop_chat_delete_session_forever", {{"sessionId", id}}),
            err("Stop the running task before deleting this session."));
  EXPECT_EQ(call("desktop_chat_update_session_config", {{"sessionId", id}, {"thinking", "high"}}),
            err("Stop the running task before changing this session's model or thinking level."));
  // The refused delete must not have removed anything.
  EXPECT_TRUE(session_exists_globally(id));
}

TEST_F(SessionCommands, ArchiveAndMoveChangeWhatIsShown) {
  const std::string first = chat("one", "a1");
  const std::string second = chat("two", "a2");
  // The archived session is also the active one, so the answer falls back to the session that is
  // left.
  auto state = ok("desktop_chat_archive_session", {{"sessionId", second}, {"activeSessionId", second}});
  EXPECT_EQ(state["activeSessionId"], first);
  EXPECT_EQ(listed(state), std::vector<std::string>{first});
  // A relative root is taken from the chat's working folder and its ".." is folded away, so this
  // names work/garden.
  state = ok("desktop_chat_move_session_to_project", {{"sessionId", first}, {"projectRoot", "proj/../garden"}});
  EXPECT_EQ(state["activeSessionId"], first);
  EXPECT_TRUE(std::filesystem::is_directory(work() / "garden"));
  EXPECT_EQ(listed(state), std::vector<std::string>{}) << "a project session leaves the chat list";
  // Stops the test before the first project is indexed if the list is empty.
  ASSERT_EQ(state["projects"].size(), 1u);
  EXPECT_EQ(state["projects"][0]["sessions"][0]["id"], first);
  EXPECT_FALSE(state["activeSession"]["project"].is_null());
}

TEST_F(SessionCommands, TheDraftTakesAModelWithoutBeingStored) {
  // Loads a runtime for the draft, which the configuration change below then acts on.
  ok("desktop_chat_prepare_draft_session");
  // The model is given with its provider, "local/m2", and is shown by its own name, "m2". The
  // session list stays empty, so choosing a model does not store the draft.
  auto state = ok("desktop_chat_update_session_config", {{"sessionId", "draft:local-chat"}, {"model", "local/m2"}});
  EXPECT_EQ(state["activeSessionId"], "draft:local-chat");
  EXPECT_EQ(state["activeSession"]["model"], "m2");
  EXPECT_EQ(state["sessions"], json::array());
  // An unknown provider is refused. The check covers the flag alone and leaves the wording open.
  EXPECT_EQ(call("desktop_chat_update_session_config", {{"sessionId", "draft:local-chat"}, {"model", "nosuch/x"}}).ok,
            false);
  // Starting a session is the step that stores one, under an id of its own.
  const std::string id = ok("desktop_chat_new_session")["activeSessionId"];
  EXPECT_TRUE(session_exists_globally(id)) << "the prepared draft is what gets stored";
}

TEST_F(SessionCommands, SkillCommandsAnswerTheReplyText) {
  // Nothing has loaded the draft yet, so the command has no session to run in. That is reported
  // before the text is looked at; after the draft is prepared, the same id gets as far as the
  // text.
  EXPECT_EQ(call("desktop_chat_run_skill_command", {{"sessionId", "draft:local-chat"}, {"text", "/skill"}}),
            err("Session is unavailable"));
  ok("desktop_chat_prepare_draft_session");
  EXPECT_EQ(call("desktop_chat_run_skill_command", {{"sessionId", "draft:local-chat"}, {"text", "hello"}}),
            err("Not a skill command"));
  auto reply = call("desktop_chat_run_skill_command", {{"sessionId", "draft:local-chat"}, {"text", "/skill ls"}});
  ASSERT_TRUE(reply.ok) << reply.body;
  // The body is a JSON string, so parsing it removes the quotes and turns the escaped line breaks
  // into real ones before the comparison.
  EXPECT_EQ(json::parse(reply.body), "Loaded skills:\n  (none)\n\nDisabled skills (source kept on disk):\n  (none)");
}

// Builds by hand the record an agent's edit leaves behind: request, tool call, tool result and
// closing answer. The undo then has to work from these stored entries and the file on disk.
TEST_F(SessionCommands, AnEditOfTheAgentIsUndoneInItsFileFromTheSessionsOwnRecordOfIt) {
  const std::string id = ok("desktop_chat_new_session")["activeSessionId"];
  // The file is written as it stands after the edit, with "oat milk" already in place. The
  // temporary stream closes at the end of the statement, so the text is on disk before the undo
  // reads it.
  std::ofstream(work() / "notes.txt") << "buy oat milk\nand bread\n";
  auto conn = rd::open_sessions_db();
  say(conn, id, core::types::UserMessage{{core::types::ContentBlock::Text{"fix the list"}}, 0});
  // This local hides the fixture's call() for the rest of the test, so the undo command is reached
  // through ok() and call_undo() instead.
  core::types::AssistantMessage call;
  call.content.push_back(core::types::AssistantContent::ToolCall{
      "call_1",
      "edit",
      {{"path", "notes.txt"},
       {"edits", {{{"oldText", "milk"}, {"newText", "oat milk"}}, {{"oldText", "eggs"}, {"newText", "tofu"}}}}}});
  call.stop_reason = core::types::StopReason::ToolUse;
  say(conn, id, call);
  // The shared id "call_1" ties the result to its call, and it is also the id the undo is asked
  // for.
  core::types::ToolResultMessage result;
  result.tool_call_id = "call_1";
  result.tool_name = "edit";
  // The result counts edits from zero: "Edit 1" is the eggs pair, so the milk pair, edit 0, was
  // the one applied.
  result.content = {
      core::types::ContentBlock::Text{"Applied 1/2 edit(s) to notes.txt\n    -1 buy milk\n    +1 buy oat "
                                      "milk\nErrors:\nEdit 1: oldText not found in file"}};
  // The result is flagged as an error although one pair was applied, so the flag alone does not
  // mean there is nothing to undo.
  result.is_error = true;
  say(conn, id, result);
  core::types::AssistantMessage done;
  done.content.push_back(core::types::AssistantContent::Text{"Done."});
  say(conn, id, done);
  auto unload = [](DesktopChatManager m, std::string id) -> asio::awaitable<void> {
    auto table = co_await m.sessions->lock();
    table->erase(id);
  };
  // Drops the loaded runtime, which has not seen the entries written directly to the store.
  run(unload(manager_, id));

  // The applied pair goes back; the one the edit could not apply is left alone.
  EXPECT_EQ(ok("desktop_chat_undo_edit", {{"sessionId", id}, {"toolCallId", "call_1"}}),
            "Applied 1/1 edit(s) to notes.txt");
  std::ifstream in(work() / "notes.txt");
  // The empty braces make the end-of-stream iterator, so the whole file is compared. Putting
  // "milk" back for "oat milk" turns "buy oat milk" into "buy milk", and the bread line is
  // untouched.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "buy milk\nand bread\n");
  // Undone once, the text it wrote is gone: the edit tool refuses and the file stays.
  const auto again = call_undo(id, "call_1");
  EXPECT_FALSE(again.ok);
  EXPECT_THAT(again.body, ::testing::HasSubstr("oldText not found in file"));
  // An id with no tool call in the session has its own refusal, and the file is not involved.
  EXPECT_EQ(call_undo(id, "call_9"), err("That edit is no longer in this session."));
}

// Checks the argument building alone, without a session or a file: from the original arguments and
// the result text comes the reverse edit, or a ChatError.
TEST(EditUndoArguments, SwapTheAppliedPairsAndRefuseWhatCannotBePutBack) {
  const std::string two =
      R"({"path":"a.txt","edits":[{"oldText":"a","newText":"b"},{"oldText":"c","newText":"d"},{"oldText":"e","newText":"f"}]})";
  // Three edits were asked for and one applied. The error names edits 1 and 2, counted from zero,
  // so edit 0 is the one left, and its pair "a" to "b" is returned as "b" to "a".
  EXPECT_EQ(edit_undo_arguments(two,
                                "Applied 1/3 edit(s) to a.txt\nErrors:\nEdits 1 and 2 overlap in the original file; "
                                "merge nearby changes into one edit"),
            json::parse(R"({"path":"a.txt","edits":[{"oldText":"b","newText":"a"}]})"));
  EXPECT_EQ(edit_undo_arguments(two, "Applied 3/3 edit(s) to a.txt")["edits"].size(), 3u);
  // No pair was applied, so there is nothing to reverse.
  EXPECT_THROW(edit_undo_arguments(two, "Applied 0/3 edit(s) to a.txt"), ChatError);
  // This edit deleted text. Reversed, it would search for an empty string, which does not say
  // where "gone" belongs.
  EXPECT_THROW(edit_undo_arguments(R"({"path":"a.txt","edits":[{"oldText":"gone","newText":""}]})",
                                   "Applied 1/1 edit(s) to a.txt"),
               ChatError);
  // Arguments that cannot be parsed also surface as a ChatError, not as the JSON library's own
  // exception.
  EXPECT_THROW(edit_undo_arguments("not json", "Applied 1/1 edit(s) to a.txt"), ChatError);
}

TEST_F(SessionCommands, ASessionOnlyTheCanonicalStoreHoldsIsArchivedButNotMoved) {
  const std::string id = chat("hello", "hi");  // mirrored into the canonical store by the state
  // Removes the session from the runtime's store and leaves the canonical copy, which the delete
  // command would not do.
  rd::delete_session_forever(id);
  auto unload = [](DesktopChatManager m, std::string id) -> asio::awaitable<void> {
    auto table = co_await m.sessions->lock();
    table->erase(id);
  };
  // A loaded runtime would still answer for this id, so it is dropped as well.
  run(unload(manager_, id));
  auto target = session_actions::resolve_existing_session_action_target(id);
  // The two flags tell the stores apart: the session store no longer has the id, while the
  // canonical store does.
  EXPECT_EQ(target, (session_actions::SessionActionTarget{id, false, true}));

  EXPECT_EQ(call("desktop_chat_move_session_to_project", {{"sessionId", id}, {"projectRoot", "p"}}),
            err("Only local chat sessions can be moved to a project."));
  // The refusal comes before the folder is resolved, so "p" was not made.
  EXPECT_FALSE(std::filesystem::exists(work() / "p"));
  // Archiving accepts a session held by the canonical store alone. No other session is left to
  // show, so the draft becomes active.
  auto state = ok("desktop_chat_archive_session", {{"sessionId", id}, {"activeSessionId", id}});
  EXPECT_EQ(state["activeSessionId"], "draft:local-chat");
  // A blank preferred id counts as none given.
  EXPECT_EQ(session_actions::resolve_session_action_fallback_target(work(), std::string("  ")), "draft:local-chat");
  EXPECT_EQ(session_actions::resolve_session_action_fallback_target(work(), id), "draft:local-chat")
      << "a preferred id only the canonical store holds is passed over";
}

TEST_F(SessionCommands, AProjectSessionIsCreatedInsideItsFolder) {
  // Both values are padded. The root is also relative and has a "..", so it ends up as work/plot,
  // and the title becomes "Beds".
  auto state = ok("desktop_chat_new_project_session", {{"projectRoot", " garden/../plot "}, {"title", "  Beds  "}});
  const std::string id = state["activeSessionId"];
  // Taken after the command has run, because canonical() needs the folder to exist and the command
  // is what makes it.
  const fs::path folder = fs::canonical(work() / "plot");
  ASSERT_EQ(state["projects"].size(), 1u);
  // A reference into state: it must not be used after state is assigned again below.
  const auto& group = state["projects"][0];
  EXPECT_EQ(group["root"], folder.string());
  ASSERT_EQ(group["sessions"].size(), 1u);
  EXPECT_EQ(group["sessions"][0]["id"], id);
  EXPECT_EQ(state["activeSession"]["title"], "Beds");
  EXPECT_EQ(state["cwd"], work().string()) << "the chat keeps its own folder";
  auto conn = rd::open_sessions_db();
  // Reads the stored row itself, since the state does not show under which scope and folder the
  // session was saved.
  const auto row = session::get_session(conn, id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->session_scope, "project");
  EXPECT_EQ(row->project_root, folder.string());
  EXPECT_EQ(row->cwd, folder.string()) << "the session runs in the project folder";

  // Names the same folder by its absolute path this time, so the single project at the end shows
  // that folders are matched after being resolved.
  state = ok("desktop_chat_new_project_session", {{"projectRoot", folder.string()}, {"title", " \t"}});
  const std::string untitled = state["activeSessionId"];
  EXPECT_NE(untitled, id);
  EXPECT_EQ(session::get_session(conn, untitled)->title_source, session::SessionTitleSource::Placeholder)
      << "a blank title stores no name";
  EXPECT_EQ(state["projects"].size(), 1u) << "the same folder is one project";
}

TEST_F(SessionCommands, AProjectSessionRefusesWhatItCannotUse) {
  // A regular file where the second case needs a folder.
  tamsu::testing::write_text(work() / "file", "x");
  // A blank root and a missing one are different refusals: the first is about the folder, the
  // second comes from reading the arguments and names the key and the command.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"projectRoot", " \t "}}, "Project folder is required"},
      // The system's sentence: a file stands where a folder would be made.
      {{{"projectRoot", "file/inner"}}, std::make_error_code(std::errc::not_a_directory).message()},
      {json::object(),
       "invalid args `projectRoot` for command `desktop_chat_new_project_session`: command "
       "desktop_chat_new_project_session missing required key projectRoot"},
  };
  for (const auto& [args, sentence] : cases) {
    EXPECT_EQ(call("desktop_chat_new_project_session", args), err(sentence)) << args.dump();
  }
  // A number is not accepted as a path. The check leaves the wording open.
  EXPECT_FALSE(call("desktop_chat_new_project_session", {{"projectRoot", 5}}).ok);
  auto conn = rd::open_sessions_db();
  // Checked after all the refusals: a root that fails leaves neither a session row nor a project
  // behind, so there is nothing to clean up.
  EXPECT_TRUE(session::list_all_sessions(conn).empty()) << "nothing is stored";
  EXPECT_TRUE(session::list_projects(conn).empty()) << "no project is registered";
}

TEST_F(SessionCommands, TheDetailOfASessionIsLoadedOrCreatedUnderItsId) {
  const std::string id = chat("hello", "hi");
  auto unload = [](DesktopChatManager m, std::string id) -> asio::awaitable<void> {
    auto table = co_await m.sessions->lock();
    table->erase(id);
  };
  // With the runtime gone, the two messages below can come only from the store.
  run(unload(manager_, id));
  auto detail = ok("desktop_chat_session_detail", {{"sessionId", id}});
  EXPECT_EQ(detail["id"], id);
  ASSERT_EQ(detail["messages"].size(), 2u) << "resumed from the store";
  EXPECT_EQ(detail["messages"][0]["text"], "hello");
  EXPECT_TRUE(run(find_loaded_session(manager_, id))) << "and left loaded";

  // An id found nowhere is not an error here: an empty session is created under it, unlike rename,
  // archive or delete, which refuse unknown ids.
  detail = ok("desktop_chat_session_detail", {{"sessionId", "fresh-id"}});
  EXPECT_EQ(detail["id"], "fresh-id");
  EXPECT_TRUE(detail["messages"].empty());
  EXPECT_TRUE(run(find_loaded_session(manager_, "fresh-id"))) << "a runtime under exactly that id";

  // The builder prefix is the exception to creating on demand.
  EXPECT_EQ(call("desktop_chat_session_detail", {{"sessionId", "session:agent-builder:nope"}}),
            err("Agent Builder session is unavailable"));
  EXPECT_EQ(call("desktop_chat_session_detail", json::object()),
            err("invalid args `sessionId` for command `desktop_chat_session_detail`: command "
                "desktop_chat_session_detail missing required key sessionId"));
  // Null is not the same as a blank id: the key is present, but its value is not a string.
  EXPECT_FALSE(call("desktop_chat_session_detail", {{"sessionId", nullptr}}).ok);
  // The refused builder id must not leave a runtime in the table.
  EXPECT_FALSE(run(find_loaded_session(manager_, "session:agent-builder:nope")));
}

}  // namespace
}  // namespace tamsu::desktop::chat
