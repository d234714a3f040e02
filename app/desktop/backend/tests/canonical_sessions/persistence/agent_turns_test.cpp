/*
 * Pins how the state of an agent turn is worked out and which changes of state a stored turn
 * accepts. A status word parses to a state, cloud_agent_turn_lifecycle_state combines it with the
 * message kind and the deliveryState in the content, and can_apply_cloud_agent_turn_transition
 * compares the stored and incoming results. These are pure functions, so no database is opened.
 */
#include "tamsu/desktop/canonical_sessions/persistence/agent_turns.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tamsu::desktop::canonical_sessions::persistence::agent_turns {
namespace {

using nlohmann::json;
using State = CloudAgentTurnLifecycleState;

TEST(AgentTurnLifecycle, StatusWordsParseTrimmedInAnyCase) {
  EXPECT_EQ(State::parse(" Complete\t"), State::Complete);
  EXPECT_EQ(State::parse("QUEUED"), State::Queued);
  EXPECT_EQ(State::parse("processing"), State::Processing);
  EXPECT_EQ(State::parse("Failed"), State::Failed);
  EXPECT_EQ(State::parse("cancelled"), State::Cancelled);
  // Near misses such as completed and the one-l canceled are not states, and neither is blank
  // text.
  for (const char* none : {"completed", "canceled", "", "  "}) EXPECT_EQ(State::parse(none), std::nullopt) << none;
}

TEST(AgentTurnLifecycle, OnlyAgentTurnsHaveAStateAndATerminalStatusBeatsTheDeliveryState) {
  const json complete_delivery = {{"deliveryState", "complete"}};
  EXPECT_EQ(cloud_agent_turn_lifecycle_state(" AGENT-TURN ", "queued", std::nullopt), State::Queued);
  EXPECT_EQ(cloud_agent_turn_lifecycle_state("agent_turn", "queued", std::nullopt), std::nullopt);
  // The delivery state overrides a status that is not final, so processing becomes complete, but
  // the failed status on the next line stands.
  EXPECT_EQ(cloud_agent_turn_lifecycle_state("agent-turn", "processing", complete_delivery), State::Complete);
  EXPECT_EQ(cloud_agent_turn_lifecycle_state("agent-turn", "failed", complete_delivery), State::Failed);
  EXPECT_EQ(cloud_agent_turn_lifecycle_state("agent-turn", "sent", complete_delivery), State::Complete);
  // A deliveryState that is not a string, or not a known word, is ignored and the status decides.
  EXPECT_EQ(cloud_agent_turn_lifecycle_state("agent-turn", "processing", json{{"deliveryState", 3}}),
            State::Processing);
  EXPECT_EQ(cloud_agent_turn_lifecycle_state("agent-turn", "processing", json{{"deliveryState", "done"}}),
            State::Processing);
  // Neither sent nor an array yields a state, so even an agent turn can have none.
  EXPECT_EQ(cloud_agent_turn_lifecycle_state("agent-turn", "sent", json::array()), std::nullopt);
}

CanonicalSessionMessage stored(std::string kind, std::string status) {
  CanonicalSessionMessage m;
  m.message_kind = std::move(kind);
  m.status = std::move(status);
  return m;
}

AppendCanonicalMessageRequest incoming(std::string kind) {
  AppendCanonicalMessageRequest r;
  r.message_kind = std::move(kind);
  return r;
}

TEST(AgentTurnLifecycle, TransitionTable) {
  // This order indexes both the rows and the columns of the table. A queued turn may go anywhere
  // and a processing one may not return to queued. Complete and cancelled accept only themselves,
  // while failed may still become complete.
  const char* states[] = {"queued", "processing", "complete", "failed", "cancelled"};
  // Rows: stored; columns: incoming.
  const bool allowed[5][5] = {
      {true, true, true, true, true},    {false, true, true, true, true},    {false, false, true, false, false},
      {false, false, true, true, false}, {false, false, false, false, true},
  };
  for (int from = 0; from < 5; ++from) {
    for (int to = 0; to < 5; ++to) {
      EXPECT_EQ(
          can_apply_cloud_agent_turn_transition(stored("agent-turn", states[from]), incoming("agent-turn"), states[to]),
          allowed[from][to])
          << states[from] << " -> " << states[to];
    }
  }
}

TEST(AgentTurnLifecycle, UntrackedMessagesAcceptAnythingAndATurnRefusesWhatHasNoState) {
  EXPECT_TRUE(can_apply_cloud_agent_turn_transition(stored("text", "sent"), incoming("agent-turn"), "queued"));
  EXPECT_TRUE(can_apply_cloud_agent_turn_transition(stored("agent-turn", "sent"), incoming("text"), "sent"));
  // Once the stored turn has a state, an incoming message without one is refused.
  EXPECT_FALSE(can_apply_cloud_agent_turn_transition(stored("agent-turn", "processing"), incoming("text"), "sent"));
  EXPECT_FALSE(
      can_apply_cloud_agent_turn_transition(stored("agent-turn", "complete"), incoming("agent-turn"), "processing"));
  auto delivered = incoming("agent-turn");
  // The delivery state turns processing into complete, and failed to complete is an allowed step.
  delivered.content = json{{"deliveryState", "complete"}};
  EXPECT_TRUE(can_apply_cloud_agent_turn_transition(stored("agent-turn", "failed"), delivered, "processing"));
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::persistence::agent_turns
