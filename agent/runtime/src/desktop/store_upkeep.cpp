/*
 * Changes stored sessions: their names, their project, their removal and their forks. The
 * session's own methods use its open connection and make sure its row exists before naming it,
 * while deleting, moving and forking take just an id and open the sessions database themselves.
 * Naming from a prompt sits between the two, working on the caller's connection and leaving a
 * missing session alone.
 */
#include "tamsu/runtime/desktop/store_upkeep.hpp"

#include <fmt/format.h>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/desktop/error.hpp"
#include "tamsu/runtime/desktop/session.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/session/titles.hpp"

namespace tamsu::runtime::desktop {

namespace text = core::text;
using session::SessionTitleSource;

void DesktopRuntimeSession::set_name(std::string_view name) {
  const auto trimmed = text::trim(name);
  if (trimmed.empty()) throw DesktopRuntimeError("Session name cannot be empty");
  ensure_session_row_created();
  session::set_session_name(setup.conn, setup.session_id, trimmed);
}

// Unlike set_name, a blank name is ignored instead of thrown, and no session row is created for
// it.
void DesktopRuntimeSession::set_auto_name(std::string_view name) {
  const auto trimmed = text::trim(name);
  if (trimmed.empty()) return;
  ensure_session_row_created();
  session::set_auto_session_name(setup.conn, setup.session_id, trimmed, std::nullopt);
}

void DesktopRuntimeSession::set_signed_in_account(std::optional<std::string> account_id) {
  signed_in_account = std::move(account_id);
}

// Replaces only titles that still count as provisional. An automatic title gives way at revision 0
// or 1 but stays from revision 2 on, and imported, external and manual titles are kept. If no
// title can be derived from the prompt, the old one remains.
void maybe_name_session_from_prompt(session::sqlite::Connection& conn, std::string_view session_id,
                                    std::string_view prompt) {
  const auto row = session::get_session(conn, session_id);
  if (!row) return;
  bool rename = false;
  switch (row->title_source) {
    case SessionTitleSource::Placeholder: rename = true; break;
    case SessionTitleSource::Automatic: rename = row->title_revision <= 1; break;
    case SessionTitleSource::Legacy: rename = row->name && session::is_known_legacy_auto_title(*row->name); break;
    case SessionTitleSource::Imported:
    case SessionTitleSource::External:
    case SessionTitleSource::Manual: break;
  }
  if (!rename) return;
  const auto title = session::derive_session_title(prompt);
  if (title) session::set_auto_session_name(conn, session_id, *title, std::nullopt);
}

namespace {

session::SessionRow existing_row(session::sqlite::Connection& conn, std::string_view session_id) {
  auto row = session::get_session(conn, session_id);
  if (!row) throw DesktopRuntimeError(fmt::format("Session not found: {}", session_id));
  return std::move(*row);
}

}  // namespace

void delete_session_forever(std::string_view session_id) {
  auto conn = open_sessions_db();
  session::delete_session(conn, session_id);
}

void move_session_to_project(std::string_view session_id, const std::filesystem::path& project_root) {
  auto conn = open_sessions_db();
  // Called only for its throw: an unknown id must stop here, before a project row is written for
  // it.
  existing_row(conn, session_id);
  const std::string root = display_path(project_root);
  session::upsert_project(conn, project_group_id(root), root, std::nullopt);
  session::update_session_scope(conn, session_id, "project", root, std::string_view(root));
}

DesktopForkSessionOutcome fork_session_from_message(std::string_view session_id, std::string_view entry_id) {
  auto conn = open_sessions_db();
  const auto row = existing_row(conn, session_id);
  // Checked before the fork is made, so a refused session leaves nothing behind.
  if (row.session_scope != "chat" && row.session_scope != "project") {
    throw DesktopRuntimeError("Only local chat sessions can be forked");
  }
  auto fork = session::fork_session_from_entry(conn, session_id, entry_id, row.cwd);
  // The fork reports the working directory of its source.
  fork.cwd = row.cwd;
  return DesktopForkSessionOutcome{std::move(fork), row.cwd, std::nullopt};
}

}  // namespace tamsu::runtime::desktop
