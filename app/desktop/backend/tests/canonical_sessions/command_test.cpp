/*
 * Drives the canonical session commands through a dispatcher harness, with JSON text in and reply
 * text out, and checks that the command table, the registry and the command bodies agree. The
 * fixture empties the shared cache of idle connections before and after a test, since the commands
 * open the store by themselves. The tests go from decoding failures, which must leave no database
 * file, through state replies and body errors, to a throwing body that must give back its
 * connection and job slot. The last test seeds a group by SQL and then changes it through
 * commands, so its steps depend on their order.
 */
#include "tamsu/desktop/canonical_sessions/command.hpp"

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/store_fixture.hpp"
#include "fake_app.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/desktop/shell/command_table.hpp"

namespace tamsu::desktop::canonical_sessions::command {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class CommandFrameTest : public testing_support::StoreTest {
 protected:
  // The cache lives outside the fixture, so connections can outlast the test that opened them.
  // Emptying it here keeps a command from picking up an earlier test's connection and lets the
  // idle counts asserted below start from zero.
  CommandFrameTest() { connection_cache::close_idle(); }
  // Runs before the base fixture's destructor, so cached connections are closed while base members
  // such as dir_ still exist.
  ~CommandFrameTest() override { connection_cache::close_idle(); }
};

TEST(CanonicalCommandTable, EveryCommandIsAnAsynchronousCanonicalEntryOfTheDesktopTable) {
  // This loop checks one direction, from the name list to the table; the count after it checks the
  // other. With unique names the two together mean that the list and the entries with this owner
  // are the same set.
  for (std::string_view name : kCanonicalCommands) {
    auto index = shell::command_index(name);
    ASSERT_TRUE(index) << name;
    EXPECT_EQ(shell::kCommandTable[*index].mode, shell::CommandMode::Async) << name;
    EXPECT_EQ(shell::kCommandTable[*index].owner, shell::CommandOwner::CanonicalSessions) << name;
  }
  std::size_t owned = 0;
  // The comparison adds 0 or 1. A table entry given this owner but missing from kCanonicalCommands
  // makes the total one too large.
  for (const auto& spec : shell::kCommandTable) owned += spec.owner == shell::CommandOwner::CanonicalSessions;
  EXPECT_EQ(owned, kCanonicalCommands.size());
}

TEST(CanonicalCommandTable, EveryCommandHasItsBody) {
  shell::CommandRegistry registry;
  // Nothing is invoked here, so the test needs no store and can do without the fixture.
  register_commands(registry);
  for (std::string_view name : kCanonicalCommands) EXPECT_TRUE(registry.has(name)) << name;
}

// One bad argument object and the reply it must give. The key is the top-level argument that gets
// the blame even when the fault lies deeper: a source entry with nothing but sourceTransport is
// reported under sources.
struct DecodeCase {
  const char* command;
  const char* args;
  const char* key;
  const char* detail;  // the whole detail, or empty when only the prefix is fixed
};

TEST_F(CommandFrameTest, ArgumentFailuresAnswerBeforeTheDatabaseIsTouched) {
  // The limit rows hold a fraction, a string and 9223372036854775808, one more than a signed
  // 64-bit integer can hold; none may be rounded, parsed or wrapped into a usable limit. The
  // beforeTimeline row lacks the cursor's sequence number, so a partial cursor is refused, not
  // filled in.
  const DecodeCase cases[] = {
      {"desktop_canonical_session_messages", "{}", "sessionId",
       "command desktop_canonical_session_messages missing required key sessionId"},
      {"desktop_canonical_session_messages", R"({"sessionId":"s","limit":10.5})", "limit", ""},
      {"desktop_canonical_session_messages", R"({"sessionId":"s","limit":"5"})", "limit", ""},
      {"desktop_canonical_session_messages", R"({"sessionId":"s","limit":9223372036854775808})", "limit", ""},
      {"desktop_canonical_session_messages", R"({"sessionId":"s","timelineOrder":1})", "timelineOrder", ""},
      {"desktop_canonical_session_messages", R"({"sessionId":"s","beforeTimeline":{"createdAtMs":1,"id":"m"}})",
       "beforeTimeline", ""},
      {"desktop_canonical_session_messages", R"({"sessionId":5})", "sessionId", ""},
      {"desktop_canonical_existing_message_sources", "{}", "sources",
       "command desktop_canonical_existing_message_sources missing required key sources"},
      {"desktop_canonical_existing_message_sources", R"({"sources":[{"sourceTransport":"t"}]})", "sources", ""},
  };
  testing::CommandHarness harness(register_commands);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto outcome = harness.invoke(c.command, c.args);
    EXPECT_FALSE(outcome.ok);
    // With an empty detail this ends in a colon and a space. The check then fixes the key and the
    // command but leaves the decoder's own wording free.
    const std::string prefix = std::string("invalid args `") + c.key + "` for command `" + c.command + "`: " + c.detail;
    if (*c.detail) {
      EXPECT_EQ(outcome.body, prefix);
    } else {
      EXPECT_TRUE(outcome.body.starts_with(prefix)) << outcome.body;
    }
  }
  // Checked once for all cases together. The test must not open the store itself, or the file
  // would exist for another reason.
  EXPECT_FALSE(fs::exists(db_path())) << "no job ran";
}

