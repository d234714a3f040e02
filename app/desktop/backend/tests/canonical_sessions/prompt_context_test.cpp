/*
 * Checks the prompt text built for the local agent of a session: a fixed instruction, an identity
 * block when the session is shared, open tasks, a pointer to the reading tools, and recent
 * messages. Tests fill the store through the fixture, and context returns the finished text or the
 * mark <absent>. Some tests compare whole strings, so a changed line feed between sections fails
 * them, while has_block and has_tasks only look for the start of a section. human_ must be set
 * before rows that refer to it are added.
 */
#include "tamsu/desktop/canonical_sessions/prompt_context.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/agent_store_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/identity_migration.hpp"
#include "tamsu/desktop/canonical_sessions/schema.hpp"

namespace tamsu::desktop::canonical_sessions::prompt_context {
namespace {

using nlohmann::json;
using testing_support::AgentStoreTest;

// Ends without a line feed, so each expectation states the breaks around the pointer itself.
std::string pointer(std::string_view id) {
  return "Older messages and other participants are available on demand: read_session sessionId=" + std::string(id) +
         ", mode=index for message IDs, mode=messages for selected messageIds, mode=participants for the member "
         "directory. Use search_sessions for relevant history.";
}

class PromptContextTest : public AgentStoreTest {
 protected:
  // The local person, the local agent it owns, and a session of both.
  void two_person_chat(const std::string& kind = "self-agent") {
    // This has to come first, because the id it returns is used as the agent's owner, the
    // session's creator and a participant.
    human_ = *identity_migration::local_profile_human_identity_id(conn_, "Me");
    add_identity({.id = "agent:mine", .display_name = "Tamsu", .owner = human_});
    add_session({.id = "s1", .kind = kind, .created_by = human_, .primary = "agent:mine"});
    add_participant("s1", human_, "self", 1);
    add_participant("s1", "agent:mine", "delegate", 2);
  }
  // Takes an optional so that a missing id can be passed through. A successful call without a
  // value gives <absent>; a failed one gives the same after its error is reported.
  std::string context(std::optional<std::string> id = "s1") {
    auto r = local_agent_session_prompt_context(id);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() && *r ? **r : std::string("<absent>");
  }
  // The tag is matched without its closing bracket, so attributes after the name do not matter.
  static bool has_block(const std::string& text) {
    return text.find("<multi_participant_identity_context") != std::string::npos;
  }
  static bool has_tasks(const std::string& text) { return text.find("Current session tasks") != std::string::npos; }
  void add_task_message(int sequence, const std::string& task_id, const std::string& status = "open") {
    json call = {
        {"name", "task_operator"},
        {"arguments",
         json{{"action", "create"}, {"taskId", task_id}, {"taskTitle", "Do " + task_id}, {"status", status}}.dump()}};
    // The message text is empty, so a stored task adds no line under the recent messages; only its
    // tool call counts.
    add_message({.id = "task-" + task_id,
                 .sequence_num = sequence,
                 .content_text = "",
                 .content_json = json{{"tools", json::array({call})}}.dump()});
  }

