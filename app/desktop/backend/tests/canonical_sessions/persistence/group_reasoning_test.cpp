/*
 * Checks what normalize does to the content of a cloud group agent turn before it is stored. It
 * looks up whether the sending agent belongs to the local human. Another person's agent loses its
 * thinking, execution and private tools, while the user's own agent gets back what an earlier
 * version of the same turn held and the new one lacks. The fixture provides one agent of each
 * sort, and normalized() runs the call and returns the resulting content.
 */
#include "tamsu/desktop/canonical_sessions/persistence/group_reasoning.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/store_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/schema.hpp"

namespace tamsu::desktop::canonical_sessions::persistence::group_reasoning {
namespace {

using nlohmann::json;
using testing_support::StoreTest;

// A tool is public by name and id together: task_operator with an id that starts with
// background-session and a colon.
const json kPublicTool = {{"name", "task_operator"}, {"id", "background-session:7"}};
const json kPrivateTool = {{"name", "bash"}, {"id", "call-1"}};

class GroupReasoningTest : public StoreTest {
 protected:
  // Ownership links the profile's human_identity_id to an agent's owner_identity_id, so agent:mine
  // is owned and agent:theirs is not. conn_ is initialised before this body runs, although it is
  // declared last.
  GroupReasoningTest() {
    const std::string profile = ensure_local_profile(conn_)->id;
    auto st = conn_.prepare("UPDATE local_profile SET human_identity_id = 'human:me' WHERE id = ?1");
    st.bind(1, profile);
    st.run();
    conn_.exec(R"sql(
      INSERT INTO identities (id, kind, display_name, owner_identity_id, source, avatar_key, created_at_ms,
        updated_at_ms)
      VALUES ('agent:mine', 'agent', 'Mine', 'human:me', 'cloud', 'a', 1, 1),
             ('agent:theirs', 'agent', 'Theirs', 'human:other', 'cloud', 'b', 1, 1);
    )sql");
  }

  // Kind and transport are the pair that normalize acts on; changing either one leaves the content
  // untouched.
  static AppendCanonicalMessageRequest turn(std::string sender, json content) {
    AppendCanonicalMessageRequest r;
    r.session_id = "g1";
    r.sender_identity_id = std::move(sender);
    r.message_kind = "agent-turn";
    r.source_transport = "cloud-group-agent";
    r.parent_message_id = "m-parent";
    r.content = std::move(content);
    return r;
  }

  // The parent defaults to the one in turn(), which makes this the earlier version of the same
  // turn.
  static CanonicalSessionMessage stored_turn(json content, std::string parent = "m-parent") {
    CanonicalSessionMessage m;
    m.session_id = "g1";
    m.sender_identity_id = "agent:mine";
    m.message_kind = "agent-turn";
    m.parent_message_id = std::move(parent);
    m.content = std::move(content);
    return m;
  }

  // normalize edits the request in place, here a copy, so the caller's request is unchanged. The
  // string absent tells missing content apart from JSON null.
  json normalized(AppendCanonicalMessageRequest r, const std::optional<CanonicalSessionMessage>& stored = {}) {
    auto done = normalize(conn_, stored, r);
    EXPECT_TRUE(done.ok()) << done.error();
    return r.content ? *r.content : json("absent");
  }