TEST_F(CommandFrameTest, StateAnswersWithEveryKeyAndIgnoresUnknownArguments) {
  testing::CommandHarness harness(register_commands);
  // The second object has a key that the command does not declare; it must get the full state, not
  // a decoding error.
  for (const char* args : {"{}", R"({"unrelated":[1,2]})"}) {
    auto outcome = harness.invoke("desktop_canonical_session_state", args);
    ASSERT_TRUE(outcome.ok) << outcome.body;
    auto state = json::parse(outcome.body);
    EXPECT_EQ(state["storagePath"], db_path());
    EXPECT_EQ(state["profile"]["storageRoot"], dir_.path().string());
    std::vector<std::string> keys;
    for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
    // Two scalar or object keys, storagePath and profile, plus the seven lists below make nine, so
    // a key added to or dropped from the reply shows up here.
    EXPECT_EQ(keys.size(), 9u);
    for (const char* list :
         {"identities", "sessions", "participants", "messages", "delegatedExchanges", "presence", "contextSnapshots"}) {
      EXPECT_EQ(state[list], json::array()) << list;
    }
  }
  // Key order as declared: nlohmann's json sorts keys, so check the text.
  auto text = harness.invoke("desktop_canonical_session_state").body;
  EXPECT_LT(text.find("\"storagePath\""), text.find("\"profile\""));
  EXPECT_LT(text.find("\"presence\""), text.find("\"contextSnapshots\""));
}

TEST_F(CommandFrameTest, BodySentenceComesBackUnwrapped) {
  testing::CommandHarness harness(register_commands);
  // A blank id is still a string, so decoding succeeds and the refusal comes from the body. That
  // is why the reply has no "invalid args" prefix.
  auto outcome = harness.invoke("desktop_canonical_session_messages", R"({"sessionId":"  "})");
  EXPECT_EQ(outcome.body, "Session id is required");
  EXPECT_FALSE(outcome.ok);
}

TEST_F(CommandFrameTest, PanickingBodyClosesItsConnectionFreesItsPermitAndTheNextCommandRuns) {
  // A canonical name for the panicking body, beside the state command.
  auto register_all = [](shell::CommandRegistry& registry) {
    registry.add_async_text(shell::CommandOwner::CanonicalSessions, "desktop_canonical_session_state",
                            desktop_canonical_session_state);
    registry.add_async_text(shell::CommandOwner::CanonicalSessions, "desktop_canonical_reconcile_message_mirror",
                            [](const shell::CommandCall&) -> asio::awaitable<std::string> {
                              auto body = []() -> Result<bool> {
                                auto conn = open_db();
                                // The throw below leaves this transaction open. A connection put
                                // back into the idle cache in that state would carry its write
                                // lock on to the next user, so it has to be closed, not kept.
                                conn->get().exec("BEGIN IMMEDIATE");
                                throw std::runtime_error("boom \"quoted\"");
                              };
                              co_return co_await answer(std::move(body));
                            });
  };
  testing::CommandHarness harness(register_all);
  auto outcome = harness.invoke("desktop_canonical_reconcile_message_mirror");
  EXPECT_FALSE(outcome.ok);
  // The whole body must match. The task number varies, and the quotes inside the exception's text
  // come through unescaped.
  EXPECT_TRUE(std::regex_match(outcome.body, std::regex(R"(task \d+ panicked with message "boom "quoted"")")))
      << outcome.body;
  EXPECT_TRUE(connection_cache::idle_handles().empty());
  // With no job running, four permits are available; three would mean that the failed job still
  // holds its own.
  EXPECT_EQ(database_jobs::SLOTS()->available(), 4u);
  // The cache was empty just above, so the state command has to open a new connection. The single
  // idle handle afterwards shows that a successful job does return its connection for reuse.
  EXPECT_TRUE(harness.invoke("desktop_canonical_session_state").ok);
  EXPECT_EQ(connection_cache::idle_handles().size(), 1u);
}

