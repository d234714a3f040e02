/*
 * Runs the desktop sync against a real database and checks the session, participant, identity and
 * message rows it leaves. Each test builds a chat state, passes it to the sync and reads the
 * result through conn_, a different connection from the cached one the sync writes with. That
 * split lets the tests tell a sync that committed nothing from one that wrote the same values
 * again. Later tests seed rows first, to show when a local message is matched to an existing row,
 * dropped or appended.
 */
#include "tamsu/desktop/canonical_sessions/desktop_sync.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/agent_store_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/desktop_sync/message_identity.hpp"
#include "tamsu/desktop/canonical_sessions/identity_migration.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/session/titles.hpp"

namespace tamsu::desktop::canonical_sessions::desktop_sync {
namespace {

using nlohmann::json;
using runtime::desktop::DesktopChatMessage;
using runtime::desktop::DesktopChatSessionSummary;
using runtime::desktop::DesktopChatState;
using testing_support::AgentStoreTest;

// Fixed base time in milliseconds. Tests add small offsets to it, so the order of messages and the
// gaps between them are the same on each run.
constexpr std::int64_t kT = 1'700'000'000'000;

DesktopChatMessage msg(std::string role, std::string text, std::int64_t at) {
  DesktopChatMessage m;
  m.role = std::move(role);
  m.text = std::move(text);
  m.time_label = "now";
  m.timestamp_ms = at;
  return m;
}

// The count is given by hand because a summary carries no messages, so a test can claim messages
// that appear nowhere else.
DesktopChatSessionSummary summary(std::string id, std::string title, std::uint64_t count, bool draft = false) {
  DesktopChatSessionSummary s;
  s.id = std::move(id);
  s.title = std::move(title);
  s.subtitle = "sub";
  s.updated_at_label = "today";
  s.message_count = count;
  s.draft = draft;
  return s;
}

class DesktopMirrorTest : public AgentStoreTest {
 protected:
  // The label "Tamsu" and the root "/work" are inputs to finding the local agent's identity; tests
  // that change them afterwards expect the identity to be updated or replaced.
  DesktopChatState state_with(std::string session_id, std::vector<DesktopChatMessage> messages) {
    DesktopChatState state;
    state.local_agent.label = "Tamsu";
    state.local_agent.workspace_root = "/work";
    state.active_session.id = std::move(session_id);
    state.active_session.title = "Planning";
    state.active_session.provider = "openai";
    state.active_session.model = "gpt";
    // Must come before the move on the next line, after which the size of messages is no longer
    // known.
    state.active_session.message_count = messages.size();
    state.active_session.messages = std::move(messages);
    return state;
  }
  // A failed ASSERT here returns from this helper only; the calling test goes on with its own
  // checks.
  void sync(const DesktopChatState& state) {
    auto r = sync_desktop_chat_state(state);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // The mirrored messages of a session in sequence order: "role|kind|text|status|parent".
  std::vector<std::string> mirrored(std::string_view session_id = "local-1") {
    // In SQL, joining text with NULL gives NULL, so a missing parent has to become "-" or the
    // whole line would be lost.
    auto st = conn_.prepare(
        "SELECT sender_role || '|' || message_kind || '|' || content_text || '|' || status || '|' || "
        "COALESCE(parent_message_id, '-') FROM session_messages WHERE session_id = ?1 ORDER BY sequence_num");
    st.bind(1, session_id);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
  }
  json content_of(std::string_view id) {
    return json::parse(column("SELECT content_json FROM session_messages WHERE id = ?1", id));
  }
  std::string id_at(std::int64_t sequence, std::string_view session_id = "local-1") {
    auto st = conn_.prepare("SELECT id FROM session_messages WHERE session_id = ?1 AND sequence_num = ?2");
    st.bind(1, session_id).bind(2, sequence);
    EXPECT_TRUE(st.step());
    return st.text(0);
  }
  // SQLite changes this value on conn_ when another connection commits, but not for conn_'s own
  // writes. Two equal readings around a sync therefore show that the sync committed nothing.
  std::int64_t data_version() { return scalar(conn_, "PRAGMA data_version"); }
  // Catches rows that were rewritten with the same content but a new update time. Both tables need
  // at least one row: group_concat over none is NULL, which would make the whole text NULL.
  std::string snapshot() {
    return text(conn_,
                "SELECT (SELECT group_concat(id || ':' || updated_at_ms, ',') FROM sessions) || '/' || "
                "(SELECT group_concat(id || ':' || updated_at_ms, ',') FROM session_messages)");
  }
};

// Eight messages become seven rows, because the "Thinking set to high" line is not mirrored while
// the model change is. The same state is then synced again to show that nothing is left to write.
TEST_F(DesktopMirrorTest, ATranscriptIsMirroredOnceAndASecondRunWritesNothing) {
  auto user = msg("user", "Plan the trip", kT);
  user.entry_id = "e1";
  // The padding shows that role and text are trimmed for the columns, while content_json keeps the
  // role exactly as given.
  auto reply = msg(" Assistant ", "  Here is a plan", kT + 10);
  reply.thinking_text = "thinking";
  reply.tools = {{"t1", "read", "done", "{}", "", std::string("ok"), std::nullopt, std::nullopt, std::nullopt, false}};
  auto second = msg("assistant", "More", kT + 20);
  second.failed = true;
  auto cancelled = msg("assistant", "", kT + 30);
  // Both flags are set to show which one wins: the row's status is "cancelled", not "failed".
  cancelled.cancelled = true;
  cancelled.failed = true;
  auto state = state_with("local-1", {user, reply, msg("system", "Switched model to gpt", kT + 40),
                                      msg("SYSTEM", "Thinking set to high", kT + 41), second, cancelled,
                                      msg("user", "thanks", kT + 50), msg("assistant", "welcome", kT + 60)});
  // A summary needs a message or a real title to get a shell. "titled" passes by its title with no
  // messages and "counted" by its one message despite a placeholder title. The empty draft and the
  // padded " New Chat " get none.
  state.sessions = {summary("local-1", "Planning", 8), summary("empty-draft", "Idea", 0, true),
                    summary("placeholder", " New Chat ", 0), summary("titled", "Real title", 0),
                    summary("counted", "new chat", 1)};
  state.projects = {{"project:/p", "P", "/p", "", std::nullopt, {}, {summary("in-project", "Work", 2)}}};
  sync(state);

  const auto rows = mirrored();
  ASSERT_EQ(rows.size(), 7u);
  // Sequence numbers count the rows written, not places in the transcript: "thanks" is the seventh
  // message but has number 6, since the thinking line before it got no row.
  const std::string first_user = id_at(1);
  const std::string later_user = id_at(6);
  // Each agent turn hangs from the nearest user message before it. "More" and the cancelled turn
  // share the first one, although a system row lies between, and "welcome" hangs from "thanks".
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "user|text|Plan the trip|sent|-",
                      "owned-agent|agent-turn|Here is a plan|complete|" + first_user,
                      "system|agent-model-change|Switched model to gpt|sent|-",
                      "owned-agent|agent-turn|More|failed|" + first_user,
                      "owned-agent|agent-turn||cancelled|" + first_user,
                      "user|text|thanks|sent|-",
                      "owned-agent|agent-turn|welcome|complete|" + later_user,
                  }));
  const json reply_content = content_of(id_at(2));
  EXPECT_EQ(reply_content["replyToMessageId"], first_user);
  EXPECT_EQ(reply_content["thinkingText"], "thinking");
  EXPECT_EQ(reply_content["tools"][0]["resultText"], "ok");
  EXPECT_EQ(reply_content["role"], " Assistant ");
  EXPECT_EQ(content_of(id_at(1))["desktopEntryId"], "e1");
  // A failed turn's text is also stored as its error.
  EXPECT_EQ(content_of(id_at(4))["error"], "More");
  EXPECT_EQ(content_of(id_at(5))["deliveryState"], "cancelled");
  // The 1 in this id matches the reply's zero-based place in the transcript, while its sequence
  // number is 2.
  EXPECT_EQ(column("SELECT source_event_id FROM session_messages WHERE id = ?1", id_at(2)),
            "desktop-chat:local-1:1:assistant:turn");

