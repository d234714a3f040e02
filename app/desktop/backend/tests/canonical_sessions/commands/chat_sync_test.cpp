/*
 * Sends chat sync commands by name through a command harness and checks the JSON answer or the
 * error sentence that comes back. The fixture splits answers from refusals in two helpers, and a
 * test opens the store itself where it must see a row or plant one that a command would not write.
 * The refusal tests end by checking that no database file appeared. The later tests apply or
 * enqueue something first and then read it back through other commands, so their steps depend on
 * order. The signed-in account belongs to the process, so its checks run in a helper process
 * started by the last test.
 */
#include "tamsu/desktop/canonical_sessions/commands/chat_sync.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/chat_sync/chat_sync_fixture.hpp"
#include "fake_app.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/desktop/cloud_account/cloud_account_paths.hpp"
#include "tamsu/desktop/shell/bridge.hpp"
#include "tamsu/desktop/shell/command_table.hpp"
#include "tamsu/testing/helper_process.hpp"

namespace tamsu::desktop::canonical_sessions::commands::chat_sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace canonical_sessions::chat_sync::testing_support;

// Each test gets a fresh fixture object, so the harness and the store belong to that test alone;
// the connection cache is reached through a free function and is shared between them.
class ChatSyncCommandsTest : public canonical_sessions::testing_support::StoreTest {
 protected:
  // A connection left idle by an earlier test could still refer to that test's store file, so the
  // cache is emptied before the first command runs.
  ChatSyncCommandsTest() { connection_cache::close_idle(); }
  // A derived destructor runs before its base's, so idle connections are closed while the base
  // fixture is still whole.
  ~ChatSyncCommandsTest() override { connection_cache::close_idle(); }

  // The answer's JSON, failing the test on an error.
  json ok(std::string_view name, const json& args) {
    // The harness takes argument text, as a caller would send it, so decoding is part of what is
    // tested.
    auto outcome = harness_.invoke(name, args.dump());
    // EXPECT is used because ASSERT returns from a void function only, and this helper has a value
    // to return.
    EXPECT_TRUE(outcome.ok) << name << ": " << outcome.body;
    // An error body is a plain sentence and parsing it would throw, so a failed call yields JSON
    // null instead. A command that succeeds with null looks the same to the caller, but the failed
    // one has already been recorded above.
    return outcome.ok ? json::parse(outcome.body) : json();
  }
  // Takes raw text rather than a json value, so that a case can send a literal exactly as written.
  // The body is returned even when the call unexpectedly succeeds, and the comparison that follows
  // then shows what was answered.
  std::string error(std::string_view name, const std::string& args) {
    auto outcome = harness_.invoke(name, args);
    EXPECT_FALSE(outcome.ok) << name << " " << args;
    return outcome.body;
  }

  testing::CommandHarness harness_{register_commands};
};

// Three lists have to agree: the shell's command table, the names in kChatSyncCommands and the
// registered handlers. A command added to the table alone breaks the count, and one named but not
// registered fails the registry check.
TEST(ChatSyncCommandTable, TheFourteenAreAsynchronousChatSyncEntries) {
  std::size_t owned = 0;
  // The comparison is a bool and adds 1 for an entry owned by chat sync, 0 for another.
  for (const auto& spec : shell::kCommandTable) owned += spec.owner == shell::CommandOwner::ChatSync;
  EXPECT_EQ(owned, kChatSyncCommands.size());
  shell::CommandRegistry registry;
  register_commands(registry);
  for (std::string_view name : kChatSyncCommands) {
    auto index = shell::command_index(name);
    // ASSERT stops here on an unknown name, because the next line dereferences the index.
    ASSERT_TRUE(index) << name;
    EXPECT_EQ(shell::kCommandTable[*index].mode, shell::CommandMode::Async) << name;
    EXPECT_TRUE(registry.has(name)) << name;
  }
}

