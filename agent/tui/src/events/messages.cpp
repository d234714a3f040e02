/*
 * Maps interface enum values to the text and choices shown to the user: a glyph for an auth step,
 * a label for an approval choice, a title for a note. Each switch breaks on one case, so that case
 * and a value outside the enum share the return after the switch.
 */
#include "tamsu/tui/events/messages.hpp"

#include <fmt/format.h>

namespace tamsu::tui::events {

std::string_view auth_step_glyph(TuiAuthStepStatus status) {
  switch (status) {
    case TuiAuthStepStatus::Active: return "●";
    case TuiAuthStepStatus::Done: return "✓";
    case TuiAuthStepStatus::Pending: break;
  }
  return "○";
}

std::string approval_choice_label(TuiApprovalChoice choice, const std::optional<std::string>& session_scope) {
  switch (choice) {
    case TuiApprovalChoice::ApproveOnce: return "Yes, proceed [y]";
    case TuiApprovalChoice::ApproveForSession:
      // With no session_scope the label reads "don't ask again for this command in this session".
      return fmt::format("Yes, and don't ask again for {} in this session [a]",
                         session_scope ? *session_scope : std::string("this command"));
    case TuiApprovalChoice::Deny: break;
  }
  return "No, and tell Tamsu what to do differently [n]";
}

// Deny stays last; the session choice sits between the other two when allow_session is set.
std::vector<TuiApprovalChoice> TuiApprovalDialog::choices() const {
  if (allow_session)
    return {TuiApprovalChoice::ApproveOnce, TuiApprovalChoice::ApproveForSession, TuiApprovalChoice::Deny};
  return {TuiApprovalChoice::ApproveOnce, TuiApprovalChoice::Deny};
}

std::string_view note_title(TuiNoteKind kind) {
  switch (kind) {
    case TuiNoteKind::Highlight: return "highlight";
    case TuiNoteKind::Warning: return "warning";
    case TuiNoteKind::Error: return "error";
    case TuiNoteKind::Status: break;
  }
  return "status";
}

}  // namespace tamsu::tui::events