  // Shells: the qualifying summaries, the project's, and the active one last.
  EXPECT_EQ(text(conn_, "SELECT group_concat(id || '=' || kind, ',') FROM (SELECT id, kind FROM sessions ORDER BY id)"),
            "counted=self-agent,in-project=project,local-1=self-agent,titled=self-agent");
  EXPECT_EQ(json::parse(column("SELECT metadata_json FROM sessions WHERE id = ?1", "local-1"))["source"],
            "desktop-chat-detail");
  // A session listed under a project gets the project's root in its metadata and the project's
  // name in its own column.
  const json project = json::parse(column("SELECT metadata_json FROM sessions WHERE id = ?1", "in-project"));
  EXPECT_EQ(project["projectRoot"], "/p");
  EXPECT_EQ(column("SELECT project_name FROM sessions WHERE id = ?1", "in-project"), "P");

  // The rows and their update times would miss a commit that changed no value; the data version
  // read after them catches that as well.
  const auto before = snapshot();
  const auto version = data_version();
  sync(state);
  EXPECT_EQ(mirrored(), rows);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(data_version(), version) << "the second run committed a write";
}

// A shell that settled is not read again while the database stays as the
// last sync left it; every change to the store or to its inputs is seen.
TEST_F(DesktopMirrorTest, ASettledShellIsWrittenAgainAfterAnyChange) {
  auto state = state_with("local-1", {});
  state.sessions = {summary("s1", "Trip", 3)};
  // A run that writes changes the database itself, so one sync may not be enough to reach a
  // settled state. Each change below is made only after repeated runs, when the sync has the best
  // chance to skip the shell wrongly.
  const auto settle = [&] {
    for (int i = 0; i < 3; ++i) sync(state);
  };
  const auto status = [&] { return column("SELECT status FROM sessions WHERE id = ?1", "s1"); };
  const auto left = [&] {
    return scalar(conn_, "SELECT COUNT(*) FROM session_participants WHERE session_id = 's1' AND state <> 'active'");
  };
  settle();
  ASSERT_EQ(status(), "active");

  // conn_ is not the sync's connection, so this commit does show in the data version the sync can
  // read.
  conn_.exec("UPDATE sessions SET status = 'archived' WHERE id = 's1'");
  sync(state);
  EXPECT_EQ(status(), "active") << "a write by another connection";

  settle();
  {
    // The sync's own connection, from the cache: its writes are not in data_version.
    auto db = open_db();
    // The braces end this handle before the next sync runs.
    ASSERT_TRUE(db.ok()) << db.error();
    db->get().exec("UPDATE sessions SET status = 'archived' WHERE id = 's1'");
  }
  sync(state);
  EXPECT_EQ(status(), "active") << "a write through the cached connection";

  settle();
  // Only the participant's row changes; the session's own row still looks settled, so a check of
  // that row alone would miss this.
  conn_.exec("UPDATE session_participants SET state = 'left' WHERE session_id = 's1'");
  sync(state);
  EXPECT_EQ(left(), 0) << "a participant that left";

  settle();
  // Here the database stays as it was and only the given state differs, so the sync has to compare
  // its inputs too.
  state.sessions[0].subtitle = "openai/gpt";
  sync(state);
  EXPECT_EQ(json::parse(column("SELECT metadata_json FROM sessions WHERE id = ?1", "s1"))["subtitle"], "openai/gpt");

  settle();
  {
    // The title goes into the session store, a separate database. Nothing changes in the canonical
    // one or in the state passed in, yet the new title keys must arrive.
    auto store = runtime::desktop::open_sessions_db();
    session::create_session_with_id(store, "s1", "/work");
    session::set_session_title(store, "s1", "Trip", session::SessionTitleSource::Manual, "entry-1");
  }
  sync(state);
  const json titled = json::parse(column("SELECT metadata_json FROM sessions WHERE id = ?1", "s1"));
  EXPECT_EQ(titled["sessionTitleGeneratedFromMessageId"], "entry-1") << "the session store's title keys";

  settle();
  // The opposite check: after all these changes the sync must still come to rest and not write on
  // every run.
  const auto version = data_version();
  sync(state);
  EXPECT_EQ(data_version(), version) << "a settled sync committed a write";
}

