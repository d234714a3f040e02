/*
 * Checks whom a session acts for and what follows from that. sync_runtime_identity admits identity
 * messages into the session's store entries, and the context, the turn's execution policy and the
 * frozen prompt all depend on what was admitted. An identity must therefore be synced before these
 * have any effect. The tests read the stored entry types to see that refused or repeated input
 * leaves no trace.
 */
#include "tamsu/runtime/desktop/identity.hpp"

#include "desktop_session_fixture.hpp"
#include "tamsu/runtime/desktop/shared_context.hpp"

namespace tamsu::runtime::desktop {
namespace {

namespace fs = std::filesystem;

using test::error_of;
using test::identity_message;
using tools::ToolExecutionPolicy;

class DesktopIdentity : public test::DesktopSessionTest {};

TEST_F(DesktopIdentity, AnIdentityIsAdmittedOncePerRequestAndItsAgentNeverChanges) {
  auto s = make();
  EXPECT_FALSE(runtime_identity_context(s));
  DesktopChatContextMessage chatter;
  chatter.id = "m1";
  chatter.text = "not an identity";
  const auto first = identity_message("r1", "owner", "guest");
  // The chatter has no identity role and is passed over, and the second copy of r1 matches the
  // first, so three messages leave one entry.
  sync_runtime_identity(s, {chatter, first, first});
  EXPECT_EQ(entry_types(s), std::vector<std::string>{"runtime_identity"}) << "one entry, the row created";

  const auto context = runtime_identity_context(s);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->id, "runtime_identity");
  EXPECT_EQ(context->author_name, "Tamsu runtime");
  EXPECT_EQ(context->author_kind, "agent");
  EXPECT_EQ(context->context_role, "runtimeIdentity");
  // Compares parsed identities, so differences in spacing or key order between the two texts would
  // not matter.
  EXPECT_EQ(parse_runtime_identity(context->text), parse_runtime_identity(first.text));

  auto with_policy = identity_message("r1", "owner", "guest");
  auto changed = nlohmann::json::parse(with_policy.text);
  // The request ID is still r1, but one more field is set: repeating an admitted identity is
  // harmless, altering it is refused.
  changed["requestPolicy"] = "Be careful";
  with_policy.text = changed.dump();
  struct Case {
    DesktopChatContextMessage message;
    const char* error;
  };
  // After the altered r1 come a new request with another owner, one with another agent, a blank
  // requester and a blank request ID. Spaces alone count as missing.
  const Case refused[] = {
      {with_policy, "Admitted request identity is immutable"},
      {identity_message("r2", "someone-else", "guest"), "Runtime Agent ownership cannot change within a session"},
      {identity_message("r2", "owner", "guest", "a2"), "Runtime Agent ownership cannot change within a session"},
      {identity_message("r2", "owner", "  "), "Runtime identity requires an Agent, owner, requester and request ID"},
      {identity_message(" ", "owner", "guest"), "Runtime identity requires an Agent, owner, requester and request ID"},
  };
  for (const auto& c : refused) EXPECT_EQ(error_of([&] { sync_runtime_identity(s, {c.message}); }), c.error);
  EXPECT_EQ(entry_types(s).size(), 1u) << "nothing refused is stored";

  // The requester may change between requests, here from guest to owner, as long as agent and
  // owner stay the same.
  sync_runtime_identity(s, {identity_message("r2", "owner", "owner")});
  EXPECT_EQ(parse_runtime_identity(runtime_identity_context(s)->text).requestId, "r2") << "the newest wins";
  EXPECT_EQ(entry_types(s).size(), 2u);
}

TEST_F(DesktopIdentity, OnlyTheSignedInOwnerRunsUnderTheSessionsOwnPolicy) {
  struct Case {
    const char* owner;
    const char* requester;
    std::optional<std::string> signed_in;
    ToolExecutionPolicy expected;
  };
  // Yolo survives only when owner, requester and signed-in account are all the same. One mismatch,
  // or nobody signed in, lowers the turn to Shared, even if the signed-in account is the
  // requester.
  const Case cases[] = {
      {"acct", "acct", std::string("acct"), ToolExecutionPolicy::Yolo},
      {"acct", "acct", std::nullopt, ToolExecutionPolicy::Shared},
      {"acct", "acct", std::string("other"), ToolExecutionPolicy::Shared},
      {"acct", "guest", std::string("acct"), ToolExecutionPolicy::Shared},
      {"acct", "guest", std::string("guest"), ToolExecutionPolicy::Shared},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own session, policy-1 to policy-5, because an admitted identity stays and
    // its owner could not change for the next case.
    auto s = make(true, "policy-" + std::to_string(++n));
    s.setup.tool_context.execution_policy = ToolExecutionPolicy::Yolo;
    s.set_signed_in_account(c.signed_in);
    EXPECT_EQ(turn_execution_policy(s), ToolExecutionPolicy::Yolo) << "no identity: the session's own";
    sync_runtime_identity(s, {identity_message("r", c.owner, c.requester)});
    EXPECT_EQ(turn_execution_policy(s), c.expected) << c.owner << " " << c.requester << " " << n;
  }
}

TEST_F(DesktopIdentity, TheFirstIdentityTurnFreezesTheSystemPrompt) {
  auto s = make(false);
  freeze_identity_prompt(s);
  EXPECT_TRUE(entry_types(s).empty()) << "no identity, nothing frozen";

  sync_runtime_identity(s, {identity_message("r1", "owner", "guest")});
  s.setup.system_prompt = "First prompt";
  freeze_identity_prompt(s);
  s.setup.system_prompt = "Changed later";
  // The first freeze stored "First prompt"; this one puts it back over "Changed later" and adds no
  // second prompt entry.
  freeze_identity_prompt(s);
  EXPECT_EQ(s.setup.system_prompt, "First prompt");
  EXPECT_EQ(entry_types(s), (std::vector<std::string>{"runtime_identity", "runtime_identity_prompt"}));
}

TEST_F(DesktopIdentity, AnyGroupObservationScopeEntryMakesTheScopeShared) {
  auto s = make();
  EXPECT_FALSE(has_shared_observation_scope(s));
  // The returned context is ignored; the call is made for what it records in the session, which
  // the next check finds.
  group_observation_context(s, std::string("group-session"), std::nullopt);
  EXPECT_TRUE(has_shared_observation_scope(s));
}

}  // namespace
}  // namespace tamsu::runtime::desktop
