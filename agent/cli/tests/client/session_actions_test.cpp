// "/new", "/resume" with the switch to a stored session, "/name" and "/copy"
// on the running controller, over sessions stored in a real SQLite file.

#include <gtest/gtest.h>

#include <regex>

#include "model_world.hpp"
#include "tamsu/runtime/thinking.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::cli::client::test {
namespace {

using namespace std::chrono_literals;
namespace types = core::types;
using session::SessionEntry;

// Compared as a whole string, so it has to match the controller's wording exactly.
constexpr std::string_view kRefused = "Cannot change sessions while a turn is running";

// A stored session of the working folder, built entry by entry.
class StoredSession {
 public:
  // Creates the row at once, before any entry. The connection is kept by reference and has to
  // outlive this object.
  StoredSession(session::sqlite::Connection& conn, std::string id, const std::filesystem::path& cwd)
      : conn_(conn), id_(std::move(id)) {
    session::create_session_with_id(conn_, id_, cwd.string());
  }
  // Links each entry to the one added before it, so the session forms a single chain. The first
  // entry has no parent, and parent_ moves on only after the append.
  void add(SessionEntry::Variant variant) {
    SessionEntry entry(std::move(variant));
    const auto id = session::EntryId::generate();
    // Replaces the empty base that the callers pass as {}, which is why they need not fill in an
    // id, parent or time.
    entry.base() = session::EntryBase{id, parent_, core::time::Instant::now()};
    session::append_entry(conn_, id_, entry);
    parent_ = id;
  }
  void user(std::string text) {
    add(SessionEntry::Message{{}, types::UserMessage{{types::ContentBlock::Text{std::move(text)}}, 0}});
  }
  // Provider and model are stored with the message; resuming a session picks its model up from
  // there.
  void assistant(std::vector<types::AssistantContent> content, std::string provider = "openai",
                 std::string model = "test-model") {
    types::AssistantMessage m;
    m.content = std::move(content);
    m.provider = std::move(provider);
    m.model = std::move(model);
    add(SessionEntry::Message{{}, std::move(m)});
  }
  const std::string& id() const { return id_; }