// The same for the active session's shell and transcript: every change to
// their rows, by any connection, or to the session given is mirrored again.
TEST_F(DesktopMirrorTest, ASettledActiveSessionIsMirroredAgainAfterAnyChange) {
  auto state = state_with("local-1", {msg("user", "Plan the trip", kT), msg("assistant", "Here", kT + 10)});
  const auto settle = [&] {
    for (int i = 0; i < 3; ++i) sync(state);
  };
  // Expects one agent row in the session, so it suits only transcripts with a single reply.
  const auto reply = [&] {
    return column("SELECT content_text FROM session_messages WHERE session_id = ?1 AND sender_role = 'owned-agent'",
                  "local-1");
  };
  settle();
  const auto rows = mirrored();
  ASSERT_EQ(rows.size(), 2u);

  // The reply must come back with the same text, status and parent, after the user's message. The
  // comparison does not cover its id.
  conn_.exec("DELETE FROM session_messages WHERE sequence_num = 2 AND session_id = 'local-1'");
  sync(state);
  EXPECT_EQ(mirrored(), rows) << "a message deleted by another connection";

  settle();
  {
    auto db = open_db();
    ASSERT_TRUE(db.ok()) << db.error();
    // There is no filter on the role, so both the user's text and the reply's are overwritten and
    // both must be restored.
    db->get().exec("UPDATE session_messages SET content_text = 'changed' WHERE session_id = 'local-1'");
  }
  sync(state);
  EXPECT_EQ(mirrored(), rows) << "a write through the cached connection";

  settle();
  conn_.exec("UPDATE sessions SET status = 'archived' WHERE id = 'local-1'");
  sync(state);
  EXPECT_EQ(column("SELECT status FROM sessions WHERE id = ?1", "local-1"), "active") << "the active shell's row";

  settle();
  state.active_session.model = "gpt-5";
  sync(state);
  EXPECT_EQ(json::parse(column("SELECT metadata_json FROM sessions WHERE id = ?1", "local-1"))["model"], "gpt-5");

  settle();
  // The number of messages and their times stay the same, so only a comparison of the content can
  // notice this edit.
  state.active_session.messages[1].text = "Here is more";
  sync(state);
  EXPECT_EQ(reply(), "Here is more") << "a message of the transcript changed";

  settle();
  // Three rows also prove that the edited reply above changed its own row: a second reply row
  // would make four.
  state.active_session.messages.push_back(msg("user", "thanks", kT + 20));
  sync(state);
  EXPECT_EQ(mirrored().size(), 3u) << "a message added to the transcript";

  settle();
  const auto version = data_version();
  sync(state);
  EXPECT_EQ(data_version(), version) << "a settled sync committed a write";
}