// These arguments are missing, null, of the wrong type or out of range, so they fail while being
// decoded and the error names the key at fault.
TEST_F(ChatSyncCommandsTest, ArgumentErrorsAnswerBeforeAnyJob) {
  struct Case {
    const char* command;
    const char* args;
    const char* key;
    const char* detail;  // the whole reason, or empty when only the frame is fixed
  };
  // Commands that take a single request object report the key request even when the fault lies in
  // a field inside it, as with the null error of outbox_fail. The limit 9223372036854775808 is one
  // more than the largest signed 64-bit integer, so it is refused although it is a whole number.
  // The first message_refs case has a good accountId, which lets the check reach conversationIds.
  const Case cases[] = {
      {"desktop_chat_sync_load", "{}", "accountId", "command desktop_chat_sync_load missing required key accountId"},
      {"desktop_chat_sync_load", R"({"accountId":null})", "accountId", ""},
      {"desktop_chat_sync_cursor", R"({"accountId":5})", "accountId", ""},
      {"desktop_chat_sync_coverage", R"({"accountId":{}})", "accountId", ""},
      {"desktop_chat_sync_message_refs", R"({"accountId":"a"})", "conversationIds",
       "command desktop_chat_sync_message_refs missing required key conversationIds"},
      {"desktop_chat_sync_message_refs", R"({"accountId":"a","conversationIds":["c",1]})", "conversationIds", ""},
      {"desktop_chat_sync_messages_page", R"({"accountId":"a","conversationId":"c","afterSequence":1.5})",
       "afterSequence", ""},
      {"desktop_chat_sync_messages_page", R"({"accountId":"a","conversationId":"c","limit":"5"})", "limit", ""},
      {"desktop_chat_sync_messages_page", R"({"accountId":"a","conversationId":"c","limit":9223372036854775808})",
       "limit", ""},
      {"desktop_chat_sync_recovery_message_ids", R"({"accountId":"a"})", "conversationId", ""},
      {"desktop_chat_sync_apply", R"({"request":{"accountId":"a"}})", "request", ""},
      {"desktop_chat_sync_outbox_complete", R"({"accountId":"a","operationId":7})", "operationId", ""},
      {"desktop_chat_sync_outbox_fail",
       R"({"request":{"accountId":"a","operationId":"o","error":null,"retryable":true}})", "request", ""},
      {"desktop_chat_sync_outbox_enqueue", R"({"request":{"accountId":"a","operationId":"o"}})", "request", ""},
      {"desktop_chat_sync_outbox_due", R"({"accountId":false})", "accountId", ""},
  };
  for (const Case& c : cases) {
    // The cases share the same assertion lines, so the trace is what tells which command and
    // arguments failed.
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const std::string body = error(c.command, c.args);
    // For the first case this gives: invalid args `accountId` for command
    // `desktop_chat_sync_load`: and the detail follows after the space.
    const std::string frame = std::string("invalid args `") + c.key + "` for command `" + c.command + "`: ";
    // An empty detail means that only the beginning is compared, which leaves the wording of the
    // decoding error free to change.
    if (*c.detail) {
      EXPECT_EQ(body, frame + c.detail);
    } else {
      EXPECT_TRUE(body.starts_with(frame)) << body;
    }
  }
  // Checked once after the loop, so a single case that got as far as creating the store file fails
  // the test.
  EXPECT_FALSE(fs::exists(db_path())) << "no job ran";
}

