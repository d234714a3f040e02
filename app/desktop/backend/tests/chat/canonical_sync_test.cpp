/*
 * Checks the two functions that cut a chat state down to what the canonical store should receive:
 * one filters a whole state while a turn may be running, the other builds a state around a single
 * finished session. The states are built in memory, so no store, provider or runtime takes part.
 * Results are compared as ordered message texts and session ids.
 */
#include "tamsu/desktop/chat/canonical_sync.hpp"

#include <gtest/gtest.h>

namespace tamsu::desktop::chat {
namespace {

rd::DesktopChatMessage message(std::string role, std::string text) {
  rd::DesktopChatMessage m;
  m.role = std::move(role);
  m.text = std::move(text);
  return m;
}

std::vector<std::string> texts(const DesktopChatState& state) {
  std::vector<std::string> out;
  for (const auto& m : state.active_session.messages) out.push_back(m.text);
  return out;
}

TEST(CanonicalSync, ARunningTurnsPartialAnswerIsNotMirrored) {
  DesktopChatState state;
  state.active_session_id = "s1";
  state.sessions = {{.id = "cloud-agent:x"}, {.id = "s1"}, {.id = "cloud-agent:y"}, {.id = "s2"}};
  // The cut starts at the last user message, whose role is matched after trimming and without
  // regard to case: " USER " makes q2 that message. Past it, the assistant's "partial" and the
  // tool's "out" go while the "System" note stays, so four of six texts remain.
  state.active_session.messages = {message("user", "q1"),           message("assistant", "a1"), message(" USER ", "q2"),
                                   message("assistant", "partial"), message("System", "note"),  message("tool", "out")};
  const auto running = desktop_state_for_canonical_sync(state, true);
  EXPECT_EQ(texts(running), (std::vector<std::string>{"q1", "a1", "q2", "note"}));
  ASSERT_EQ(running.sessions.size(), 2U);
  EXPECT_EQ(running.sessions[0].id, "s1");
  EXPECT_EQ(running.sessions[1].id, "s2");

  EXPECT_EQ(texts(desktop_state_for_canonical_sync(state, false)).size(), 6U);
  // An active "cloud-agent:" session keeps its six messages even with the running flag set.
  state.active_session_id = "cloud-agent:x";
  EXPECT_EQ(texts(desktop_state_for_canonical_sync(state, true)).size(), 6U);

  DesktopChatState no_user;
  no_user.active_session_id = "s1";
  // Without a user message there is no running exchange to cut, so the greeting stays.
  no_user.active_session.messages = {message("assistant", "hello")};
  EXPECT_EQ(texts(desktop_state_for_canonical_sync(no_user, true)), std::vector<std::string>{"hello"});
}

TEST(CanonicalSync, ACompletedSessionIsMirroredAlone) {
  rd::DesktopChatSessionDetail detail;
  detail.id = "s1";
  rd::DesktopChatAgentProfile profile;
  profile.label = "Ada";
  const auto state = completed_desktop_session_state_for_canonical_sync("/work/a", "s1", detail, profile);
  EXPECT_EQ(state.cwd, "/work/a");
  EXPECT_EQ(state.active_session_id, "s1");
  EXPECT_EQ(state.active_session, detail);
  EXPECT_EQ(state.local_agent.label, "Ada");
  EXPECT_TRUE(state.sessions.empty() && state.projects.empty() && state.model_options.empty() &&
              state.slash_commands.empty());
}

}  // namespace
}  // namespace tamsu::desktop::chat