// The local human and agent are not looked up again while the database stays
// as the last sync left it; a change to their rows or to the agent asked for
// is seen.
TEST_F(DesktopMirrorTest, SettledIdentitiesAreReadAgainAfterAnyChange) {
  auto state = state_with("local-1", {});
  state.sessions = {summary("s1", "Trip", 3)};
  const auto settle = [&] {
    for (int i = 0; i < 3; ++i) sync(state);
  };
  settle();
  // The sync picks the agent's id, so the test reads it back from a shell it wrote. Later steps
  // compare against this id to tell an updated identity from a new one.
  const std::string agent = column("SELECT primary_identity_id FROM sessions WHERE id = ?1", "s1");
  ASSERT_FALSE(agent.empty());

  conn_.prepare("UPDATE identities SET display_name = 'Renamed' WHERE id = ?1").bind(1, agent).run();
  sync(state);
  EXPECT_EQ(column("SELECT display_name FROM identities WHERE id = ?1", agent), "Tamsu")
      << "an identity changed by another connection";

  settle();
  // The profile must get the same agent back, not a newly made one.
  conn_.exec("UPDATE local_profile SET active_agent_identity_id = NULL");
  sync(state);
  EXPECT_EQ(text(conn_, "SELECT active_agent_identity_id FROM local_profile"), agent) << "the profile's agent";

  settle();
  // A new label is written to the existing identity, which is why the old id still finds it.
  state.local_agent.label = "Helper";
  sync(state);
  EXPECT_EQ(json::parse(column("SELECT metadata_json FROM identities WHERE id = ?1", agent))["runtimeLabel"], "Helper")
      << "another agent label";

  settle();
  // Unlike the label, the workspace root helps decide which identity the agent is, so another root
  // leads to another id.
  state.local_agent.workspace_root = "/elsewhere";
  sync(state);
  EXPECT_NE(text(conn_, "SELECT active_agent_identity_id FROM local_profile"), agent) << "another workspace";

  settle();
  const auto version = data_version();
  sync(state);
  EXPECT_EQ(data_version(), version) << "a settled sync committed a write";
}