// Here the arguments decode properly, but the strings are empty or hold only spaces. The refusal
// is therefore a bare sentence, without the frame naming a key that decoding errors carry.
TEST_F(ChatSyncCommandsTest, BlankIdentifiersAreRefusedInTheJobBeforeTheDatabase) {
  const std::string account = "Chat sync account id is required";
  const std::string conversation = "Chat sync conversation id is required";
  // Two wordings are in use: the outbox commands call the account id invalid, while the reads say
  // it is required.
  const std::pair<const char*, std::string> cases[] = {
      {"desktop_chat_sync_load", account},
      {"desktop_chat_sync_cursor", account},
      {"desktop_chat_sync_conversations", account},
      {"desktop_chat_sync_coverage", account},
      {"desktop_chat_sync_unread_counts", account},
      {"desktop_chat_sync_deleted_message_ids", account},
      {"desktop_chat_sync_message_refs", account},
      {"desktop_chat_sync_messages_page", account},
      {"desktop_chat_sync_recovery_message_ids", account},
      {"desktop_chat_sync_outbox_due", "Chat sync account id is invalid"},
      {"desktop_chat_sync_outbox_complete", "Chat sync account id is invalid"},
  };
  for (const auto& [command, sentence] : cases) {
    // One object serves all the commands, so it has the keys that any of them requires, and a
    // command accepts the ones it has no use for. The conversation and operation ids are blank
    // too, yet the account sentence is expected, which fixes the account as the first check.
    const json args = {
        {"accountId", "  "}, {"conversationId", ""}, {"conversationIds", json::array()}, {"operationId", ""}};
    EXPECT_EQ(error(command, args.dump()), sentence) << command;
  }
  // The account " a " is not blank once trimmed, so the check moves on to the conversation id and
  // refuses that one.
  EXPECT_EQ(error("desktop_chat_sync_messages_page", R"({"accountId":" a ","conversationId":" "})"), conversation);
  EXPECT_EQ(error("desktop_chat_sync_recovery_message_ids", R"({"accountId":"a","conversationId":" "})"), conversation);
  EXPECT_EQ(error("desktop_chat_sync_apply", R"({"request":{"accountId":" ","bootstrap":false}})"), account);
  // The id is 257 plain letters, neither blank nor padded, so its length is the reason for the
  // refusal.
  EXPECT_EQ(error("desktop_chat_sync_outbox_complete",
                  json({{"accountId", "a"}, {"operationId", std::string(257, 'o')}}).dump()),
            "Chat sync operation id is invalid");
  EXPECT_FALSE(fs::exists(db_path()));
}

