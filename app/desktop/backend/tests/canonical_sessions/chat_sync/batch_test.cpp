/*
 * Checks that a chat-sync batch is stored whole or not at all, and that stream events continue
 * from the position saved for the account. The small builders turn sequence numbers into events
 * and an apply request. The request goes either to apply_on_connection, on a connection the test
 * holds, or to apply, which opens the store itself, and the tests then read rows and position back
 * with SQL. The position row is the shared state: events must start one past it, and it moves when
 * a cursor is stored along with a sequence. Cases that need a signed-in account, a race or a
 * sudden kill run in child processes.
 */
#include "tamsu/desktop/canonical_sessions/chat_sync/batch.hpp"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "canonical_sessions/chat_sync/chat_sync_fixture.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/local_state.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/outbox.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/projection.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/reads.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"
#include "tamsu/desktop/cloud_account/cloud_account_paths.hpp"
#include "tamsu/monitor/canonical.hpp"
#include "tamsu/session/sqlite.hpp"
#include "tamsu/testing/forked.hpp"
#include "tamsu/testing/helper_process.hpp"

namespace tamsu::desktop::canonical_sessions::chat_sync {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// A `message.created` event at stream position `seq`, carrying message
// `id` at conversation sequence `message_seq`.
json created(json seq, const std::string& id, std::int64_t message_seq, const std::string& conversation_id = "c1") {
  // The sequence is passed as raw JSON so that a case can send a value of the wrong type, such as
  // "6" or 6.5.
  return event("message.created", {{"message", message(id, conversation_id, message_seq)}}, {{"stream_seq", seq}});
}

// The defaults describe an ordinary batch for kAccount that carries events but no cursor, so
// applying it leaves the saved position where it was.
ChatSyncApplyRequest batch(std::vector<json> events, std::optional<std::string> cursor = std::nullopt,
                           std::optional<std::int64_t> last_stream_seq = std::nullopt, bool bootstrap = false,
                           std::string account = kAccount) {
  ChatSyncApplyRequest r;
  r.account_id = std::move(account);
  r.bootstrap = bootstrap;
  r.cursor = std::move(cursor);
  r.last_stream_seq = last_stream_seq;
  for (json& e : events) r.events.emplace_back(std::move(e));
  return r;
}

// Events at the given stream positions, message i at conversation sequence i + 1.
std::vector<json> events_at(const std::vector<json>& seqs) {
  std::vector<json> out;
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    // Message ids and conversation sequences follow the index, not the stream position: positions
    // 5, 6, 8 give m1, m2, m3 at sequences 1, 2, 3. Even a repeated stream position therefore
    // comes with a distinct message.
    out.push_back(created(seqs[i], "m" + std::to_string(i + 1), static_cast<std::int64_t>(i) + 1));
  }
  return out;
}

// A store whose file no connection has opened yet.
using BareStoreTest = canonical_sessions::testing_support::StoreTest;

class BatchTest : public ChatSyncTest {
 protected:
  // Writes the position row directly, so a test can start at 4 or 100 without applying that many
  // events first.
  void store_position(std::int64_t seq) {
    auto st = conn_.prepare("INSERT INTO chat_sync_state VALUES (?1, 'stored', ?2, 1)");
    st.bind(1, kAccount).bind(2, seq).run();
  }
  // Returns nullopt when the account has no row, which keeps "nothing stored yet" apart from a
  // stored zero.
  std::optional<std::int64_t> position() {
    auto st = conn_.prepare("SELECT last_stream_seq FROM chat_sync_state WHERE account_id = ?1");
    st.bind(1, kAccount);
    return st.step() ? std::optional(st.integer(0)) : std::nullopt;
  }
  // For batches expected to succeed. A failure is recorded without ending the test, and the caller
  // gets an empty result to go on with.
  ChatSyncApplyResult applied(const ChatSyncApplyRequest& request) {
    auto r = apply_on_connection(conn_, request);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(*r) : ChatSyncApplyResult{};
  }
};

// One row of the rules table: the position before, the batch sent, and the error and position
// expected afterwards. A stored value of nullopt means the account starts without a position row.
struct SequenceCase {
  const char* name;
  std::optional<std::int64_t> stored;
  json seqs;
  std::optional<std::string> cursor;
  std::optional<std::int64_t> last_stream_seq;
  bool bootstrap;
  std::string error;  // empty: the batch is stored
  std::optional<std::int64_t> position_after;
};