  std::string human_;
};

TEST_F(PromptContextTest, ADirectChatHasTheInstructionTasksPointerAndRecentMessages) {
  two_person_chat();
  add_task_message(1, "t1");
  add_message({.id = "m1", .sequence_num = 2, .sender_identity_id = human_, .content_text = "hello"});
  // With tasks, the list starts after an empty line, and the line feed of its last row is the only
  // break before the pointer.
  EXPECT_EQ(context(" s1 "), std::string(kLocalAgentInstruction) +
                                 "\n\nCurrent session tasks (use these exact IDs with task_operator):\n"
                                 "- ID `t1` — Do t1 — status open\n" +
                                 pointer("s1") + "\n\nRecent session messages:\nMe (user): hello");
}

TEST_F(PromptContextTest, WithoutMessagesOrTasksTheContextEndsWithThePointer) {
  two_person_chat();
  // Without tasks a single line feed separates the instruction from the pointer.
  EXPECT_EQ(context(), std::string(kLocalAgentInstruction) + "\n" + pointer("s1"));
  // An unknown session still gets the bare instruction, while a blank or missing id gives no
  // context at all.
  EXPECT_EQ(context("no-such-session"), kLocalAgentInstruction);
  EXPECT_EQ(context("  "), "<absent>");
  EXPECT_EQ(context(std::nullopt), "<absent>");
}

TEST_F(PromptContextTest, SharedSessionsGetTheIdentityBlock) {
  struct Case {
    const char* name;
    std::string kind;
    bool third = false;
    std::string source = "local";
    std::optional<std::string> project_name;
    bool block;
    bool tasks;
  };
  // Each row changes one fact of the direct chat in the first row. The two group rows differ only
  // in case: both get the block, but only the exact lower-case "group" loses the task list.
  const Case cases[] = {
      {"direct", "self-agent", false, "local", std::nullopt, false, true},
      {"third member", "self-agent", true, "local", std::nullopt, true, true},
      {"remote member", "self-agent", false, " Cloud ", std::nullopt, true, true},
      {"project kind", "Project", false, "local", std::nullopt, true, true},
      {"Group kind", "Group", false, "local", std::nullopt, true, true},
      {"group kind", "group", false, "local", std::nullopt, true, false},
      {"project name", "self-agent", false, "local", "Proj", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one store and reuse the ids s1 and agent:mine, so the rows of the previous
    // case must go first. The profile goes too, which is why the human id is requested again
    // below.
    conn_.exec(
        "DELETE FROM sessions; DELETE FROM session_participants; DELETE FROM identities; "
        "DELETE FROM session_messages; DELETE FROM local_profile;");
    human_ = *identity_migration::local_profile_human_identity_id(conn_, "Me");
    add_identity({.id = "agent:mine", .display_name = "Tamsu", .owner = human_, .source = c.source});
    add_session(
        {.id = "s1", .kind = c.kind, .created_by = human_, .primary = "agent:mine", .project_name = c.project_name});
    add_participant("s1", human_, "self", 1);
    add_participant("s1", "agent:mine", "delegate", 2);
    if (c.third) {
      add_identity({.id = "human:other", .kind = "human", .display_name = "Other"});
      add_participant("s1", "human:other", "person", 3);
    }
    add_task_message(1, "t1");
    const auto text = context();
    EXPECT_EQ(has_block(text), c.block) << text;
    EXPECT_EQ(has_tasks(text), c.tasks) << text;
    EXPECT_EQ(text.find("Other"), std::string::npos) << "a third member is not named anywhere";
  }
}

TEST_F(PromptContextTest, TheBlockNamesSelfAndRequesterOnly) {
  two_person_chat("group");
  // This member carries a runtime label and a bridge node, details that would show up if the block
  // listed it.
  add_identity({.id = "agent:remote",
                .display_name = "Remote",
                .source = "bridge",
                .metadata = R"({"runtimeLabel":"  LM Studio  "})",
                .bridge_node_id = "node-9"});
  add_participant("s1", "agent:remote", "person", 3);
  // The label is padded to check trimming: it must come out as "runtime: laptop" in the
  // participant row.
  conn_.exec("UPDATE identities SET metadata_json = '{\"runtimeLabel\":\"  laptop  \"}' WHERE id = 'agent:mine'");
  const auto text = context();
  // The owner is written as name and id. The human's row has neither an owner nor a runtime part,
  // and the self section leaves the runtime out, so optional parts vanish rather than stay blank.
  const std::string expected_block_part =
      "Current model/self:\n- identityId: agent:mine\n- displayName: Tamsu\n- kind: agent\n- owner: Me (" + human_ +
      ")\n- locality: local\nRequester / initiator:\n- identityId: " + human_ +
      "\n- displayName: Me\n- kind: human\n- locality: local\nCurrent target:\n- none\nSession participants:\n"
      "- agent:mine | Tamsu | agent | owner: Me (" +
      human_ + ") | runtime: laptop | locality: local\n- " + human_ +
      " | Me | human | locality: local\nPermissions:\n- replyAs: agent:mine only\n";
  EXPECT_NE(text.find(expected_block_part), std::string::npos) << text;
  EXPECT_EQ(text.find("agent:remote"), std::string::npos) << text;
  // The block is its own line, after an empty one, and ends with its own line feed.
  EXPECT_NE(text.find(std::string(kLocalAgentInstruction) + "\n\n<multi_participant_identity_context"),
            std::string::npos);
  // The block's own line feed and the one before the pointer together make the empty line expected
  // here.
  EXPECT_NE(text.find("</multi_participant_identity_context>\n\n" + pointer("s1")), std::string::npos) << text;
}

TEST_F(PromptContextTest, TheSelfFallsBackFromAForeignPrimaryToTheBuiltInAgent) {
  // No local person in the profile: the requester is none.
  ASSERT_TRUE(ensure_local_profile(conn_).ok());
  add_identity({.id = "human:someone-else", .kind = "human", .display_name = "Else"});
  add_identity({.id = "agent:foreign", .display_name = "Foreign", .owner = "human:someone-else"});
  // The primary agent belongs to another human, so it must not be taken as the self even though it
  // is the session's delegate.
  add_session({.id = "s1", .kind = "project", .primary = "agent:foreign"});
  add_participant("s1", "agent:foreign", "delegate", 1);
  auto text = context();
  // The built-in agent shows no owner line, so locality follows kind directly.
  EXPECT_NE(text.find("Current model/self:\n- identityId: agent:tamsu\n- displayName: Tamsu\n- kind: agent\n"
                      "- locality: local\nRequester / initiator:\n- none\n"),
            std::string::npos)
      << text;

  // A local agent row of the session that calls itself "self" is taken before the built-in one.
  add_identity({.id = "agent:self", .display_name = "Self"});
  // The foreign primary stays in place, so only this new participant can change the self. The role
  // is padded and in capitals, so it has to be matched after trimming and without regard to case.
  add_participant("s1", "agent:self", " SELF ", 2);
  text = context();
  EXPECT_NE(text.find("Current model/self:\n- identityId: agent:self\n"), std::string::npos) << text;
}

TEST_F(PromptContextTest, OnlyTheFirstTwentyOpenTasksAreListed) {
  two_person_chat();
  // The padding gives t00 to t24, so order by id and order by number agree and the cut after
  // twenty falls behind t19.
  for (int i = 0; i < 25; ++i) add_task_message(i + 1, "t" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  // The id c0 sorts before t00, so in order of id it would head the list if closed tasks were
  // kept. The capital letter checks that the status is compared without regard to case.
  add_task_message(30, "c0", "Closed");
  const auto text = context();
  EXPECT_NE(text.find("- ID `t00` — Do t00 — status open\n- ID `t01`"), std::string::npos) << text;
  // The pointer follows the twentieth row directly, so no line tells the reader that tasks were
  // left out.
  EXPECT_NE(text.find("- ID `t19` — Do t19 — status open\n" + pointer("s1")), std::string::npos) << text;
  EXPECT_EQ(text.find("`t20`"), std::string::npos);
  EXPECT_EQ(text.find("`c0`"), std::string::npos);
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::prompt_context
