/*
 * Turns user input for session actions into checked targets: a project folder, an existing
 * session, or the session to show when another is gone. Failures are reported as
 * SessionActionError with a sentence. A session may exist in the local store, the canonical store
 * or both, and one of them is enough.
 */
#include "tamsu/desktop/chat/session_actions.hpp"

#include <system_error>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/commands/lifecycle.hpp"
#include "tamsu/desktop/chat/session_lifecycle.hpp"
#include "tamsu/desktop/projects/projects.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"

namespace tamsu::desktop::chat::session_actions {

namespace fs = std::filesystem;

fs::path expand_home_project_path(std::string_view text) { return projects::expand_home_path(text); }

fs::path resolve_project_root_input(const fs::path& cwd, std::string_view input) {
  const std::string_view trimmed = core::text::trim(input);
  if (trimmed.empty()) throw SessionActionError("Project folder is required");
  fs::path folder = expand_home_project_path(trimmed);
  // A relative input is taken from the working directory: "notes" under /work becomes /work/notes.
  if (!folder.is_absolute()) folder = cwd / folder;
  std::error_code ec;
  // A missing folder is created with its parents, and an existing one is no error.
  fs::create_directories(folder, ec);
  if (ec) throw SessionActionError(ec.message());
  fs::path canonical = fs::canonical(folder, ec);
  // If the path cannot be made canonical, the folder is still returned as it was built.
  return ec ? folder : canonical;
}

SessionActionTarget resolve_existing_session_action_target(std::string_view session_id) {
  const std::string id(core::text::trim(session_id));
  // The draft placeholder is not a stored session, so it is refused before any store is asked.
  if (id.empty() || id == kTransientDraftSessionId) throw SessionActionError("Session not found");
  SessionActionTarget target{id};
  try {
    target.exists_locally = session_exists_globally(id);
  } catch (const std::exception& e) {
    throw SessionActionError(e.what());
  }
  // This lookup reports failure in its return value, so it is tested here and not caught.
  auto canonical = canonical_sessions::commands::lifecycle::session_exists(id);
  if (!canonical.ok()) throw SessionActionError(canonical.error());
  target.exists_canonically = *canonical;
  if (!target.exists_locally && !target.exists_canonically) throw SessionActionError("Session not found: " + id);
  return target;
}

// Tries the preferred session, then the first listed one that is not a blank draft, and ends with
// the draft placeholder. A preferred ID that no longer exists is passed over without an error.
std::string resolve_session_action_fallback_target(const fs::path& cwd,
                                                   const std::optional<std::string>& preferred_session_id) {
  try {
    if (preferred_session_id) {
      const std::string preferred(core::text::trim(*preferred_session_id));
      if (!preferred.empty() && session_exists_globally(preferred)) return preferred;
    }
    for (const auto& summary : runtime::desktop::list_session_summaries(cwd)) {
      if (!is_blank_draft_summary(summary)) return summary.id;
    }
  } catch (const SessionActionError&) {
    // Passed on unchanged, so the general handler below does not wrap it a second time.
    throw;
  } catch (const std::exception& e) {
    throw SessionActionError(e.what());
  }
  return std::string(kTransientDraftSessionId);
}

}  // namespace tamsu::desktop::chat::session_actions