// Shows which names are cut from the start of a reply: those of the session's participants and of
// the people who own its agents.
TEST_F(DesktopMirrorTest, LeadingMentionsOfParticipantsAreStrippedFromReplies) {
  const auto human = *identity_migration::local_profile_human_identity_id(conn_, "You");
  add_identity({.id = "human:ann", .kind = "human", .display_name = "Ann"});
  add_identity({.id = "human:annabel", .kind = "human", .display_name = "Annabel"});
  add_identity({.id = "agent:bot", .display_name = "Ünïcode Bot", .owner = "human:owner"});
  // Olga is not added as a participant. Her name counts only because she owns agent:bot, which is
  // one.
  add_identity({.id = "human:owner", .kind = "human", .display_name = "Olga"});
  // The session exists before the sync so that its participants, and with them the known names,
  // are in place when the replies are mirrored.
  add_session({.id = "local-1", .kind = "self-agent", .created_by = human});
  for (const char* id : {"human:ann", "human:annabel", "agent:bot"}) add_participant("local-1", id);
  struct Case {
    std::string text;
    std::string mirrored;
  };
  // Names match whole, ignoring case also beyond ASCII: "@Annabel" is not cut as "@Ann", and
  // "@Anne" stays. Punctuation after a name goes with it, and mentions are cut one after another
  // until a name is unknown, so "@Ann @nobody hi" keeps "@nobody hi". If nothing would be left, as
  // with "@Ann:", the text stays whole.
  const Case cases[] = {
      {"@Ann: hi", "hi"},         {"@Annabel hi", "hi"},       {"@Ann", "@Ann"},
      {"@Anne hi", "@Anne hi"},   {"  @ann — hello", "hello"}, {"@Ann, @Annabel: both", "both"},
      {"@ÜNÏCODE BOT! ok", "ok"}, {"@Olga? there", "there"},   {"@Ann @nobody hi", "@nobody hi"},
      {"@Ann:", "@Ann:"},
  };
  std::vector<DesktopChatMessage> messages;
  // The replies lie 100 seconds apart, so no two of them are close in time.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    messages.push_back(msg("assistant", cases[i].text, kT + 100000 * i));
  sync(state_with("local-1", messages));
  const auto rows = mirrored();
  ASSERT_EQ(rows.size(), std::size(cases));
  // The last field is "-" because the transcript has no user message for the replies to hang from.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rows[i], "owned-agent|agent-turn|" + cases[i].mirrored + "|complete|-") << cases[i].text;
  }
}