  session::sqlite::Connection conn_ = open();
};

TEST_F(GroupReasoningTest, AnotherPersonsAgentKeepsOnlyItsPublicTools) {
  const json content = {{"thinkingText", "secret plan"},
                        {"execution", {{"steps", 3}}},
                        {"tools", {kPublicTool, kPrivateTool}},
                        {"text", "hi"}};
  EXPECT_EQ(normalized(turn("agent:theirs", content)), (json{{"tools", {kPublicTool}}, {"text", "hi"}}));
  // Only the local user's own agent counts as owned: an unknown sender is another's.
  EXPECT_EQ(normalized(turn("agent:nobody", content)), (json{{"tools", {kPublicTool}}, {"text", "hi"}}));

  auto other_transport = turn("agent:theirs", content);
  other_transport.source_transport = "cloud-self-agent";
  EXPECT_EQ(normalized(other_transport), content);
  auto other_kind = turn("agent:theirs", content);
  // The kind is compared with its letter case, so this spelling is not treated as an agent turn.
  other_kind.message_kind = "Agent-Turn";
  EXPECT_EQ(normalized(other_kind), content);
}

TEST_F(GroupReasoningTest, OwnAgentKeepsTheLongerStoredThinking) {
  const auto stored = stored_turn({{"thinkingText", "abcdef"}});
  // Six stored characters beat three incoming ones. At equal length, as on the next line, the
  // incoming text wins.
  EXPECT_EQ(normalized(turn("agent:mine", {{"thinkingText", "abc"}}), stored)["thinkingText"], "abcdef");
  EXPECT_EQ(normalized(turn("agent:mine", {{"thinkingText", "uvwxyz"}}), stored)["thinkingText"], "uvwxyz");
  // Missing thinking counts as shorter, so the stored text is added beside the new content.
  EXPECT_EQ(normalized(turn("agent:mine", {{"text", "t"}}), stored), (json{{"text", "t"}, {"thinkingText", "abcdef"}}));
  // A different parent is another turn: nothing carries over.
  EXPECT_EQ(normalized(turn("agent:mine", {{"thinkingText", "abc"}}), stored_turn({{"thinkingText", "abcdef"}}, "p2")),
            (json{{"thinkingText", "abc"}}));
}

TEST_F(GroupReasoningTest, OwnAgentCarriesStoredPrivateToolsAndLiftsExecutionThinking) {
  const auto stored = stored_turn({{"tools", {kPublicTool, kPrivateTool}}});
  EXPECT_EQ(normalized(turn("agent:mine", {{"text", "t"}}), stored)["tools"], json({kPublicTool, kPrivateTool}));
  // An incoming list with only public tools would lose the private one, so the stored list is
  // used.
  EXPECT_EQ(normalized(turn("agent:mine", {{"tools", {kPublicTool}}}), stored)["tools"],
            json({kPublicTool, kPrivateTool}));
  const json own_tools = {{"name", "read"}};
  // The incoming list has a private tool of its own, so it replaces the stored list without
  // merging.
  EXPECT_EQ(normalized(turn("agent:mine", {{"tools", {own_tools}}}), stored)["tools"], json({own_tools}));

  auto absent = turn("agent:mine", json());
  // Content that is missing altogether, unlike the array below, is created as an object to hold
  // the stored tools.
  absent.content.reset();
  EXPECT_EQ(normalized(absent, stored), (json{{"tools", {kPublicTool, kPrivateTool}}}));
  EXPECT_EQ(normalized(turn("agent:mine", json::array()), stored), json::array()) << "not an object: unchanged";

  // Thinking found only under execution is copied to the top level, and execution itself stays.
  EXPECT_EQ(normalized(turn("agent:mine", {{"execution", {{"thinkingText", "deep"}}}})),
            (json{{"execution", {{"thinkingText", "deep"}}}, {"thinkingText", "deep"}}));
}

TEST_F(GroupReasoningTest, PublicToolsAndThinkingReaders) {
  EXPECT_TRUE(public_tool(kPublicTool));
  // Without the colon and what follows it, the id does not make the tool public.
  EXPECT_FALSE(public_tool({{"name", "task_operator"}, {"id", "background-session"}}));
  EXPECT_FALSE(public_tool({{"name", "task_operator"}}));
  EXPECT_FALSE(public_tool(json("task_operator")));
  // Blank top-level thinking is passed over for the one under execution, which is returned with
  // its spaces.
  EXPECT_EQ(thinking(json{{"thinkingText", "  "}, {"execution", {{"thinkingText", " x "}}}}), " x ");
  EXPECT_EQ(thinking(json{{"thinkingText", 5}}), std::nullopt);
  EXPECT_EQ(thinking(std::nullopt), std::nullopt);
}

TEST_F(GroupReasoningTest, TheOwnershipReadFailsTheCall) {
  // Without this table the owner cannot be looked up. The error must reach the caller rather than
  // be taken as an answer about ownership.
  conn_.exec("DROP TABLE identities");
  auto r = turn("agent:mine", {{"thinkingText", "x"}});
  auto done = normalize(conn_, std::nullopt, r);
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().find("no such table"), std::string::npos) << done.error();
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::persistence::group_reasoning
