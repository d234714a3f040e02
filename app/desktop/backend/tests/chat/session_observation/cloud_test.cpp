/*
 * Runs the cloud read runtime against a fake HTTP cloud and checks both what is sent and which
 * sentence a caller sees on failure. The fixture signs an account in and points the cloud
 * environment at the fake. A test then registers a route, builds a runtime from a lease or from
 * the chat sync cache, and drives its read coroutine to the end. A refusal made before sending and
 * a failed reply can give the same sentence, so the tests tell them apart by counting the requests
 * the fake recorded.
 */
#include <gtest/gtest.h>

#include "chat/chat_home.hpp"
#include "chat/chat_runtime.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/desktop/chat/session_observation.hpp"
#include "tamsu/testing/fake_cloud.hpp"

namespace tamsu::desktop::chat::session_observation {
namespace {

using nlohmann::json;
using tamsu::testing::CloudRequest;
using tamsu::testing::CloudResponse;
using test::error_of;

json read_answer(std::string session_id) {
  tools::ReadSessionResponse r;
  r.session.session_id = std::move(session_id);
  return tools::to_json_value(r);
}

CloudResponse plain(int status, std::string body) {
  CloudResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

class CloudObservationTest : public ::testing::Test {
 protected:
  // pointed_ is declared after cloud_, so the fake exists before the environment points at it, and
  // the overrides are undone before it goes away. The sign-in runs in the body, once all members
  // are built.
  CloudObservationTest() : pointed_(cloud_.point_environment()) { home_.sign_in("acct_1", "tok-1"); }

  tools::ReadSessionRequest read_of(std::string session_id) {
    tools::ReadSessionRequest r;
    r.session_id = std::move(session_id);
    r.mode = "index";
    return r;
  }

  // The account is the one the constructor signs in, so a runtime built from this lease works
  // until a test changes the account. The space in the run id covers an id that cannot stand raw
  // in a URL path.
  rd::DesktopCloudExecutionLease lease() { return {"sess-lease", "run 7", "claim-1", "acct_1"}; }

  // The tool's failure sentence, as the session tools show it.
  std::string read_error(const SharedObservationRuntime& runtime, std::string session_id) {
    const std::string shown = error_of([&] { rt_.run((*runtime->read)(read_of(std::move(session_id)))); });
    const std::string prefix = "Tool error: ";
    // A message without the prefix comes back marked instead of unchanged, so another kind of
    // exception cannot equal kUnavailable and pass by accident.
    return shown.starts_with(prefix) ? shown.substr(prefix.size()) : "not a tool error: " + shown;
  }

  test::ChatHome home_;
  tamsu::testing::FakeCloud cloud_;
  std::pair<std::unique_ptr<core::env::ScopedOverride>, std::unique_ptr<core::env::ScopedOverride>> pointed_;
  test::ChatRuntime rt_;
};

TEST_F(CloudObservationTest, TheRunBoundRuntimeAsksTheRunsContextEndpointWithItsClaim) {
  cloud_.route("POST", "/v1/cloud/agent-runs/desktop/run 7/context",
               [](const CloudRequest&, json&) { return CloudResponse::json(200, read_answer("obs-1")); });
  auto runtime = cloud::build(lease(), "obs-1", nullptr);
  const auto answer = rt_.run((*runtime->read)(read_of("obs-1")));
  EXPECT_EQ(answer.session.session_id, "obs-1");
  const auto requests = cloud_.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body["claimId"], "claim-1");
  EXPECT_EQ(body["tool"], "read_session");
  EXPECT_EQ(body["arguments"]["sessionId"], "obs-1");

  // Another conversation is refused without a request.
  EXPECT_EQ(read_error(runtime, "other"), kUnavailable);
  // The count includes the successful read above, so a refusal that had still gone out would make
  // it 2.
  EXPECT_EQ(cloud_.requests().size(), 1U);
}

TEST_F(CloudObservationTest, RefusalsAndBrokenRepliesGiveTheUnavailableSentenceUnlessTheServerExplains) {
  const std::string path = "/v1/cloud/agent-runs/desktop/run 7/context";
  auto runtime = cloud::build(lease(), "obs-1", nullptr);
  const std::string long_message(400, 'm');
  struct Case {
    CloudResponse reply;
    std::string expected;
  };
  // Only the 403 with the code context_unavailable lets the server's message through, cut from 400
  // to 300 characters. Another code, JSON of the wrong shape, a body that is not JSON and a body
  // one byte over kMaxReplyBytes end in the fixed sentence.
  const std::vector<Case> cases = {
      {CloudResponse::json(403, {{"errorCode", "context_unavailable"}, {"message", long_message}}),
       std::string(300, 'm')},
      {CloudResponse::json(403, {{"errorCode", "other"}, {"message", "nope"}}), std::string(kUnavailable)},
      {CloudResponse::json(200, {{"unexpected", true}}), std::string(kUnavailable)},
      {plain(200, "not json"), std::string(kUnavailable)},
      {plain(200, std::string(kMaxReplyBytes + 1, ' ')), std::string(kUnavailable)},
  };
  for (const auto& c : cases) {
    // The runtime is built once and only the route changes, so a failed read must leave it usable
    // for the next case. The reply is copied into the handler, which therefore does not refer to
    // the loop variable.
    cloud_.route("POST", path, [reply = c.reply](const CloudRequest&, json&) { return reply; });
    EXPECT_EQ(read_error(runtime, "obs-1").substr(0, 300), c.expected.substr(0, 300));
  }
}

TEST_F(CloudObservationTest, SigningOutOrAnotherAccountCutsAPreparedRuntimeOff) {
  cloud_.route("POST", "/v1/cloud/agent-runs/desktop/run 7/context",
               [](const CloudRequest&, json&) { return CloudResponse::json(200, read_answer("obs-1")); });
  auto runtime = cloud::build(lease(), "obs-1", nullptr);
  // The account is checked when reading, not just when building: acct_2 has a token of its own,
  // but the lease belongs to acct_1.
  home_.sign_in("acct_2", "tok-2");
  EXPECT_EQ(read_error(runtime, "obs-1"), kUnavailable);
  home_.sign_out();
  EXPECT_EQ(read_error(runtime, "obs-1"), kUnavailable);
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(CloudObservationTest, TheTokenGoesOnlyOverHttpsOrToThisMachine) {
  // Nested inside the fixture's override, this one ends with the test body, so the two are undone
  // in reverse order.
  core::env::ScopedOverride elsewhere("TAMSU_CLOUD_API_BASE", "http://cloud.invalid");
  auto runtime = cloud::build(lease(), "obs-1", nullptr);
  EXPECT_EQ(read_error(runtime, "obs-1"), kUnavailable);
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(CloudObservationTest, AMemberRuntimeExistsOnlyForAConversationTheChatSyncCacheKnows) {
  // acct_1 is signed in at this point, so the missing cache row alone is what yields nullopt.
  EXPECT_FALSE(rt_.run([]() -> asio::awaitable<bool> {
    co_return cloud::member_runtime("session:group:g1", std::nullopt).has_value();
  }()));
  {
    auto conn = canonical_sessions::open_db();
    ASSERT_TRUE(conn) << conn.error();
    conn->get().exec(
        "INSERT INTO chat_sync_conversations(account_id, conversation_id, client_session_id, version, "
        "snapshot_json, updated_at_ms) VALUES ('acct_1', 'conv-1', 'session:group:g1', 1, '{}', 0)");
  }
  // The lookup goes by client_session_id within the account; the row's conversation_id, conv-1, is
  // not what the caller passes.
  auto runtime = cloud::member_runtime("session:group:g1", std::nullopt);
  ASSERT_TRUE(runtime);
  cloud_.route("POST", "/v1/cloud/agent-runs/desktop/read-context",
               [](const CloudRequest&, json&) { return CloudResponse::json(200, read_answer("session:group:g1")); });
  rt_.run((*(*runtime)->read)(read_of("session:group:g1")));
  const json body = json::parse(cloud_.requests().at(0).body);
  EXPECT_EQ(body["sessionId"], "session:group:g1");
  // body is const, so indexing requires the key to exist: the field is sent as null, not left out.
  EXPECT_TRUE(body["sourceRequestId"].is_null());

  home_.sign_out();
  // The row is still in the cache; signing out is enough to hide it.
  EXPECT_FALSE(cloud::member_runtime("session:group:g1", std::nullopt));
}

}  // namespace
}  // namespace tamsu::desktop::chat::session_observation