 private:
  session::sqlite::Connection& conn_;
  std::string id_;
  std::optional<session::EntryId> parent_;
};

types::AssistantContent text(std::string t) { return types::AssistantContent::Text{std::move(t)}; }

std::size_t count(const std::vector<std::string>& texts, std::string_view text) {
  return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

// Keeps the order in which the flags were sent, so a test can compare the whole sequence and not
// just the last state.
std::vector<bool> busy_flags(const ControllerHarness& h) {
  std::vector<bool> out;
  for (const auto& b : h.all<cmd::SetBusy>()) out.push_back(b.busy);
  return out;
}

TEST(ControllerSessions, SwitchesAreRefusedWhileATurnRuns) {
  ModelWorld w;
  auto& h = w.h;
  StoredSession other(h.conn(), "22222222-3333-4444-8555-666666666666", h.work);
  other.user("elsewhere");
  // The answer's end waits until both switches were refused (or one was not: "/new" started a session).
  auto answered = std::make_shared<::tamsu::testing::Gate>();
  // The answer stays open at its gate, which keeps the turn running for as long as the switches
  // are being tried.
  h.server.enqueue(gated_answer(answered));
  bool sent = false;
  h.react = [&](const TuiCommand& c) {
    // Runs on each command. Opening the gate also when a new session was started lets a wrong
    // result end the run and fail the checks below, instead of leaving the turn waiting.
    if (count(h.statuses(), kRefused) == 2 || count(h.notes(TuiNoteKind::Status), "New session started") > 0) {
      answered->open();
    }
    // The first piece of text proves that the turn is under way. The flag keeps later pieces from
    // sending the switches again.
    if (sent || !std::holds_alternative<cmd::TextDelta>(c)) return;
    sent = true;
    h.send(sub::Text{"/new"});
    h.send(sub::MenuSelection{"resume-session", other.id()});
  };
  std::string session_id;
  // The arguments are the submissions, the stop condition and a function that is handed the
  // controller. The function copies the session id out for the checks that follow.
  w.run(
      {sub::Text{"go"}}, [&] { return !h.all<cmd::TurnCompleted>().empty() && h.idle(); },
      [&](TuiController& t) { session_id = t.setup.session_id; });
  EXPECT_EQ(count(h.statuses(), kRefused), 2u);
  EXPECT_EQ(session_id, h.session_id);
  EXPECT_TRUE(h.notes(TuiNoteKind::Status).end() == std::find(h.notes(TuiNoteKind::Status).begin(),
                                                              h.notes(TuiNoteKind::Status).end(),
                                                              "New session started"));
  // The turn finished in the session it started in, and "/new" was no prompt.
  EXPECT_EQ(h.server.request_count(), 1u);
  const auto messages = h.stored_messages();
  // The prompt and its answer, both in the session where the turn began.
  ASSERT_EQ(messages.size(), 2u);
  const auto* answer = std::get_if<types::AssistantMessage>(&messages[1].value);
  ASSERT_TRUE(answer);
  auto db = session::open_db(h.dir.path() / "sessions.db");
  // Still only the entry stored at the start, so nothing of the running turn went to the other
  // session.
  EXPECT_EQ(session::get_entries(db, other.id()).size(), 1u);
}

TEST(ControllerSessions, NewSessionStartsEmptyAndTheNextPromptMakesIt) {
  ModelWorld w;
  auto& h = w.h;
  // Leftovers of the old session: a model query, an image, a status and an operation token. "/new"
  // has to drop all of them, or they would carry over into the next prompt.
  h.controller->model_query = "zq";
  h.controller->pending_images.push_back({"aGk=", "image/png"});
  h.controller->status_text = "old status";
  core::CancellationToken compaction;
  h.controller->operation_token = compaction;
  h.controller->compacting = false;
  const auto generation = h.controller->compaction_generation;
  h.server.enqueue(text_answer("fresh answer"));
  bool cleared = false, row_flag = true;
  std::string new_id;
  std::uint64_t new_generation = 0;
  // Looks at the controller at the moment the note appears, before "hello again" is sent. Checked
  // later, the row would already exist and the state right after the switch would be gone.
  h.react = [&](const TuiCommand& c) {
    const auto* n = std::get_if<cmd::Note>(&c);
    if (!n || n->text != "New session started") return;
    auto& t = *h.controller;
    cleared = !t.model_query && t.pending_images.empty() && !t.status_text && !t.operation_token;
    row_flag = t.session_row_created;
    new_id = t.setup.session_id;
    new_generation = t.compaction_generation;
    // No row until the first entry is written.
    EXPECT_FALSE(session::get_session(h.conn(), new_id));
    h.send(sub::Text{"hello again"});
  };
  w.run({sub::Text{"/new"}}, [&] { return h.server.request_count() >= 1 && h.idle(); });
  EXPECT_TRUE(cleared);
  EXPECT_FALSE(row_flag);
  // Dropping the token from the controller is not enough; the operation behind it has to be
  // cancelled as well.
  EXPECT_TRUE(compaction.is_cancelled());
  // The step to a new generation makes late events of an earlier compaction stale, so they cannot
  // reach the new session.
  EXPECT_EQ(new_generation, generation + 1);
  EXPECT_NE(new_id, h.session_id);
  // The shape of a random UUID: version digit 4 in the third group, and 8, 9, a or b at the start
  // of the fourth.
  EXPECT_TRUE(
      std::regex_match(new_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << new_id;
  // The view was emptied: no transcript, no input, not busy.
  const auto replaced = h.all<cmd::ReplaceTranscript>();
  ASSERT_FALSE(replaced.empty());
  EXPECT_TRUE(replaced.front().transcript.blocks().empty());
  EXPECT_FALSE(h.all<cmd::SetInput>().empty());
  // The prompt went to the new session only.
  auto db = session::open_db(h.dir.path() / "sessions.db");
  ASSERT_TRUE(session::get_session(db, new_id));
  // The old session never received an entry, so it must not have gained a row on the way out.
  EXPECT_FALSE(session::get_session(db, h.session_id));
  std::size_t messages = 0;
  // Adds 1 for each message row and 0 for other entry types, so the total of two is the prompt and
  // its answer.
  for (const auto& row : session::get_entries(db, new_id)) messages += row.type == "message";
  EXPECT_EQ(messages, 2u);
}

TEST(ControllerSessions, ResumeMenuListsTheSessionsOfTheFolder) {
  ModelWorld w;
  auto& h = w.h;
  bool stored = false;
  // The first "/resume" finds an empty store. Its status triggers the creation of the sessions and
  // a second "/resume", so one run covers both the empty and the filled list.
  h.react = [&](const TuiCommand& c) {
    const auto* s = std::get_if<cmd::SetStatus>(&c);
    if (stored || !s || s->text != "No sessions found in this directory.") return;
    stored = true;
    StoredSession named(h.conn(), "aaaaaaaa-0000-4000-8000-000000000001", h.work);
    named.user("one");
    named.user("two");
    session::set_session_name(h.conn(), named.id(), "Named work");
    StoredSession unnamed(h.conn(), "bbbbbbbb-0000-4000-8000-000000000002", h.work);
    unnamed.user("three");
    // Belongs to a different folder, so it must not appear; the menu is expected to hold two rows,
    // not three.
    StoredSession elsewhere(h.conn(), "cccccccc-0000-4000-8000-000000000003", h.dir.path());
    h.send(sub::Text{"/resume"});
  };
  w.run({sub::Text{"/resume"}}, [&] { return !h.all<cmd::OpenSelectMenu>().empty(); });
  const auto menu = h.all<cmd::OpenSelectMenu>().front();
  EXPECT_EQ(menu.menu_id, "resume-session");
  EXPECT_EQ(menu.title, "Resume session");
  // Keyed by session id, so the checks do not depend on the order of the menu.
  std::map<std::string, std::pair<std::string, std::string>> rows;
  for (const auto& item : menu.items) rows[item.value] = {item.label, item.description.value_or("")};
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows["aaaaaaaa-0000-4000-8000-000000000001"].first, "Named work");
  // Two user messages give two entries; setting the name does not raise the count.
  EXPECT_TRUE(rows["aaaaaaaa-0000-4000-8000-000000000001"].second.starts_with("2 entries • "));
  // A session without a name is labelled with the first eight characters of its id.
  EXPECT_EQ(rows["bbbbbbbb-0000-4000-8000-000000000002"].first, "bbbbbbbb");
  EXPECT_EQ(rows["bbbbbbbb-0000-4000-8000-000000000002"].second, "1 entries • just now");
}

TEST(ControllerSessions, ResumeTakesTheStoredModelAndThinkingLevel) {
  ModelWorld w;
  auto& h = w.h;
  StoredSession stored(h.conn(), "dddddddd-0000-4000-8000-000000000004", h.work);
  stored.user("earlier question");
  stored.assistant({text("earlier answer")}, "openai", "zz-uncatalogued-model");
  stored.add(SessionEntry::ThinkingLevelChange{{}, core::ThinkingLevel::Low});
  // A model choice still pending from before the switch. It has to be gone afterwards, or it could
  // override the model stored with the session.
  h.controller->pending_model = menus::PendingModel{h.controller->setup.model, std::nullopt};
  provider::Model model;
  std::string thinking;
  std::optional<core::agent_session::ModelRef> runtime_model;
  std::optional<runtime::login::ResolvedProviderAuth> auth;
  bool pending_left = true, row_flag = false;
  // The values are copied out of the controller here, and the checks below work on the copies.
  w.run(
      {sub::MenuSelection{"resume-session", stored.id()}},
      [&] { return !h.statuses().empty() && h.statuses().back() == "Resumed session"; },
      [&](TuiController& t) {
        model = t.setup.model;
        thinking = t.setup.thinking_level;
        runtime_model = t.runtime_host.handle.runtime.model();
        auth = t.setup.auth;
        pending_left = t.pending_model.has_value();
        row_flag = t.session_row_created;
      });
  // Not in any catalogue: a model is made up for that provider and id.
  EXPECT_EQ(model.provider, "openai");
  EXPECT_EQ(model.id, "zz-uncatalogued-model");
  // The runtime keeps its own model reference, so it has to follow the switch along with the
  // setup.
  ASSERT_TRUE(runtime_model);
  EXPECT_EQ(runtime_model->id, "zz-uncatalogued-model");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->credential, "sk-openai-env");
  // The stored level is only a wish: what applies depends on the model and the login method. The
  // expected value is therefore computed with the runtime's own function and not written as "low".
  const auto effective = runtime::effective_thinking_level_for_model(model, auth->method, core::ThinkingLevel::Low);
  EXPECT_EQ(thinking, core::thinking_level_name(effective));
  EXPECT_FALSE(pending_left);
  EXPECT_TRUE(row_flag);
  EXPECT_EQ(h.statuses(), (std::vector<std::string>{"Resuming session...", "Resumed session"}));
  // Busy is cleared first, set while the session loads and cleared again at the end. A missing
  // last step would leave the UI looking busy.
  EXPECT_EQ(busy_flags(h), (std::vector<bool>{false, true, false}));
  const auto rebuilt = h.all<cmd::ReplaceTranscriptWithToolStates>();
  // Startup and the resume each replace the transcript, so the last replacement is the one that
  // has to show the stored messages.
  ASSERT_GE(rebuilt.size(), 2u);
  EXPECT_FALSE(rebuilt.back().transcript.blocks().empty());
}

TEST(ControllerSessions, ResumeWhoseTranscriptCannotBeRebuilt) {
  ModelWorld w;
  auto& h = w.h;
  StoredSession broken(h.conn(), "eeeeeeee-0000-4000-8000-000000000005", h.work);
  broken.user("fine");
  broken.user("about to break");
  // Cuts the payload of the newest entry down to invalid JSON. The row and the first entry stay
  // readable, so the session is found and the failure comes only when its entries are read.
  h.conn().exec(
      "UPDATE entries SET payload = '{\"broken' WHERE session_id = 'eeeeeeee-0000-4000-8000-000000000005' "
      "AND seq = (SELECT MAX(seq) FROM entries WHERE session_id = 'eeeeeeee-0000-4000-8000-000000000005')");
  std::string session_id;
  bool busy_after = true;
  w.run(
      {sub::MenuSelection{"resume-session", broken.id()}}, [&] { return !h.notes(TuiNoteKind::Error).empty(); },
      [&](TuiController& t) {
        session_id = t.setup.session_id;
        busy_after = t.turn_active;
      });
  EXPECT_EQ(h.statuses().back(), "Resume failed");
  // The failure path has to clear the busy state too, or the client would stay blocked after the
  // error.
  EXPECT_EQ(busy_flags(h).back(), false);
  EXPECT_FALSE(busy_after);
  // The switch happens before the transcript is rebuilt and is not undone, so the controller stays
  // on the session that failed to load.
  EXPECT_EQ(session_id, broken.id());
}

TEST(ControllerSessions, ResumeOfASessionThatIsNotStoredChangesNothing) {
  ModelWorld w;
  auto& h = w.h;
  std::string session_id;
  // An unknown id and an empty one are handled alike, each with its own status.
  w.run(
      {sub::MenuSelection{"resume-session", "ffffffff-0000-4000-8000-00000000000f"},
       sub::MenuSelection{"resume-session", ""}},
      [&] { return h.statuses().size() >= 2; }, [&](TuiController& t) { session_id = t.setup.session_id; });
  EXPECT_EQ(h.statuses(), (std::vector<std::string>{"Session not found: ffffffff-0000-4000-8000-00000000000f",
                                                    "Session not found: "}));
  EXPECT_EQ(session_id, h.session_id);
  // The lookup fails before the busy state is touched, so no SetBusy is sent at all.
  EXPECT_TRUE(h.all<cmd::SetBusy>().empty());
}

TEST(ControllerSessions, NameNeedsANameAndThenMakesTheRow) {
  ModelWorld w;
  auto& h = w.h;
  bool row_after_usage = true;
  h.react = [&](const TuiCommand& c) {
    const auto* s = std::get_if<cmd::SetStatus>(&c);
    if (s && s->text == "Usage: /name <session name>") {
      // Reads the database right after the usage text, before the second "/name" makes the row;
      // afterwards the two steps could no longer be told apart.
      row_after_usage = session::get_session(h.conn(), h.session_id).has_value();
      // The blanks around the name are dropped while the one inside stays, so "Release notes" is
      // what gets stored.
      h.send(sub::Text{"/name   Release notes  "});
    }
  };
  w.run({sub::Text{"/name"}}, [&] { return h.statuses().size() >= 2; });
  EXPECT_EQ(h.statuses(), (std::vector<std::string>{"Usage: /name <session name>", "Session name: Release notes"}));
  EXPECT_FALSE(row_after_usage);
  auto db = session::open_db(h.dir.path() / "sessions.db");
  const auto row = session::get_session(db, h.session_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, std::optional<std::string>("Release notes"));
}

TEST(ControllerSessions, CopySendsTheLastVisibleAssistantTextToTheClipboard) {
  ModelWorld w;
  auto& h = w.h;
  bool stored = false;
  h.react = [&](const TuiCommand& c) {
    const auto* s = std::get_if<cmd::SetStatus>(&c);
    if (stored || !s || s->text != "No assistant messages to copy") return;
    stored = true;
    // Uses the harness's own session id, so the messages land in the session the controller is
    // already showing.
    StoredSession session(h.conn(), h.session_id, h.work);
    session.user("question");
    session.assistant({text("older")});
    // The outer blanks, the line break and the non-ASCII characters are there to show that the
    // text is copied exactly, without trimming.
    session.assistant({text("héllo ✓\n wörld ")});
    session.user("again");
    // The newest assistant message holds only thinking and white space. It has nothing visible to
    // copy, so the search has to go back past it to the message before.
    session.assistant({types::AssistantContent::Thinking{"pondering"}, text("  \n ")});
    h.send(sub::Text{"/copy"});
  };
  w.run({sub::Text{"/copy"}}, [&] { return h.statuses().size() >= 2; });
  EXPECT_EQ(h.statuses(),
            (std::vector<std::string>{"No assistant messages to copy", "Copied last assistant message to clipboard"}));
  const auto copies = h.all<cmd::CopyToClipboard>();
  // One copy in all: the first "/copy", with no messages stored, must leave the clipboard alone.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].text, "héllo ✓\n wörld ");
}

}  // namespace
}  // namespace tamsu::cli::client::test