// Everything after the first command reads what that one apply stored, so changing the request
// shifts the expected values all the way down.
TEST_F(ChatSyncCommandsTest, TheStreamAndItsReadsThroughTheDispatcher) {
  // The same group message envelope, from a human sender, is used as the text of both m2 and m3.
  const json group = {{"kind", "group-message"}, {"message", {{"id", "g1"}, {"senderKind", "human"}}}};
  // The page brings m1 and m2 as messages and m3 through an event, so both ways of storing a
  // message are covered. The two events are numbered 1 and 2, and lastStreamSeq is 2 to match. The
  // spaces around the account id and the unknown key at the end must both be tolerated.
  json request = {
      {"accountId", " acct_me "},
      {"bootstrap", false},
      {"cursor", "cur-2"},
      {"lastStreamSeq", 2},
      {"conversations",
       {conversation("c1", 1, {{"kind", "direct"}, {"legacy_session_id", "s1"}, {"latest_message_sequence", 3}})}},
      {"messages",
       {message("m1", "c1", 1, 1, {{"client_message_id", "op-1"}}),
        with_text(message("m2", "c1", 2), envelope_text("tamsu-cloud-group:", group))}},
      {"events",
       {event("message.created",
              {{"message", with_text(message("m3", "c1", 3), envelope_text("tamsu-cloud-group:", group))}},
              {{"stream_seq", 1}}),
        event("message.deleted", json::object(), {{"stream_seq", 2}, {"entity_id", "m9"}})}},
      {"ignored", true},
  };
  json applied = ok("desktop_chat_sync_apply", {{"request", request}});
  // The session id s1 in the head comes from the conversation's legacy_session_id. Three messages
  // are stored and two count as unread. The text can be compared directly because dumping a parsed
  // json value puts its keys in sorted order.
  EXPECT_EQ(applied.dump(),
            R"({"accountId":"acct_me","changedConversationHeads":[{"conversationId":"c1","lastReadSequence":0,)"
            R"("latestMessageSequence":3,"sessionId":"s1","unreadCount":2}],"cursor":"cur-2","lastStreamSeq":2})");
  const json account = {{"accountId", " acct_me "}};
  // The account id is padded in the request and trimmed in the answer, so the state was found
  // under the trimmed id.
  EXPECT_EQ(ok("desktop_chat_sync_cursor", account),
            json::parse(R"({"accountId":"acct_me","cursor":"cur-2","lastStreamSeq":2})"));
  const json state = ok("desktop_chat_sync_load", account);
  EXPECT_EQ(state["messages"].size(), 3u);
  EXPECT_EQ(state["conversations"][0]["id"], "c1");
  EXPECT_EQ(ok("desktop_chat_sync_conversations", account).size(), 1u);
  // The stored sequences are 1, 2 and 3, which gives the earliest, the latest and the count.
  EXPECT_EQ(ok("desktop_chat_sync_coverage", account),
            json::parse(R"([{"conversationId":"c1","earliestSequence":1,"latestSequence":3,"messageCount":3}])"));
  // " c1" and "c1" trim to one conversation, so its reference is answered once. Only m1 was given
  // a client_message_id, and m2 and m3 are left out.
  EXPECT_EQ(ok("desktop_chat_sync_message_refs", {{"accountId", "acct_me"}, {"conversationIds", {" c1", "c1"}}}),
            json::parse(R"([{"id":"m1","client_message_id":"op-1","conversation_id":"c1"}])"));
  // An empty list of conversations asks for nothing and must not be taken to mean all of them.
  EXPECT_EQ(ok("desktop_chat_sync_message_refs", {{"accountId", "acct_me"}, {"conversationIds", json::array()}}),
            json::array());
  // afterSequence is exclusive: with 1, the page starts at m2 and holds m2 and m3, so the next
  // page would start after 3. A null limit is accepted as if it had been left out, unlike the text
  // limit refused in the argument test.
  const json page =
      ok("desktop_chat_sync_messages_page",
         {{"accountId", "acct_me"}, {"conversationId", " c1 "}, {"afterSequence", 1}, {"limit", nullptr}});
  EXPECT_EQ(page["conversationId"], "c1");
  EXPECT_EQ(page["messages"].size(), 2u);
  EXPECT_EQ(page["nextAfterSequence"], 3);
  // 201 is a valid integer, so it decodes and is refused by the range check instead.
  EXPECT_EQ(error("desktop_chat_sync_messages_page", R"({"accountId":"acct_me","conversationId":"c1","limit":201})"),
            "Chat sync message page limit must be between 1 and 200");
  EXPECT_EQ(ok("desktop_chat_sync_recovery_message_ids", {{"accountId", "acct_me"}, {"conversationId", "c1"}}),
            json::parse(R"({"conversationId":"c1","messageIds":["m1","m2","m3"]})"));
  // The unread counts must have the same shape and values as the heads that apply reported, so a
  // change to one has to be made to the other.
  EXPECT_EQ(ok("desktop_chat_sync_unread_counts", account), applied["changedConversationHeads"]);
  // No message m9 was ever stored; the deletion event alone is enough to record its id.
  EXPECT_EQ(ok("desktop_chat_sync_deleted_message_ids", account), json::array({"m9"}));

  // Key order as declared, which nlohmann's json would sort away.
  auto text = harness_.invoke("desktop_chat_sync_load", account.dump()).body;
  EXPECT_TRUE(text.starts_with(R"({"pinEvents":[],"pinCacheReady":false,"visibility":null,"accountId":"acct_me",)"))
      << text;

  auto gap = harness_.invoke("desktop_chat_sync_apply",
                             json({{"request",
                                    {{"accountId", "acct_me"},
                                     {"bootstrap", false},
                                     {"events", {event("x", json::object(), {{"stream_seq", 9}})}}}}})
                                 .dump());
  // The last sequence applied was 2, so 3 is next and an event numbered 9 shows that some were
  // missed. The page is refused rather than applied over the hole.
  EXPECT_EQ(gap.body, "STREAM_SEQUENCE_GAP: expected 3, received 9");
}