// In a bridge session a user message that opens with the agent's mention is left out entirely,
// leading spaces or not. The same words in an ordinary session are mirrored with the mention
// intact.
TEST_F(DesktopMirrorTest, BridgeSessionsDropTheirAgentMentionsOfUsers) {
  sync(state_with("session:bridge:x", {msg("user", "  @Tamsu do it", kT), msg("user", "plain", kT + 1)}));
  sync(state_with("local-1", {msg("user", "@Tamsu do it", kT)}));
  EXPECT_EQ(mirrored("session:bridge:x"), (std::vector<std::string>{"user|text|plain|sent|-"}));
  EXPECT_EQ(mirrored("local-1"), (std::vector<std::string>{"user|text|@Tamsu do it|sent|-"}));
}

TEST_F(DesktopMirrorTest, AUserMessageOfTheCloudSelfAgentRecordsItsEntryInstead) {
  add_session({.id = "local-1"});
  // This row stands for the same message, already stored by the cloud route: its source_event_id
  // is the entry id the desktop will report.
  add_message({.id = "cloud-req",
               .session_id = "local-1",
               .content_text = "from the cloud",
               .content_json = R"({"keep":1})",
               .source_transport = "cloud-self-agent",
               .source_event_id = "entry-7"});
  auto user = msg("user", "from the cloud", kT);
  // The padding must be trimmed, or the entry would not match "entry-7" and a second row would
  // appear.
  user.entry_id = " entry-7 ";
  sync(state_with("local-1", {user}));
  EXPECT_EQ(count("session_messages"), 1);
  // The entry id is added to the row's content beside the keys already there, instead of replacing
  // them.
  EXPECT_EQ(content_of("cloud-req"), (json{{"keep", 1}, {"desktopEntryId", "entry-7"}}));
}

TEST_F(DesktopMirrorTest, RelayedRepliesAreRewrittenOrEnrichedInsteadOfDuplicated) {
  add_session({.id = "local-1"});
  // An unfinished relay row, 29 seconds later than the local reply at kT. It is taken over: its
  // text, status and time become those of the local reply, failure included.
  add_message({.id = "placeholder",
               .session_id = "local-1",
               .created_at_ms = kT + 29000,
               .sender_identity_id = "agent:x",
               .sender_role = "owned-agent",
               .message_kind = "agent-turn",
               .content_text = " Processing… ",
               .status = "processing",
               .source_transport = std::string(kBridgeRelayTransport),
               .source_event_id = "r1"});
  // A finished relay row whose text equals the local "Second answer" except for a line break, and
  // which is 20 seconds older. The local reply adds its time to this row's content and makes no
  // row of its own.
  add_message({.id = "similar",
               .session_id = "local-1",
               .sequence_num = 2,
               .created_at_ms = kT + 100000,
               .sender_identity_id = "agent:x",
               .sender_role = "owned-agent",
               .message_kind = "agent-turn",
               .content_text = "Second\nanswer",
               .status = "complete",
               .source_transport = std::string(kBridgeRelayTransport),
               .source_event_id = "r2"});
  auto failed = msg("assistant", "First answer", kT);
  failed.failed = true;
  // The third reply has no relayed counterpart and is appended, so two seeded rows and three
  // replies end as three rows.
  sync(state_with("local-1", {failed, msg("assistant", "Second answer", kT + 120000),
                              msg("assistant", "Third answer", kT + 200000)}));
  EXPECT_EQ(count("session_messages"), 3);
  EXPECT_EQ(column("SELECT content_text || '|' || status || '|' || created_at_ms FROM session_messages WHERE id = ?1",
                   "placeholder"),
            "First answer|failed|" + std::to_string(kT));
  EXPECT_EQ(content_of("similar")["timestampMs"], kT + 120000);
  EXPECT_EQ(mirrored().back(), "owned-agent|agent-turn|Third answer|complete|-");
}