TEST_F(BatchTest, StreamSequenceAndCursorRules) {
  const std::string gap = "STREAM_SEQUENCE_GAP: expected ";
  // Each event must be exactly one past the one before it, counting from the stored position. With
  // 4 stored, 5 and 6 pass and the next expected is 7, so an 8 fails as "expected 7, received 8".
  // A cursor sent with events must name the last of them: after 5, 6, 7 a sequence of 8 is
  // refused. Without events the cursor may jump, here from 4 to 10, and a bootstrap skips the
  // check altogether.
  const SequenceCase cases[] = {
      {"first batch must start at 1", std::nullopt, {3}, {}, {}, false, gap + "1, received 3", std::nullopt},
      {"first batch from 1", std::nullopt, {1, 2}, "c", 2, false, "", 2},
      {"a gap", 4, {5, 6, 8}, {}, {}, false, gap + "7, received 8", 4},
      {"a repeat", 4, {5, 5}, {}, {}, false, gap + "6, received 5", 4},
      {"reordered", 4, {6, 5}, {}, {}, false, gap + "5, received 6", 4},
      {"already applied", 4, {4}, {}, {}, false, gap + "5, received 4", 4},
      {"a text sequence", 4, {5, "6"}, {}, {}, false, "Chat sync snapshot is missing stream_seq", 4},
      {"a fraction", 4, {5, 6.5}, {}, {}, false, "Chat sync snapshot is missing stream_seq", 4},
      {"no events, any cursor", 4, json::array(), "c", 10, false, "", 10},
      {"events without a cursor leave the position", 4, {5, 6}, {}, {}, false, "", 4},
      {"a blank cursor stores nothing", 4, {5}, " \t", 9, false, "", 4},
      {"cursor without sequence",
       4,
       {5},
       "c",
       {},
       false,
       "Chat sync cursor and stream sequence must commit together",
       4},
      {"negative sequence", 4, json::array(), "c", -1, false, "Chat sync stream sequence is invalid", 4},
      {"cursor behind the events",
       4,
       {5, 6, 7},
       "c",
       8,
       false,
       "Chat sync cursor does not match the applied event batch",
       4},
      {"a bootstrap is not checked", 100, {3, 9}, "b", 50, true, "", 50},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so rows left by the previous case would distort both the
    // position check and the message count.
    conn_.exec("DELETE FROM chat_sync_state; DELETE FROM chat_sync_messages;");
    if (c.stored) store_position(*c.stored);
    std::vector<json> seqs(c.seqs.begin(), c.seqs.end());
    auto r = apply_on_connection(conn_, batch(events_at(seqs), c.cursor, c.last_stream_seq, c.bootstrap));
    // Holds for accepted and refused batches alike. A transaction left open would swallow the next
    // case's writes.
    EXPECT_FALSE(conn_.in_transaction());
    EXPECT_EQ(position(), c.position_after);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(count("chat_sync_messages"), static_cast<std::int64_t>(seqs.size()));
      // The result reports the stored position, not the last event applied: events 5 and 6 without
      // a cursor still answer 4.
      EXPECT_EQ(r->last_stream_seq, c.position_after.value_or(0));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(count("chat_sync_messages"), 0) << "nothing of a refused batch stays";
    }
  }
}

