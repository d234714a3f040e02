/*
 * Exercises the outbox of operations waiting to be sent. enqueue_outbox stores a payload under an
 * account and operation id, record_outbox_failure either schedules another attempt or marks the
 * row failed, and list_due_outbox returns the pending rows whose time has come. The tests drive
 * these calls in that order and move the fixture's clock with advance_ms, so delays are checked to
 * the millisecond without sleeping.
 */
#include "tamsu/desktop/canonical_sessions/chat_sync/outbox.hpp"

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "canonical_sessions/chat_sync/chat_sync_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::chat_sync {
namespace {

using namespace testing_support;

// Repeats whole byte sequences, so a two-byte character repeated n times gives n characters but 2n
// bytes.
std::string repeat(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

class OutboxTest : public ChatSyncTest {
 protected:
  Result<void> enqueue(const std::string& operation_id, const json& payload, const std::string& account = kAccount) {
    return enqueue_outbox(conn_, {.account_id = account, .operation_id = operation_id, .payload = payload});
  }
  Result<void> fail(const std::string& operation_id, bool retryable, std::string error = "offline") {
    return record_outbox_failure(
        conn_,
        {.account_id = kAccount, .operation_id = operation_id, .error = std::move(error), .retryable = retryable});
  }
  std::vector<std::string> due_ids() {
    auto r = list_due_outbox(conn_, kAccount);
    // After a failed listing the returned ids are empty, which looks like nothing being due; this
    // check is what tells the two apart.
    EXPECT_TRUE(r.ok()) << r.error();
    std::vector<std::string> ids;
    if (r.ok()) {
      for (const auto& op : *r) ids.push_back(op.operation_id);
    }
    return ids;
  }
};

TEST_F(OutboxTest, IdsAreTrimmedAndBoundedInBytes) {
  struct Case {
    std::string account;
    std::string operation;
    const char* error;
  };
  // The second case breaks both ids and expects the account's error, so the account is checked
  // first. Blank ids count as empty after trimming, and 257 bytes is one over the limit.
  const Case cases[] = {
      {"  ", "op", "Chat sync account id is invalid"},
      {std::string(257, 'a'), "   ", "Chat sync account id is invalid"},
      {kAccount, std::string(257, 'o'), "Chat sync operation id is invalid"},
      {kAccount, " \t ", "Chat sync operation id is invalid"},
      {kAccount, repeat("\xc3\xa9", 129), "Chat sync operation id is invalid"},  // 129 characters, 258 bytes
  };
  for (const Case& c : cases) {
    // The overload that takes no connection must refuse with the same text as the one working on
    // conn_.
    for (bool through_store : {false, true}) {
      ChatSyncOutboxEnqueueRequest request{.account_id = c.account, .operation_id = c.operation, .payload = json(1)};
      auto r = through_store ? enqueue_outbox(request) : enqueue_outbox(conn_, request);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // 256 bytes is the longest id accepted, and the padded account is trimmed. The count of 1 also
  // shows that the refused requests stored nothing.
  ASSERT_TRUE(enqueue(std::string(256, 'o'), 1, "  acct_me ").ok());
  EXPECT_EQ(count("chat_sync_pending_operations"), 1);
}

TEST_F(OutboxTest, RepeatedEnqueuesAreIdempotentOnTheStoredPayload) {
  ASSERT_TRUE(enqueue("op1", {{"text", "hi"}, {"attachments", json::array()}}).ok());
  // The padded id is trimmed to op1, and the order in which the keys are written does not make the
  // payload a different one.
  EXPECT_TRUE(enqueue(" op1 ", {{"attachments", json::array()}, {"text", "hi"}}).ok());
  ASSERT_TRUE(fail("op1", false).ok());
  // Also after it failed: the same payload changes nothing, and does not revive it.
  EXPECT_TRUE(enqueue("op1", {{"text", "hi"}, {"attachments", json::array()}}).ok());
  auto changed = enqueue("op1", {{"text", "hello"}});
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), "IDEMPOTENCY_KEY_REUSED: pending operation payload changed");
  // The refused change leaves both the first payload and the failed status in place.
  EXPECT_EQ(text(conn_, "SELECT payload_json || ' ' || status FROM chat_sync_pending_operations"),
            R"({"attachments":[],"text":"hi"} failed)");

  // The limit applies to the serialised payload. A JSON string gains two quotes, so
  // kOutboxPayloadMaxBytes characters are two bytes too many, while two fewer fit exactly.
  auto big = enqueue("op2", std::string(kOutboxPayloadMaxBytes, 'x'));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "Chat sync pending operation is too large");
  EXPECT_TRUE(enqueue("op3", std::string(kOutboxPayloadMaxBytes - 2, 'x')).ok());
}

// Two enqueues of one new id on their own connections at once: both answer
// success (same payload), or one reports the payload change, never the key.
TEST_F(OutboxTest, RacingEnqueuesOfOneNewIdMeetOnTheStoredRow) {
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    for (bool same : {true, false}) {
      const std::string id = std::to_string(round) + (same ? "-same" : "-different");
      Result<void> results[2] = {Result<void>(), Result<void>()};
      // Both threads open their connection before either enqueues, so the time spent opening does
      // not pull the two writes apart.
      std::latch start(2);
      std::thread writers[2];
      for (int i = 0; i < 2; ++i) {
        writers[i] = std::thread([&, i] {
          auto conn = open_db();
          // Arriving comes before the check of conn: a thread that returned early without arriving
          // would leave the other one waiting forever.
          start.arrive_and_wait();
          if (!conn.ok()) {
            // An open error is handed over through the thread's own result slot and then fails the
            // text comparison below.
            results[i] = Failure{conn.error()};
            return;
          }
          results[i] = enqueue_outbox(
              conn->get(), {.account_id = kAccount, .operation_id = id, .payload = json{{"n", same ? 0 : i}}});
        });
      }
      for (auto& w : writers) w.join();
      int failures = 0;
      for (const auto& r : results) {
        if (r.ok()) continue;
        ++failures;
        EXPECT_EQ(r.error(), "IDEMPOTENCY_KEY_REUSED: pending operation payload changed");
      }
      // Which thread wins is left open; with payloads 0 and 1 exactly one must lose.
      EXPECT_EQ(failures, same ? 0 : 1) << id;
    }
  }
  // Each id leaves one row whatever the outcome, so 10 rounds of two ids give 20.
  EXPECT_EQ(count("chat_sync_pending_operations"), 2 * kRounds);
}

