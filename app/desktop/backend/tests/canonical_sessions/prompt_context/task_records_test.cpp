/*
 * Checks how a session's task records are rebuilt by replaying the task_operator calls stored in
 * its messages. A test builds tool calls with call, stores them with message_with and reads the
 * outcome through records. Replay order matters: sequence_ numbers the messages as they are
 * stored, so a create has to be stored before the close that ends it.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "canonical_sessions/agent_store_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/prompt_context.hpp"

namespace tamsu::desktop::canonical_sessions::prompt_context {
namespace {

using nlohmann::json;
using runtime::desktop::DesktopVisibleTaskRecord;
using testing_support::AgentStoreTest;

class TaskRecordsTest : public AgentStoreTest {
 protected:
  // A stored message holding the given tool calls.
  void message_with(const json& tools, const std::string& content_text = "") {
    // Incremented before use, so the first message is m1 with sequence 1 and ids never repeat
    // within a test.
    ++sequence_;
    json content = {{"tools", tools}};
    if (!content_text.empty()) content["contentText"] = content_text;
    add_message({.id = "m" + std::to_string(sequence_), .sequence_num = sequence_, .content_json = content.dump()});
  }
  // The arguments are dumped to a string because the stored form keeps them as JSON text inside
  // the JSON content.
  static json call(json arguments, std::string result = "", bool is_error = false, std::string name = "task_operator") {
    return {{"name", name}, {"arguments", arguments.dump()}, {"resultText", result}, {"isError", is_error}};
  }
  std::vector<DesktopVisibleTaskRecord> records() {
    // The padded id checks that surrounding blanks are trimmed before the lookup.
    auto r = local_agent_session_task_records(std::string(" s1 "));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::vector<DesktopVisibleTaskRecord>{};
  }

  std::int64_t sequence_ = 0;
};

TEST_F(TaskRecordsTest, CreatesAndClosesReplayIntoOneRecordPerTask) {
  // The id t-b is taken from the backticks in the result text, not from taskId. Blank and
  // non-string participants drop out, leaving Ann and Bo.
  message_with(json::array({call({{"action", " Create "},
                                  {"taskId", "ignored"},
                                  {"taskTitle", " Write report "},
                                  {"parentTaskId", "p1"},
                                  {"summary", "the summary"},
                                  {"involvedParticipants", {" Ann ", "", 3, "Bo"}}},
                                 "Created. Task ID: ` t-b ` now")}));
  // The id comes from target here, and the missing title is filled from the trimmed content text.
  message_with(json::array({call({{"action", "create"}, {"target", "t-a"}, {"status", "blocked"}}, "", false,
                                 " TASK_OPERATOR ")}),
               "  from content  ");
  // Ignored: failed, another tool, other actions, bad arguments, no id.
  message_with(json::array({call({{"action", "close"}}, "ID: `t-a`", true),
                            call({{"action", "create"}}, "ID: `x`", false, "bash"),
                            call({{"action", "update"}, {"taskId", "t-a"}}), call({{"action", "list"}}),
                            json{{"name", "task_operator"}, {"arguments", "{bad"}}, call({{"action", "create"}})}));
  message_with(json::array({call({{"action", "close"}, {"taskId", "t-b"}})}));

  const auto tasks = records();
  ASSERT_EQ(tasks.size(), 2u);
  // t-b was created first but is listed second, so records do not come in order of creation.
  EXPECT_EQ(tasks[0], (DesktopVisibleTaskRecord{"t-a", std::nullopt, "from content", std::nullopt, "blocked", {}}));
  EXPECT_EQ(tasks[1], (DesktopVisibleTaskRecord{"t-b", "p1", "Write report", "the summary", "closed", {"Ann", "Bo"}}));
}

TEST_F(TaskRecordsTest, TheResultTextIdWinsAndTheTitleFallsBackToTheId) {
  message_with(json::array({call({{"action", "create"}, {"taskId", "from-args"}}, "ID: `from-result`")}));
  // Empty backticks give no id, so the argument id is used, and it also serves as the title.
  message_with(json::array({call({{"action", "create"}, {"taskId", "plain"}}, "ID: ``")}));
  const auto tasks = records();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].task_id, "from-result");
  EXPECT_EQ(tasks[1].task_id, "plain");
  EXPECT_EQ(tasks[1].title, "plain");
  EXPECT_EQ(tasks[1].status, "open");
}

TEST_F(TaskRecordsTest, ABlankIdReadsNothingAndContentThatIsNotJsonIsSkipped) {
  add_message({.id = "bad", .content_json = "task_operator {oops"});
  EXPECT_TRUE(records().empty());
  {
    // No directory can be made under /proc, so success here means a blank id returns before the
    // store is needed.
    core::env::ScopedOverride nowhere("TAMSU_STORAGE_ROOT", "/proc/no/such/root");
    auto blank = local_agent_session_task_records(std::string("  "));
    ASSERT_TRUE(blank.ok());
    EXPECT_TRUE(blank->empty());
    EXPECT_TRUE(local_agent_session_task_records(std::nullopt)->empty());
  }
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::prompt_context