TEST_F(BatchTest, AFailingEventRollsBackTheWholeBatch) {
  ASSERT_TRUE(apply_on_connection(conn_, batch(events_at({1}), "c1", 1)).ok());
  // The valid event comes first, so there is a written message to undo when the unknown type at
  // position 3 stops the batch.
  std::vector<json> events = {created(2, "m2", 2), event("unheard.of", json::object(), {{"stream_seq", 3}})};
  auto r = apply_on_connection(conn_, batch(events, "c3", 3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "CLIENT_UPDATE_REQUIRED: unknown critical event unheard.of");
  EXPECT_EQ(count("chat_sync_messages"), 1);
  EXPECT_EQ(position(), 1);
  // Had the failed batch moved the position to 3, the sentence would say "expected 4". It says 2
  // because the first batch's 1 still stands.
  EXPECT_EQ(apply_on_connection(conn_, batch({created(1, "m", 1)})).error(),
            "STREAM_SEQUENCE_GAP: expected 2, received 1")
      << "the check sees the committed position";
}

TEST_F(BatchTest, AMessageTheCacheCannotTakeIsLeftOutAndTheRestOfThePageStands) {
  // Messages listed beside the events are treated more leniently than messages inside events: an
  // unusable one is skipped, and the cursor is still stored.
  ChatSyncApplyRequest request = batch(events_at({1, 2}), "c2", 2);
  for (json m : {message(" ", "c1", 5), message("no-seq", "c1", 6), message("zero", "c1", 0),
                 message("no-conversation", " ", 7), message("fine", "c1", 8)}) {
    // The builder writes a sequence into each message, so the case without one has to remove it
    // again.
    if (m["id"] == "no-seq") m.erase("conversation_sequence");
    request.messages.emplace_back(std::move(m));
  }
  // A deletion needs no more than its id.
  request.messages.emplace_back(json{{"id", "m-gone"}, {"deleted_at", "2026-01-01T00:00:00Z"}});
  const auto result = applied(request);
  EXPECT_EQ(result.cursor, "c2");
  EXPECT_EQ(position(), 2);
  EXPECT_EQ(text(conn_,
                 "SELECT group_concat(message_id, ',') FROM (SELECT message_id FROM chat_sync_messages "
                 "ORDER BY message_id)"),
            "fine,m1,m2");
  // The bare id and deletion time are enough to record a deletion, although that entry names no
  // conversation, sequence or version.
  EXPECT_EQ(count("chat_sync_message_deletions"), 1);
  // What the cache can take is still checked as before in events.
  EXPECT_EQ(apply_on_connection(conn_, batch({created(3, "bad", 0)}, "c3", 3)).error(),
            "Chat sync message sequence or version is invalid");
}

TEST_F(BatchTest, ABootstrapReplacesOnlyThisAccountsConversationsAndMessages) {
  // Sets up one row of each kind a bootstrap could touch: this account's conversation and message,
  // another account's, a deletion mark, a queued operation and a position.
  ASSERT_TRUE(upsert_conversation(conn_, kAccount, conversation("old", 1)).ok());
  ASSERT_TRUE(upsert_message(conn_, kAccount, message("old-1", "old", 1)).ok());
  ASSERT_TRUE(upsert_conversation(conn_, "acct_other", conversation("theirs", 1)).ok());
  ASSERT_TRUE(upsert_message(conn_, "acct_other", message("theirs-1", "theirs", 1)).ok());
  ASSERT_TRUE(mark_message_deleted(conn_, kAccount, "gone").ok());
  ASSERT_TRUE(enqueue_outbox(conn_, {kAccount, "op-1", json{{"text", "hi"}}}).ok());
  store_position(100);

  // Position 7 would be a gap after 100 in an ordinary batch. With no cursor in the request, the
  // stored 100 also stays as it was.
  ChatSyncApplyRequest request = batch({created(7, "new-1", 1, "new")}, std::nullopt, std::nullopt, true);
  request.conversations.emplace_back(conversation("new", 1));
  applied(request);
  // count looks at kAccount alone, so a result of 1 means "old" is gone and "new" took its place.
  EXPECT_EQ(count("chat_sync_conversations"), 1);
  EXPECT_EQ(count("chat_sync_messages"), 1);
  EXPECT_EQ(stored_message("new-1")["conversation_id"], "new");
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM chat_sync_messages WHERE account_id = 'acct_other'"), 1);
  // Deletion marks and queued operations outlive the replacement; the bootstrap clears
  // conversations and messages, not these.
  EXPECT_EQ(count("chat_sync_message_deletions"), 1);
  EXPECT_EQ(count("chat_sync_pending_operations"), 1);
  EXPECT_EQ(position(), 100);
}

TEST_F(BatchTest, TheAnswerCarriesTheHeadsOfTouchedCachedConversations) {
  // Sent under the user's own account, but its text is an agent reply envelope, so it counts as
  // unread where a plain message of one's own does not.
  auto own_reply = [](const std::string& id, std::int64_t seq) {
    json response = {{"kind", "agent-response"}, {"requestId", id}, {"text", "Done."}};
    return with_text(message(id, "b", seq, 1, {{"sender_account_id", kAccount}}),
                     envelope_text(kAgentResponsePrefix, response));
  };
  // Copies of one group message have their own message ids but share the inner id " g1 ", and they
  // count as one unread message.
  auto group_copy = [](const std::string& id, std::int64_t seq) {
    json group = {{"kind", "group-message"}, {"message", {{"id", " g1 "}, {"senderKind", "human"}}}};
    return with_text(message(id, "b", seq, 1, {{"sender_account_id", "acct_b"}}),
                     envelope_text(kGroupMessagePrefix, group));
  };
  ChatSyncApplyRequest request = batch({});
  // Conversation "b" has well-formed fields, apart from spaces around its session id. In "a" the
  // latest sequence is a string and the read position a fraction, so both are answered as 0, and
  // its missing session id falls back to the conversation id.
  request.conversations = {
      conversation("b", 1,
                   {{"legacy_session_id", "  session-b "},
                    {"latest_message_sequence", 9},
                    {"members", json::array({{{"account_id", "acct_b"}, {"last_read_sequence", 8}},
                                             {{"account_id", kAccount}, {"last_read_sequence", 2}}})}}),
      conversation("a", 1,
                   {{"latest_message_sequence", "9"},
                    {"members", json::array({{{"account_id", kAccount}, {"last_read_sequence", 1.5}}})}}),
  };
  // For "b", read up to 2, the unread count is 3: the agent reply at 4, the two group copies at 5
  // and 6 counted once, and the live message at 7, whose null deleted_at does not make it deleted.
  // The message at 2 is already read and the one at 3 is the user's own.
  request.messages = {message("b-read", "b", 2),
                      message("b-own", "b", 3, 1, {{"sender_account_id", kAccount}}),
                      own_reply("b-reply", 4),
                      group_copy("b-g-1", 5),
                      group_copy("b-g-2", 6),
                      message("b-live", "b", 7, 1, {{"deleted_at", nullptr}, {"sender_account_id", "acct_b"}}),
                      message("a-1", "a", 1)};
  // Touches a conversation that has no cached row, so no head is returned for "z".
  request.events.emplace_back(
      event("conversation.updated", json::object(), {{"stream_seq", 1}, {"conversation_id", " z "}}));
  // Cached but not part of the batch, so it is missing from the answer and appears when all heads
  // are loaded.
  ASSERT_TRUE(upsert_conversation(conn_, kAccount, conversation("untouched", 1)).ok());

  const auto result = applied(request);
  // The heads come back ordered by conversation id, "a" before "b", although the request lists "b"
  // first.
  EXPECT_EQ(dump_compact(to_json(result)),
            R"({"accountId":"acct_me","cursor":null,"lastStreamSeq":0,"changedConversationHeads":[)"
            R"({"conversationId":"a","sessionId":"a","latestMessageSequence":0,"lastReadSequence":0,"unreadCount":1},)"
            R"({"conversationId":"b","sessionId":"session-b","latestMessageSequence":9,"lastReadSequence":2,)"
            R"("unreadCount":3}]})");
  auto all = load_all_conversation_heads(conn_, kAccount);
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].conversation_id, "untouched");
}