// Each awkward message is sent twice, once in the message list and once inside an event, so both
// ways into the store have to cope with it.
TEST_F(ChatSyncCommandsTest, AMessageNoRecordCanHoldNeverStopsThePageSentThroughTheBridge) {
  // The page as the bridge script sends it: JSON.stringify writes an unpaired
  // surrogate as its escape, and content nests as deep as its sender made it.
  const std::string token = shell::bridge_token();
  // Each of the 400 rounds opens an object and an array, which makes 800 levels around the
  // innermost text block. The second loop closes them again in pairs, array first.
  std::string deep;
  for (int i = 0; i < 400; ++i) deep += R"({"blocks":[)";
  deep += R"({"type":"text","text":"down here"})";
  for (int i = 0; i < 400; ++i) deep += "]}";
  // The wire text is joined by hand because nlohmann's json refuses an unpaired surrogate when
  // parsing and so could not carry it. The content is inserted as it stands and has to be JSON
  // already.
  const auto wire = [](const std::string& id, int sequence, const std::string& content) {
    return R"({"id":")" + id + R"(","conversation_id":"c1","conversation_sequence":)" + std::to_string(sequence) +
           R"(,"version":1,"content":)" + content + "}";
  };
  // The text goes in without escaping, so a backslash in the argument reaches the wire as the
  // start of a JSON escape.
  const auto blocks = [](const std::string& t) { return R"({"blocks":[{"type":"text","text":")" + t + R"("}]})"; };
  const auto created = [](int seq, const std::string& message) {
    return R"({"protocol_version":2,"type":"message.created","stream_seq":)" + std::to_string(seq) +
           R"(,"conversation_id":"c1","payload":{"message":)" + message + "}}";
  };
  const std::string poison = wire("m-poison", 1, blocks(R"(bad \ud800 half)"));
  const std::string nested = wire("m-deep", 2, deep);
  const std::string normal = wire("m-normal", 3, blocks("hello"));
  // The closing characters end, in order, the events array, the request, the args and the envelope
  // that carries the token and the command name.
  const auto page = [&](const std::string& cursor, int last, const std::string& messages, const std::string& events) {
    return R"({"token":")" + token + R"(","name":"desktop_chat_sync_apply","args":{"request":{"accountId":"acct_me",)" +
           R"("bootstrap":false,"cursor":")" + cursor + R"(","lastStreamSeq":)" + std::to_string(last) +
           R"(,"conversations":[{"id":"c1","version":1}],"messages":[)" + messages + R"(],"events":[)" + events +
           "]}}}";
  };
  auto read = shell::read_bridge_message(page("cur-3", 3, poison + "," + nested + "," + normal,
                                              created(1, poison) + "," + created(2, nested) + "," + created(3, normal)),
                                         token);
  // Stops with the refusal text if the bridge turned the page down, since the message is
  // dereferenced just below.
  ASSERT_TRUE(read.message) << read.refusal;
  auto outcome = harness_.invoke(std::move(*read.message));
  ASSERT_TRUE(outcome.ok) << outcome.body;
  // The cursor has moved to the end of the page, so the two awkward messages did not hold back the
  // good one beside them.
  EXPECT_EQ(json::parse(outcome.body)["cursor"], "cur-3");

  auto conn = open();
  const auto stored = [&](const std::string& id) {
    return json::parse(text(conn, "SELECT snapshot_json FROM chat_sync_messages WHERE message_id = '" + id + "'"));
  };
  // The unpaired half becomes the replacement character U+FFFD, and the text on both sides of it
  // is kept.
  EXPECT_EQ(stored("m-poison")["content"]["blocks"][0]["text"], "bad \uFFFD half");
  // Only the outermost level is examined: it still has its one block, however much was cut away
  // further down.
  EXPECT_EQ(stored("m-deep")["content"]["blocks"].size(), 1u) << "kept down to the bound";
  EXPECT_EQ(stored("m-normal")["content"]["blocks"][0]["text"], "hello");

  // The stream goes on from there: the next page, a message from anyone, arrives.
  const std::string later = wire("m-later", 4, blocks("still here"));
  // Event 4 follows directly on 3; any other number would be refused as a gap and would prove
  // nothing about recovery.
  read = shell::read_bridge_message(page("cur-4", 4, later, created(4, later)), token);
  ASSERT_TRUE(read.message) << read.refusal;
  outcome = harness_.invoke(std::move(*read.message));
  ASSERT_TRUE(outcome.ok) << outcome.body;
  EXPECT_EQ(ok("desktop_chat_sync_cursor", {{"accountId", "acct_me"}})["lastStreamSeq"], 4);
  EXPECT_EQ(stored("m-later")["content"]["blocks"][0]["text"], "still here");
}