TEST_F(DesktopMirrorTest, CopiesInAForkAndRepliesTheCloudAnswersAreNotAppended) {
  const auto human = *identity_migration::local_profile_human_identity_id(conn_, "You");
  add_session({.id = "local-1", .created_by = human});
  // The copy has the same sender and words as the local message and lies only 4 seconds after it,
  // so the two are taken as one.
  add_message({.id = "copied",
               .session_id = "local-1",
               .created_at_ms = kT + 4000,
               .sender_identity_id = human,
               .content_text = "same words",
               .source_transport = std::string(kForkSnapshotTransport),
               .source_event_id = "fork-snapshot:x"});
  // A cloud self-agent request without an exported history copy: the cloud executor answers it.
  add_message({.id = "cloud-req",
               .session_id = "local-1",
               .sequence_num = 2,
               .created_at_ms = kT + 50000,
               .sender_identity_id = human,
               .content_text = "ask",
               .source_transport = "cloud-self-agent",
               .source_event_id = "wire-1"});
  // The entry id equals the request's source_event_id, which ties this message to the cloud row.
  auto ask = msg("user", "ask", kT + 50000);
  ask.entry_id = "wire-1";
  // Three messages go in and the two seeded rows remain the only ones: the first two match them,
  // and the local answer is left to the cloud executor.
  sync(state_with("local-1", {msg("user", "same words", kT), ask, msg("assistant", "local answer", kT + 51000)}));
  EXPECT_EQ(count("session_messages"), 2);
}

TEST_F(DesktopMirrorTest, AFailureStopsTheMirrorAndKeepsWhatWasWritten) {
  // RAISE(ABORT) makes the insert of "boom" fail with this text, which must come through in the
  // sync's error.
  conn_.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON session_messages WHEN NEW.content_text = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  // Called directly because the sync() helper asserts success. "one" and "two" stay stored
  // together with the session's shell, while "four", which comes after the failure, is not
  // written.
  auto r =
      sync_desktop_chat_state(state_with("local-1", {msg("user", "one", kT), msg("assistant", "two", kT + 1),
                                                     msg("user", "boom", kT + 2), msg("assistant", "four", kT + 3)}));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("refused by the test"), std::string::npos) << r.error();
  EXPECT_EQ(mirrored().size(), 2u);
  EXPECT_EQ(count("sessions"), 1);
}

// Two separate reasons give no shell: a placeholder title without messages, and an empty id even
// when the title is a real one.
TEST_F(DesktopMirrorTest, AnEmptyActiveSessionIsNotShelled) {
  auto state = state_with("draft-1", {});
  state.active_session.title = "New chat";
  sync(state);
  state.active_session.id = "";
  state.active_session.title = "Something";
  sync(state);
  EXPECT_EQ(count("sessions"), 0);
}

// A titled session without messages is shelled once the session store holds it; a runtime loaded for the
// cloud copy of a chat before its first turn is not, and the chat's own session stays as it was.
TEST_F(DesktopMirrorTest, ATitledSessionWithoutMessagesIsShelledOnlyWhenStoredHere) {
  add_session({.id = "cloud-chat", .metadata = R"({"source":"cloud-self-agent"})"});
  auto state = state_with("cloud-chat", {});
  state.active_session.title = "Bird words";
  sync(state);
  // The raw text is compared, so even an added key would show.
  EXPECT_EQ(column("SELECT metadata_json FROM sessions WHERE id = ?1", "cloud-chat"),
            R"({"source":"cloud-self-agent"})");

  {
    // The braces close the session store before the next sync.
    auto store = runtime::desktop::open_sessions_db();
    session::create_session_with_id(store, "named-here", "/work");
  }
  // The title is still "Bird words" and there are still no messages; what now earns the shell is
  // that the session store holds this id.
  state.active_session.id = "named-here";
  sync(state);
  EXPECT_EQ(json::parse(column("SELECT metadata_json FROM sessions WHERE id = ?1", "named-here"))["source"],
            "desktop-chat-detail");
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::desktop_sync
