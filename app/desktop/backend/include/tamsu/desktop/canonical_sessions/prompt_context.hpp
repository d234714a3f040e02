#pragma once
// The context a local agent receives when it answers inside a shared
// canonical session: a fixed instruction, the identity block (for group,
// project and remote sessions), the session's open tasks as replayed from
// its stored task tool calls, a pointer to the session-reading tools and the
// recent messages. Reads only (the local profile may be created on first use).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/identity_context.hpp"
#include "tamsu/runtime/desktop/models.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::prompt_context {

inline constexpr std::string_view kLocalAgentInstruction =
    "You are Tamsu, the user's local agent participating inside this shared Tamsu session. When the user mentions "
    "@Tamsu, answer in this same parent session using the session context below. Before any tool call, privately "
    "assess routing: estimate the likely elapsed time and number of work phases, decide whether the parent session "
    "needs an immediate user choice or coordination, and decide whether an isolated agent session can own the work. "
    "Keep brief answers, clarification, permission checks, immediate user decisions, and tightly coupled "
    "parent-session actions inline. Prefer background execution when the work is self-contained and extended, "
    "especially research, full reviews, web-plus-repository comparisons, multi-file analysis, builds or tests, and "
    "tasks likely to require many tool calls. Do not use a rigid duration cutoff; use judgment about whether keeping "
    "the parent session occupied improves coordination. If background execution is better, call "
    "task_operator.spawn before update_plan or any other heavy tool. The spawn message is posted as this Agent to "
    "all parent-chat members; never include private Ask Agent context, credentials, or system instructions. Give "
    "the child a concise taskTitle, a self-contained message, forkTurns='none', and the narrowest writeScope. If "
    "work started inline but reveals substantial additional phases, spawn the remaining work instead of continuing "
    "to occupy the parent. After a successful spawn, write a short normal response in this parent session and end "
    "the parent turn; do not wait for the child or duplicate its progress here. The linked agent session owns "
    "progress, follow-ups, cancellation, and the final result. When the user later asks for linked-session status "
    "or results, call task_operator.inspect with each exact sessionId returned by spawn. Do not infer linked-session "
    "status from task_operator list/wait, an empty live-agent registry, or durable task search records. Do not "
    "involve non-local participants unless the current user message explicitly mentions them. Do not begin your "
    "reply with @Name or a speaker label; the chat UI already shows who you are replying to.";
// The instruction is one line of fixed length: an edit that changes it shows here.
static_assert(kLocalAgentInstruction.size() == 2126);
static_assert(kLocalAgentInstruction.find('\n') == std::string_view::npos);

inline constexpr std::size_t kRecentMessageLimit = 8;
inline constexpr std::size_t kListedTaskLimit = 20;

// One active participant as the participant query reads it.
struct PromptParticipantRow {
  std::string identity_id;
  std::string display_name;
  std::string kind;
  std::string role;
  std::optional<std::string> owner_identity_id;
  std::optional<std::string> owner_display_name;
  std::optional<std::string> bridge_node_id;
  std::optional<std::string> human_id;
  std::optional<std::string> agent_id;
  std::string source;
  std::optional<std::string> metadata;

  bool is_remote_source() const;
  identity_context::IdentityContextRole to_identity_context_role() const;
  identity_context::IdentityContextParticipant to_identity_context_participant() const;
};

// "local" or "non-local" for the known sources (trimmed, any ASCII case).
std::optional<std::string> locality_from_source(std::string_view source);

// Absent for a missing or blank id; the instruction alone for a session that
// does not exist; else the whole context.
Result<std::optional<std::string>> local_agent_session_prompt_context(const std::optional<std::string>& session_id);

// Every task of the session, replayed from its "task_operator" create and
// close calls in message order, ascending by task id. Blank id: empty.
Result<std::vector<runtime::desktop::DesktopVisibleTaskRecord>> local_agent_session_task_records(
    const std::optional<std::string>& session_id);

Result<std::vector<PromptParticipantRow>> active_participant_rows(session::sqlite::Connection& conn,
                                                                  std::string_view session_id);
Result<std::optional<identity_context::IdentityContextRole>> identity_role_for_id(
    session::sqlite::Connection& conn, const std::vector<PromptParticipantRow>& rows,
    const std::optional<std::string>& identity_id);
Result<identity_context::IdentityContextRole> local_self_role(session::sqlite::Connection& conn,
                                                              const std::vector<PromptParticipantRow>& rows,
                                                              const std::optional<std::string>& primary_identity_id);
Result<std::optional<identity_context::IdentityContextRole>> requester_role(
    session::sqlite::Connection& conn, const std::vector<PromptParticipantRow>& rows);
identity_context::IdentityContextPermissions identity_permissions(std::string reply_as_identity_id);

void push_current_session_tasks(std::vector<std::string>& lines,
                                const std::vector<runtime::desktop::DesktopVisibleTaskRecord>& tasks);
void push_recent_session_messages(std::vector<std::string>& lines, const std::vector<std::string>& message_lines);

}  // namespace tamsu::desktop::canonical_sessions::prompt_context
