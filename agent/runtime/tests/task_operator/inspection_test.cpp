// Reading a background session's state back from its stored conversation,
// and the task statuses of durable tasks and registry entries.

#include <gtest/gtest.h>

#include "support.hpp"
#include "tamsu/runtime/task_operator/inspection.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::runtime::task_operator {
namespace {

namespace types = core::types;

types::AgentMessage user(const std::string& text) {
  types::UserMessage m;
  m.content.push_back(types::ContentBlock::Text{text});
  return m;
}

// The "hidden" thinking block goes in after the texts, even when `texts` is empty. No expected
// result below contains that word, so the cases also check that thinking never reaches the
// summary.
types::AgentMessage assistant(std::vector<std::string> texts, types::StopReason stop,
                              std::optional<std::string> error = std::nullopt) {
  types::AssistantMessage m;
  for (auto& t : texts) m.content.push_back(types::AssistantContent::Text{std::move(t)});
  m.content.push_back(types::AssistantContent::Thinking{"hidden"});
  m.provider = "p";
  m.model = "m";
  m.stop_reason = stop;
  m.error_message = std::move(error);
  return m;
}

types::AgentMessage tool_result() {
  types::ToolResultMessage m;
  m.tool_call_id = "c1";
  m.tool_name = "read";
  m.content.push_back(types::ContentBlock::Text{"file"});
  return m;
}

// Stores the messages as one branch of a new session.
void store_session(session::sqlite::Connection& conn, const std::string& id,
                   const std::vector<types::AgentMessage>& messages) {
  session::create_session_with_id(conn, id, "/w");
  // Empty for the first entry, then the id of the entry just appended, so the messages form one
  // unbranched chain in the order given.
  std::optional<session::EntryId> parent;
  int n = 0;
  for (const auto& message : messages) {
    session::EntryBase base;
    // "session-3" gives "sess1000", "sess1001" and so on. The sessions of this test share the
    // prefix "sess", so the same entry ids recur in one database and need to be unique only within
    // their session.
    base.id = session::EntryId(id.substr(0, 4) + std::to_string(1000 + n++));
    base.parent_id = parent;
    base.timestamp = core::time::Instant{1'740'000'000 + n, 0};
    session::append_entry(conn, id, session::SessionEntry::Message{base, message});
    parent = base.id;
  }
}

TEST(PersistedInspection, StatusFromTheConversation) {
  using S = types::StopReason;
  const std::string interrupted = "The background session was interrupted before producing a final result.";
  const std::string limit = "The background session reached its output limit before finishing.";
  struct Case {
    std::vector<types::AgentMessage> messages;
    BackgroundSessionInspection expected;
  };
  // Text blocks are trimmed, blank ones dropped and the rest joined by an empty line: " A ", "  ",
  // "B" become "A\n\nB". The stop reason of the last assistant message picks the status, and a
  // non-blank error message wins over the text. Only what follows the last user message counts: in
  // the final two cases the earlier "A" is neither the answer nor partial output.
  const Case cases[] = {
      {{}, {"failed", interrupted}},
      {{user("go"), assistant({"Done."}, S::Stop)}, {"completed", "Done."}},
      {{user("go"), assistant({" A ", "  ", "B"}, S::Stop)}, {"completed", "A\n\nB"}},
      {{user("go"), assistant({"Checking\xE2\x80\xA6"}, S::ToolUse), tool_result()},
       {"failed", interrupted + "\n\nPartial output:\nChecking\xE2\x80\xA6"}},
      {{user("go"), assistant({"Part 1"}, S::Length)}, {"failed", limit + "\n\nPartial output:\nPart 1"}},
      {{user("go"), assistant({}, S::Length)}, {"failed", limit}},
      {{user("go"), assistant({"so far"}, S::Error, "rate limited")}, {"failed", "rate limited"}},
      {{user("go"), assistant({"so far"}, S::Error, "  ")}, {"failed", "so far"}},
      {{user("go"), assistant({"partial"}, S::Aborted)}, {"stopped", "partial"}},
      {{user("go"), assistant({}, S::Aborted)}, {"stopped", std::nullopt}},
      {{user("a"), assistant({"A"}, S::Stop), user("b"), assistant({}, S::Stop)}, {"completed", std::nullopt}},
      {{user("a"), assistant({"A"}, S::Stop), user("b")}, {"failed", interrupted}},
  };
  testing::TempDir dir;
  auto conn = session::open_db(dir / "sessions.db");
  int n = 0;
  for (const auto& c : cases) {
    // The cases share one database file, each under its own session id. The number in the id is
    // the index into `cases`, so a failure printed as "session-4" points to the fifth case.
    std::string id = "session-" + std::to_string(n++);
    store_session(conn, id, c.messages);
    EXPECT_EQ(inspect_persisted_background_session(conn, id), c.expected) << id;
  }
}

TEST(TaskStatuses, FromStoredTasksAndRegistryEntries) {
  session::StoredTask stored{"s", "task_2", "task_1", "Report", "ok", "open", {"Ann"}};
  // The two structs order their fields differently: "ok", "open" in the stored task come out as
  // "open", "ok". The stored list holding "Ann" is not carried over, hence the empty last field.
  EXPECT_EQ(task_status_from_stored(stored),
            (tools::TaskOperatorTaskStatus{"task_2", "task_1", "Report", "open", "ok", {}}));
  TaskAgentMetadata entry{"/root/a", "A", {"src/"}, std::nullopt, TaskAgentStatus::Running};
  // The path serves as the task's id, and the parent stays empty although the path lies below
  // "/root". Here the last list is filled, from the write scope.
  EXPECT_EQ(task_status_from_metadata(entry),
            (tools::TaskOperatorTaskStatus{"/root/a", std::nullopt, "A", "running", std::nullopt, {"src/"}}));
}

}  // namespace
}  // namespace tamsu::runtime::task_operator
