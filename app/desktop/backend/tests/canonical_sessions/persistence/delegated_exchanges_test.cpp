/*
 * Checks how delegated exchanges are stored, repeated and replaced. Requests go through
 * create_delegated_exchange_in_db, and the results are judged from the returned record or read
 * back by id on the same connection. A first create cleans the request and fills in defaults, a
 * repeat with the same id changes only a few fields, and one that carries a bridge request can
 * remove earlier rows for the same request message.
 */
#include "tamsu/desktop/canonical_sessions/persistence/delegated_exchanges.hpp"

#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/store_fixture.hpp"

namespace tamsu::desktop::canonical_sessions::persistence::delegated_exchanges {
namespace {

using testing_support::StoreTest;

class DelegatedExchangesTest : public StoreTest {
 protected:
  static CreateCanonicalDelegatedExchangeRequest request(std::optional<std::string> id = std::nullopt) {
    CreateCanonicalDelegatedExchangeRequest r;
    r.id = std::move(id);
    r.session_id = "s1";
    r.initiator_identity_id = "human:me";
    r.target_identity_id = "agent:a";
    return r;
  }
  // A failure is reported and gives an empty record, so the checks that follow never read a
  // missing value.
  CanonicalDelegatedExchange create(CreateCanonicalDelegatedExchangeRequest r) {
    auto saved = create_delegated_exchange_in_db(conn_, std::move(r));
    EXPECT_TRUE(saved.ok()) << saved.error();
    return saved.ok() ? *saved : CanonicalDelegatedExchange{};
  }
  session::sqlite::Connection conn_ = open();
};

TEST_F(DelegatedExchangesTest, MissingOrBlankIdsAreGeneratedAndWordsDefaulted) {
  auto first = create(request());
  // An id of spaces counts as missing, so both calls generate one and two rows are stored.
  auto second = create(request("  "));
  EXPECT_TRUE(std::regex_match(first.id, std::regex("delegation:[0-9a-f]{32}"))) << first.id;
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM delegated_exchanges"), 2);
  EXPECT_EQ(first.transport, "bridge");
  EXPECT_EQ(first.context_policy, "recent-window");
  EXPECT_EQ(first.status, "pending");
  EXPECT_EQ(first.created_at_ms, kNow);

  // Cleaning trims values and lowers the status. A blank transport then falls back to bridge, and
  // a blank trigger becomes absent.
  auto worded = request(" x1 ");
  worded.status = " Processing ";
  worded.transport = "  ";
  worded.trigger_message_id = "   ";
  worded.source_host_id = " host ";
  auto stored = create(worded);
  EXPECT_EQ(stored.id, "x1");
  EXPECT_EQ(stored.status, "processing");
  EXPECT_EQ(stored.transport, "bridge");
  EXPECT_EQ(stored.trigger_message_id, std::nullopt);
  EXPECT_EQ(stored.bridge_host_id, "host");
  auto read = select_delegated_exchange(conn_, "x1");
  ASSERT_TRUE(read.ok() && *read);
  // Comparing the written JSON covers every field at once and shows that the returned record
  // equals the stored row.
  EXPECT_EQ(to_json_text(**read), to_json_text(stored));
  EXPECT_EQ(select_delegated_exchange(conn_, "none").value(), std::nullopt);
}

TEST_F(DelegatedExchangesTest, ARepeatChangesOnlyStatusResponseAndError) {
  auto first = request("x1");
  first.transport = "local";
  first.trigger_message_id = "m1";
  first.error = "timeout";
  create(first);
  advance_ms(500);
  // Target, transport and trigger differ from the first request and must be ignored; status,
  // response and the missing error must take effect.
  auto repeat = request("x1");
  repeat.target_identity_id = "agent:b";
  repeat.transport = "bridge";
  repeat.trigger_message_id = "m9";
  repeat.status = "complete";
  repeat.response_message_id = "m2";
  auto stored = create(repeat);
  EXPECT_EQ(stored.target_identity_id, "agent:a");
  EXPECT_EQ(stored.transport, "local");
  EXPECT_EQ(stored.trigger_message_id, "m1");
  EXPECT_EQ(stored.status, "complete");
  EXPECT_EQ(stored.response_message_id, "m2");
  EXPECT_EQ(stored.error, std::nullopt) << "an absent error clears the stored one";
  EXPECT_EQ(stored.created_at_ms, kNow);
  EXPECT_EQ(stored.updated_at_ms, kNow + 500);
}

TEST_F(DelegatedExchangesTest, ABridgedRecordingReplacesTheOpenUnbridgedOnesOfItsRequest) {
  struct Row {
    const char* id;
    const char* status;
    const char* target;
    const char* bridge_request;
    bool stays;
  };
  // The three open rows match the new recording in target and request message and have no bridge
  // request, so they go. The others each miss one condition: done is finished, bridged already has
  // r0, and other-target belongs to agent:b.
  const Row rows[] = {
      {"open-pending", "pending", "agent:a", nullptr, false},
      {"open-sending", "sending", "agent:a", nullptr, false},
      {"open-processing", "processing", "agent:a", nullptr, false},
      {"done", "complete", "agent:a", nullptr, true},
      {"bridged", "pending", "agent:a", "r0", true},
      {"other-target", "pending", "agent:b", nullptr, true},
  };
  for (const auto& row : rows) {
    auto r = request(row.id);
    r.status = row.status;
    r.target_identity_id = row.target;
    r.request_message_id = "m-req";
    // The null check matters because a std::string cannot be built from a null pointer.
    if (row.bridge_request) r.source_request_id = row.bridge_request;
    create(r);
  }
  auto bridged = request("new");
  // The padded id must still match the rows stored with m-req, so it is trimmed before the
  // comparison.
  bridged.request_message_id = " m-req ";
  bridged.source_request_id = "r1";
  create(bridged);
  for (const auto& row : rows) {
    EXPECT_EQ(select_delegated_exchange(conn_, row.id).value().has_value(), row.stays) << row.id;
  }
  EXPECT_EQ(select_delegated_exchange(conn_, "new").value()->bridge_request_id, "r1");
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::persistence::delegated_exchanges