// Follows operations through enqueue, failure, back-off and completion, then lists a queue holding
// a row whose payload cannot be read.
TEST_F(ChatSyncCommandsTest, TheOutboxThroughTheDispatcher) {
  const json enqueue = {{"request", {{"accountId", " acct_me "}, {"operationId", "op-1"}, {"payload", {{"t", 1}}}}}};
  // The command answers JSON null on success. The helper also returns null on an error, but it has
  // failed the test by then.
  EXPECT_EQ(ok("desktop_chat_sync_outbox_enqueue", enqueue), nullptr);
  EXPECT_EQ(ok("desktop_chat_sync_outbox_enqueue", enqueue), nullptr) << "the same operation again";
  const json due = ok("desktop_chat_sync_outbox_due", {{"accountId", "acct_me"}});
  // One entry is listed after two enqueues, so repeating an operation id does not add a second
  // row. A new operation has no attempts and a next attempt time of 0, which makes it due at once.
  EXPECT_EQ(due.dump(), R"([{"accountId":"acct_me","attemptCount":0,"lastError":null,"nextAttemptAtMs":0,)"
                        R"("operationId":"op-1","payload":{"t":1}}])");
  // The request is given as an array here, with its fields by position: account, operation, error
  // and whether to retry.
  EXPECT_EQ(ok("desktop_chat_sync_outbox_fail", {{"request", json::array({"acct_me", "op-1", "offline", true})}}),
            nullptr);
  EXPECT_EQ(ok("desktop_chat_sync_outbox_due", {{"accountId", "acct_me"}}), json::array()) << "backing off";
  // An operation can be completed while it is still backing off, and its id is trimmed like the
  // account id.
  EXPECT_EQ(ok("desktop_chat_sync_outbox_complete", {{"accountId", "acct_me"}, {"operationId", " op-1 "}}), nullptr);
  EXPECT_EQ(ok("desktop_chat_sync_outbox_complete", {{"accountId", "acct_me"}, {"operationId", "op-1"}}), nullptr)
      << "completing twice is no error";
  {
    // The braces give this connection up before the next command runs.
    auto conn = open();
    // Completing removes the row itself instead of marking it as done.
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM chat_sync_pending_operations"), 0);
    // These rows are planted in SQL because enqueue takes its payload as JSON and could not store
    // a lone opening brace.
    conn.exec(
        "INSERT INTO chat_sync_pending_operations (account_id, operation_id, operation_kind, payload_json, "
        "created_at_ms, updated_at_ms) VALUES ('acct_me', 'broken', 'send_message', '{', 1, 1), "
        "('acct_me', 'fine', 'send_message', '{}', 2, 2)");
  }
  const json listed = ok("desktop_chat_sync_outbox_due", {{"accountId", "acct_me"}});
  // The unreadable row is left out without failing the list, so one bad operation does not block
  // the others.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["operationId"], "fine");
  auto conn = open();
  // Listing due operations also writes: the row it could not read is marked failed.
  EXPECT_EQ(text(conn, "SELECT status FROM chat_sync_pending_operations WHERE operation_id = 'broken'"), "failed");
}