TEST_F(CommandFrameTest, ParticipantCommandsAnswerWithTheStateThroughTheDispatcher) {
  {
    // The inner block closes this connection before the first command runs. The profile update
    // makes human:me the local user, who is also the group's creator and at this point its one
    // active member.
    auto conn = open();
    conn.exec(R"sql(
      UPDATE local_profile SET human_identity_id = 'human:me';
      INSERT INTO sessions (id, kind, title, status, created_by_identity_id, created_at_ms, updated_at_ms)
        VALUES ('g1', 'group', 'G', 'active', 'human:me', 1, 1);
      INSERT INTO session_participants (session_id, identity_id, role, state, added_at_ms)
        VALUES ('g1', 'human:me', 'self', 'active', 1);
    )sql");
  }
  testing::CommandHarness harness(register_commands);
  auto added = harness.invoke("desktop_canonical_add_session_participants",
                              R"({"request":{"sessionId":"g1","identityIds":["human:a","human:b"],
                                  "addedByIdentityId":" "}})");
  ASSERT_TRUE(added.ok) << added.body;
  auto participants = json::parse(added.body)["participants"];
  // The seeded human:me plus the two added identities. The checks further down find human:a at
  // index 1 and human:b at index 2, so they rely on this order staying the same.
  ASSERT_EQ(participants.size(), 3u);
  EXPECT_EQ(participants[1]["identityId"], "human:a");
  EXPECT_EQ(participants[1]["addedByIdentityId"], "human:me") << "a blank inviter is the identity the check used";

  // An empty identityIds list does not skip the membership check: human:x is refused although
  // there is nobody to add.
  auto refused = harness.invoke("desktop_canonical_add_session_participants",
                                R"({"request":{"sessionId":"g1","identityIds":[],"addedByIdentityId":"human:x"}})");
  EXPECT_EQ(refused.body, "Only group members can invite people to this group.");
  // A null inviter is not treated like the blank one above: it fails while the request is decoded,
  // before the body can fall back to the local identity.
  auto null_inviter = harness.invoke("desktop_canonical_add_session_participants",
                                     R"({"request":{"sessionId":"g1","identityIds":[],"addedByIdentityId":null}})");
  EXPECT_TRUE(null_inviter.body.starts_with(
      "invalid args `request` for command `desktop_canonical_add_session_participants`: "))
      << null_inviter.body;

  // The role is trimmed and lowercased before it is stored, so " Admin " reads back as "admin".
  auto role = harness.invoke("desktop_canonical_set_session_participant_role",
                             R"({"request":{"sessionId":"g1","identityId":"human:a","role":" Admin "}})");
  ASSERT_TRUE(role.ok) << role.body;
  EXPECT_EQ(json::parse(role.body)["participants"][1]["role"], "admin");
  // Here null is accepted, unlike addedByIdentityId. Removal keeps the participant's row and
  // changes its state to left, so human:b is still found at index 2.
  auto removed = harness.invoke("desktop_canonical_remove_session_participant",
                                R"({"request":{"sessionId":"g1","identityId":"human:b","removedByIdentityId":null}})");
  ASSERT_TRUE(removed.ok) << removed.body;
  EXPECT_EQ(json::parse(removed.body)["participants"][2]["state"], "left");
  // Leaving removedByIdentityId out works as well as null: the reply is the body's own sentence
  // about the creator, not a decoding error.
  auto creator = harness.invoke("desktop_canonical_remove_session_participant",
                                R"({"request":{"sessionId":"g1","identityId":"human:me"}})");
  EXPECT_EQ(creator.body, "The group creator cannot be removed from the group.");
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::command
