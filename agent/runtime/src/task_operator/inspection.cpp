/*
 * Replays the active path of a stored background session and reduces it to a status word and an
 * optional text. A user message clears what came before, and each assistant message then updates
 * the result by its stop reason, so the last turn decides. A turn still open at the end of the
 * path counts as interrupted and is reported as failed. The two converters at the end bring stored
 * tasks and registry entries into one shared status record.
 */
#include "tamsu/runtime/task_operator/inspection.hpp"

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/session/entry.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/session/tree.hpp"

namespace tamsu::runtime::task_operator {

namespace types = core::types;

namespace {

constexpr std::string_view kOutputLimit = "The background session reached its output limit before finishing.";
constexpr std::string_view kInterrupted = "The background session was interrupted before producing a final result.";

// Joins the trimmed text blocks with a blank line between them. A message without any visible text
// gives an empty string, which the caller reads as "nothing new".
std::string assistant_text(const types::AssistantMessage& message) {
  std::string text;
  for (const auto& block : message.content) {
    const auto* t = std::get_if<types::AssistantContent::Text>(&block.value);
    if (!t) continue;
    std::string_view trimmed = core::text::trim(t->text);
    if (trimmed.empty()) continue;
    if (!text.empty()) text += "\n\n";
    text += trimmed;
  }
  return text;
}

std::string with_partial(std::string_view sentence, const std::optional<std::string>& latest) {
  if (!latest) return std::string(sentence);
  return std::string(sentence) + "\n\nPartial output:\n" + *latest;
}

}  // namespace

BackgroundSessionInspection inspect_persisted_background_session(session::sqlite::Connection& conn,
                                                                 std::string_view session_id) {
  std::optional<std::string> latest;
  bool pending = false;
  std::optional<std::string> word;
  for (const auto& stored : session::active_path(conn, session_id)) {
    const session::SessionEntry& entry = stored->entry();
    const auto* message_entry = std::get_if<session::SessionEntry::Message>(&entry.value);
    if (!message_entry) continue;
    const auto& message = message_entry->message.value;
    if (std::holds_alternative<types::UserMessage>(message)) {
      // A new turn begins, so text and status of the previous turn must not leak into its result.
      latest.reset();
      pending = true;
      word.reset();
      continue;
    }
    const auto* assistant = std::get_if<types::AssistantMessage>(&message);
    if (!assistant) continue;
    // A message without text keeps the text of an earlier message in the same turn.
    if (std::string text = assistant_text(*assistant); !text.empty()) latest = std::move(text);
    switch (assistant->stop_reason) {
      case types::StopReason::Stop:
        pending = false;
        word = "completed";
        break;
      case types::StopReason::Length:
        pending = false;
        word = "failed";
        // The old text is wrapped, not lost: the limit sentence comes first and the partial output
        // follows it.
        latest = with_partial(kOutputLimit, latest);
        break;
      case types::StopReason::ToolUse:
        pending = true;
        // A tool call expects another assistant message. If the path ends here, the turn is
        // reported as interrupted.
        word.reset();
        break;
      case types::StopReason::Error:
        pending = false;
        word = "failed";
        // A missing or blank error message leaves the partial text in place as the explanation.
        if (assistant->error_message && !core::text::trim(*assistant->error_message).empty()) {
          latest = *assistant->error_message;
        }
        break;
      case types::StopReason::Aborted:
        pending = false;
        word = "stopped";
        break;
    }
  }
  // An empty path has no word and so also falls through to the interrupted result. A turn that
  // ends with the text "Looking" and a tool call gives "failed" with the interrupted sentence,
  // then "Partial output:" and "Looking".
  if (!pending && word) return {std::move(*word), std::move(latest)};
  return {"failed", with_partial(kInterrupted, latest)};
}

tools::TaskOperatorTaskStatus task_status_from_stored(session::StoredTask task) {
  return {std::move(task.task_id), std::move(task.parent_task_id), std::move(task.title),
          std::move(task.status),  std::move(task.summary),        {}};
}

tools::TaskOperatorTaskStatus task_status_from_metadata(TaskAgentMetadata entry) {
  return {std::move(entry.path),    std::nullopt,
          std::move(entry.title),   std::string(status_text(entry.status)),
          std::move(entry.summary), std::move(entry.write_scope)};
}

}  // namespace tamsu::runtime::task_operator