// The messages the interface keeps to send again stand apart from the queue: never due, replaced when kept
// again, listed under their client ids, and untouched by the queue's operation of the same id.
TEST_F(ChatSyncCommandsTest, KeptUnsentMessagesThroughTheDispatcher) {
  // Builds the same three fields that enqueue takes, with the kept record as the payload.
  const auto keep = [](const std::string& id, const json& record) {
    return json{{"request", {{"accountId", "acct_me"}, {"operationId", id}, {"payload", record}}}};
  };
  EXPECT_EQ(ok("desktop_chat_sync_unsent_keep", keep("c-1", {{"state", "sending"}})), nullptr);
  EXPECT_EQ(ok("desktop_chat_sync_unsent_keep", keep("c-2", {{"state", "failed"}})), nullptr);
  EXPECT_EQ(ok("desktop_chat_sync_unsent_keep", keep("c-1", {{"state", "failed"}})), nullptr) << "replaced";
  // The queue's own operation of a kept id.
  const json enqueue = {{"request", {{"accountId", "acct_me"}, {"operationId", "c-1"}, {"payload", {{"t", 1}}}}}};
  EXPECT_EQ(ok("desktop_chat_sync_outbox_enqueue", enqueue), nullptr);
  const json due = ok("desktop_chat_sync_outbox_due", {{"accountId", "acct_me"}});
  ASSERT_EQ(due.size(), 1u) << "kept messages are never due";
  // The payload tells the two records named c-1 apart: this is the queue's own, not the kept
  // message.
  EXPECT_EQ(due[0]["payload"], json({{"t", 1}}));
  // Reads the kept messages again on each call, so the same lambda serves before and after every
  // change.
  const auto listed = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const json& u : ok("desktop_chat_sync_unsent_list", {{"accountId", "acct_me"}}))
      out.emplace_back(u["operationId"], u["payload"]["state"]);
    return out;
  };
  using Kept = std::vector<std::pair<std::string, std::string>>;
  // c-1 was first kept as sending, so failed shows that the second keep replaced its record.
  EXPECT_EQ(listed(), (Kept{{"c-1", "failed"}, {"c-2", "failed"}}));
  EXPECT_EQ(ok("desktop_chat_sync_outbox_complete", {{"accountId", "acct_me"}, {"operationId", "c-1"}}), nullptr);
  EXPECT_EQ(listed(), (Kept{{"c-1", "failed"}, {"c-2", "failed"}})) << "the queue's completion leaves it";
  EXPECT_EQ(ok("desktop_chat_sync_unsent_drop", {{"accountId", "acct_me"}, {"operationId", "c-1"}}), nullptr);
  EXPECT_EQ(ok("desktop_chat_sync_unsent_drop", {{"accountId", "acct_me"}, {"operationId", "c-1"}}), nullptr)
      << "dropping twice is no error";
  EXPECT_EQ(listed(), (Kept{{"c-2", "failed"}}));
  // Asked while acct_me still keeps c-2, so an empty answer shows that the list is separate for
  // each account.
  EXPECT_EQ(ok("desktop_chat_sync_unsent_list", {{"accountId", "acct_other"}}), json::array());
}

// A process of its own: the signed-in account lasts as long as the process.
TEST(ChatSyncCommandsAccountHelper, DISABLED_SignedIn) {
  // Comes before the first command, so the calls below run with acct_me signed in. The DISABLED_
  // prefix keeps this test out of an ordinary run, where the sign-in would affect the tests after
  // it.
  cloud_account::cloud_account_storage_activate("acct_me");
  testing::CommandHarness harness(register_commands);
  auto deleted = harness.invoke("desktop_chat_sync_deleted_message_ids", R"({"accountId":"acct_other"})");
  EXPECT_FALSE(deleted.ok);
  EXPECT_EQ(deleted.body, "Chat sync belongs to a different signed-in account");
  auto applied =
      harness.invoke("desktop_chat_sync_apply", R"({"request":{"accountId":"acct_other","bootstrap":true}})");
  EXPECT_EQ(applied.body, "Chat sync belongs to a different signed-in account");
  // Reading a cursor is allowed for another account, and an account with nothing stored gets a
  // null cursor and sequence 0.
  auto cursor = harness.invoke("desktop_chat_sync_cursor", R"({"accountId":"acct_other"})");
  EXPECT_TRUE(cursor.ok) << cursor.body;
  EXPECT_EQ(cursor.body, R"({"accountId":"acct_other","cursor":null,"lastStreamSeq":0})");
  // The padded id has to match the signed-in account, so it is trimmed before the comparison.
  auto mine = harness.invoke("desktop_chat_sync_deleted_message_ids", R"({"accountId":" acct_me "})");
  EXPECT_TRUE(mine.ok) << mine.body;
  EXPECT_EQ(mine.body, "[]");
}

TEST_F(ChatSyncCommandsTest, WhileSignedInTheAccountChecksOfTheTable) {
  // The string must spell the suite and test name exactly as declared above. APP_DATA_DIR points
  // the helper at this test's own directory, and an exit code of 0 stands for all its checks
  // passing.
  EXPECT_EQ(tamsu::testing::run_helper("ChatSyncCommandsAccountHelper.DISABLED_SignedIn",
                                       {{"APP_DATA_DIR", dir_.path().string()}}),
            0);
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::commands::chat_sync