TEST_F(OutboxTest, FailuresBackOffByTheTable) {
  ASSERT_TRUE(enqueue("op1", 1).ok());
  // A next attempt time of 0 makes a new operation due at once.
  EXPECT_EQ(scalar(conn_, "SELECT next_attempt_at_ms FROM chat_sync_pending_operations"), 0);
  // The delay depends on the number of attempts and stays at 60000 ms from the sixth on; the
  // seventh entry checks that it does not run past the table.
  const std::int64_t expected[] = {1000, 2000, 5000, 15000, 30000, 60000, 60000};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(fail("op1", true).ok());
    auto due = list_due_outbox(conn_, kAccount);
    ASSERT_TRUE(due.ok());
    EXPECT_TRUE(due->empty()) << "not due before the delay";
    // After the first failure the row is still hidden at 999 ms and appears at 1000, so the due
    // time itself is included.
    advance_ms(expected[i] - 1);
    EXPECT_TRUE(due_ids().empty());
    advance_ms(1);
    due = list_due_outbox(conn_, kAccount);
    ASSERT_EQ(due->size(), 1u);
    EXPECT_EQ((*due)[0].attempt_count, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ((*due)[0].last_error, "offline");
  }
  ASSERT_TRUE(fail("op1", false).ok());
  // The longest retry delay passes, so only the failed status can be keeping the row out.
  advance_ms(60'000);
  EXPECT_TRUE(due_ids().empty()) << "a failed operation is never due";
  EXPECT_EQ(text(conn_, "SELECT status FROM chat_sync_pending_operations"), "failed");

  // Reporting a failure for an id that is not stored succeeds and creates no row.
  ASSERT_TRUE(fail("unknown", true).ok());
  EXPECT_EQ(count("chat_sync_pending_operations"), 1);
}

TEST_F(OutboxTest, StoredErrorsKeepTheirFirstThousandCharacters) {
  ASSERT_TRUE(enqueue("op1", 1).ok());
  const std::string error = repeat("\xc3\xa9", 5000);  // é, two bytes each
  ASSERT_TRUE(fail("op1", true, error).ok());
  // The limit counts characters: 1000 two-byte characters are kept, which is 2000 bytes. A limit
  // in bytes would have kept half as many.
  EXPECT_EQ(text(conn_, "SELECT last_error FROM chat_sync_pending_operations"), error.substr(0, 2000));
}

TEST_F(OutboxTest, TheDueListingIsOldestFirstAndBounded) {
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(enqueue("op" + std::to_string(i), json{{"n", i}}).ok());
    // The clock moves after every second operation, so pairs such as op0 and op1 share a creation
    // time and must still come back in order.
    if (i % 2) advance_ms(1);
  }
  ASSERT_TRUE(enqueue("other", 1, "acct_other").ok());
  auto due = list_due_outbox(conn_, " acct_me ");
  ASSERT_TRUE(due.ok()) << due.error();
  // The account's 150 rows have to be enough to fill the listing up to kOutboxDueLimit.
  ASSERT_EQ(due->size(), kOutboxDueLimit);
  for (std::size_t i = 0; i < due->size(); ++i) {
    EXPECT_EQ((*due)[i].operation_id, "op" + std::to_string(i));
    EXPECT_EQ((*due)[i].account_id, kAccount);
  }
  EXPECT_EQ(to_json((*due)[3]).dump(),
            R"({"accountId":"acct_me","operationId":"op3","payload":{"n":3},"attemptCount":0,"nextAttemptAtMs":0,)"
            R"("lastError":null})");
}

TEST_F(OutboxTest, ADueRowWhosePayloadDoesNotParseIsParkedAsFailedAndLeftOut) {
  for (const char* id : {"op1", "op2", "op3"}) ASSERT_TRUE(enqueue(id, 1).ok());
  conn_.exec("UPDATE chat_sync_pending_operations SET payload_json = '{' WHERE operation_id = 'op2'");
  // The first call parks op2; the second shows that the listing stays the same once the row is
  // marked failed.
  for (int call = 0; call < 2; ++call) {
    auto due = list_due_outbox(conn_, kAccount);
    ASSERT_TRUE(due.ok()) << due.error();
    ASSERT_EQ(due->size(), 2u);
    EXPECT_EQ((*due)[0].operation_id, "op1");
    EXPECT_EQ((*due)[1].operation_id, "op3");
  }
  EXPECT_EQ(text(conn_, "SELECT status FROM chat_sync_pending_operations WHERE operation_id = 'op2'"), "failed");
  const std::string error =
      text(conn_, "SELECT last_error FROM chat_sync_pending_operations WHERE operation_id = 'op2'");
  // The parser's message is kept on the row, so the reason for parking can be read later.
  EXPECT_NE(error.find("parse error"), std::string::npos) << error;
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::chat_sync