TEST_F(BareStoreTest, AnAccountIdOfSpacesIsRefusedBeforeAnyDatabase) {
  for (const char* id : {"", "   "}) {
    auto r = apply(batch({}, std::nullopt, std::nullopt, false, id));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Chat sync account id is required");
  }
  // The file's absence shows that the account id is checked before the store is opened, since
  // opening would create it.
  EXPECT_FALSE(fs::exists(db_path()));
  EXPECT_EQ(open_account_db("").error(), "Chat sync account id is required");
}

TEST_F(BatchTest, WithoutASignedInAccountTheStoresOwnFileIsUsed) {
  // apply opens the store on its own, while the checks below read through the fixture's
  // connection, so the rows are found only if both use the same file. The padded account id and
  // cursor are stored trimmed.
  auto r = apply(batch(events_at({1}), " cur ", 1, false, "  acct_me "));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->account_id, kAccount);
  EXPECT_EQ(r->cursor, "cur");
  EXPECT_EQ(r->last_stream_seq, 1);
  EXPECT_EQ(count("chat_sync_messages"), 1);
  auto position = load_cursor_state(conn_, kAccount);
  ASSERT_TRUE(position.ok());
  EXPECT_EQ(dump_compact(to_json(*position)), R"({"accountId":"acct_me","cursor":"cur","lastStreamSeq":1})");
  // An account without a row reads as a null cursor at 0, not as an error, so a first batch can
  // start from 0 + 1.
  EXPECT_EQ(dump_compact(to_json(*load_cursor_state(conn_, "acct_none"))),
            R"({"accountId":"acct_none","cursor":null,"lastStreamSeq":0})");
}

// A process of its own: the signed-in account lasts as long as the process.
TEST(ChatSyncAccountHelper, DISABLED_SignedIn) {
  const auto signed_in = cloud_account::cloud_account_storage_activate("acct_me");
  const fs::path file = fs::path(signed_in.storage_root).parent_path() / "canonical-sessions.sqlite3";
  // The foreign account is tried first, while the file does not exist yet; after a successful
  // batch its absence could no longer be checked.
  auto other = apply(batch(events_at({1}), "c", 1, false, "acct_other"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "Chat sync belongs to a different signed-in account");
  EXPECT_FALSE(fs::exists(file)) << "nothing is written";

  auto mine = apply(batch(events_at({1}), "c", 1, false, " acct_me "));
  ASSERT_TRUE(mine.ok()) << mine.error();
  EXPECT_TRUE(fs::exists(file));
  // The same file the store opens under the signed-in account.
  auto conn = open_db();
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(load_cursor_state(conn->get(), kAccount)->last_stream_seq, 1);
}

TEST_F(BatchTest, WhileSignedInOnlyThatAccountsBatchesApply) {
  // GoogleTest skips DISABLED_ tests in a normal run, so the helper runs only when it is asked for
  // by name. Its exit status of 0 means that its own expectations held.
  EXPECT_EQ(
      tamsu::testing::run_helper("ChatSyncAccountHelper.DISABLED_SignedIn", {{"APP_DATA_DIR", dir_.path().string()}}),
      0);
}

// Applies batches of five events until `kBatches` of its own are stored,
// starting each at the position read just before; a batch that lost the
// race to the other process comes back with the gap sentence and is retried.
constexpr int kBatches = 40;
constexpr int kEventsPerBatch = 5;

TEST(ChatSyncConcurrentHelper, DISABLED_ApplyBatches) {
  const std::string name = core::env::get("CHAT_SYNC_WRITER").value_or("w");
  // Both writers start together.
  const fs::path go = core::env::get("CHAT_SYNC_GO").value_or("");
  // Polls about once a millisecond for up to roughly two seconds, then goes ahead even if the file
  // never appeared.
  for (int i = 0; i < 2000 && !fs::exists(go); ++i) ::usleep(1000);
  // The counter moves only after a stored batch, so a lost race repeats the same batch number from
  // a freshly read position.
  for (int b = 0; b < kBatches;) {
    std::int64_t next = 0;
    {
      // The connection closes with this block. The other writer may commit between this read and
      // the apply below, which is the race the test wants.
      auto conn = open_db();
      ASSERT_TRUE(conn.ok()) << conn.error();
      next = load_cursor_state(conn->get(), kAccount)->last_stream_seq + 1;
    }
    std::vector<json> events;
    for (int e = 0; e < kEventsPerBatch; ++e) {
      // A retry uses the same ids at new positions, which works because a refused batch leaves no
      // rows behind.
      events.push_back(created(next + e, name + "-" + std::to_string(b) + "-" + std::to_string(e), next + e));
    }
    // The cursor must match the last event: starting at 6, the events are 6 to 10 and the sequence
    // sent is 10.
    auto r = apply(batch(events, "after-" + std::to_string(next + kEventsPerBatch - 1), next + kEventsPerBatch - 1));
    if (r.ok()) {
      ++b;
      continue;
    }
    // Losing the race is the one failure accepted here; a locked database or any other error fails
    // the helper.
    ASSERT_TRUE(r.error().starts_with("STREAM_SEQUENCE_GAP: ")) << r.error();
  }
}

TEST_F(BatchTest, TwoProcessesApplyingToOneFileStoreEveryBatchOnce) {
  const std::string go = (dir_.path() / "go").string();
  auto first = tamsu::testing::start_helper("ChatSyncConcurrentHelper.DISABLED_ApplyBatches",
                                            {{"CHAT_SYNC_WRITER", "a"}, {"CHAT_SYNC_GO", go}});
  auto second = tamsu::testing::start_helper("ChatSyncConcurrentHelper.DISABLED_ApplyBatches",
                                             {{"CHAT_SYNC_WRITER", "b"}, {"CHAT_SYNC_GO", go}});
  ::usleep(100'000);
  { std::ofstream(go) << "go"; }
  EXPECT_EQ(tamsu::testing::wait_helper(first), 0);
  EXPECT_EQ(tamsu::testing::wait_helper(second), 0);
  // Two writers with 40 batches of 5 events make 400. A position, a row count and a number of
  // distinct sequences that all equal 400 leave no room for a lost, doubled or overlapping batch.
  const std::int64_t total = 2 * kBatches * kEventsPerBatch;
  EXPECT_EQ(position(), total);
  EXPECT_EQ(count("chat_sync_messages"), total);
  EXPECT_EQ(count("chat_sync_messages", "message_id LIKE 'a-%'"), kBatches * kEventsPerBatch);
  EXPECT_EQ(scalar(conn_, "SELECT count(DISTINCT conversation_sequence) FROM chat_sync_messages"), total);
}

// Written before the fork, read by the child's SQL function.
int stall_fd = -1;

// Tells the parent that the trigger has been reached, then never returns, so the INSERT and the
// transaction around it stay open until the process is killed. The loop is needed because pause
// returns after a handled signal.
void stall(sqlite3_context* context, int, sqlite3_value**) {
  const char ready = 'r';
  if (::write(stall_fd, &ready, 1) != 1) sqlite3_result_error(context, "stall pipe", -1);
  while (true) ::pause();
}

// No connection of the parent is open across the fork: SQLite's locks are
// per process and the child must not inherit the parent's.
TEST_F(BareStoreTest, ABatchKilledMidTransactionLosesNothingCommitted) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  stall_fd = fds[1];
  // The exit codes tell the ways out apart: 2 if the first batch fails, 3 if the second one
  // returns instead of stalling.
  pid_t child = tamsu::testing::fork_child([this] {
    auto conn = open();
    if (!apply_on_connection(conn, batch(events_at({1, 2, 3}), "c3", 3)).ok()) return 2;
    // The second batch stops for good inside its transaction, after its
    // first message is written.
    sqlite3_create_function(conn.handle(), "stall", 0, SQLITE_UTF8, nullptr, stall, nullptr, nullptr);
    // A TEMP trigger belongs to this connection and is not saved in the database file, so the
    // parent's later connection does not run into it.
    conn.exec(
        "CREATE TEMP TRIGGER stall_batch AFTER INSERT ON main.chat_sync_messages "
        "WHEN NEW.message_id = 'k5' BEGIN SELECT stall(); END");
    apply_on_connection(conn, batch({created(4, "k4", 4), created(5, "k5", 5)}, "c5", 5));
    return 3;
  });
  ::close(fds[1]);
  char ready = 0;
  // Blocks until the child reports the stall. The parent has closed its own write end, so a child
  // that exits early yields 0 here instead of a wait without end. The result is kept and asserted
  // later, so that the child is killed and collected first.
  const auto got = ::read(fds[0], &ready, 1);
  ::close(fds[0]);
  ::kill(child, SIGKILL);
  EXPECT_EQ(tamsu::testing::wait_exit(child), 128 + SIGKILL);
  ASSERT_EQ(got, 1) << "the child stalled inside its batch";

  auto conn = open();
  // Both k4 and k5 had been inserted when the process died, yet only the three messages of the
  // committed batch remain, and the cursor is still "c3".
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM chat_sync_messages"), 3);
  EXPECT_EQ(text(conn, "SELECT cursor FROM chat_sync_state"), "c3");
  // The same batch applies again from position 4, so the killed attempt left neither rows nor a
  // lock in the way.
  auto again = apply_on_connection(conn, batch({created(4, "k4", 4), created(5, "k5", 5)}, "c5", 5));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->last_stream_seq, 5);
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM chat_sync_messages"), 5);
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::chat_sync
