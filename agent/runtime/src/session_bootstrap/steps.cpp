/*
 * Makes the startup decisions of a session: which session id to use, what to reload from it and
 * which thinking level applies. The resumed flag returned with the id is what the two loaders
 * expect, as they read nothing for a new session. An unmatched or ambiguous session request
 * throws, whereas a failed reload is treated as having nothing to restore.
 */
#include "tamsu/runtime/session_bootstrap.hpp"

#include <fmt/format.h>

#include "tamsu/core/error.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::runtime::session_bootstrap {

std::string session_folder_key(const std::filesystem::path& cwd) {
  const std::string native = cwd.native();
  // Folders whose path is not valid UTF-8 share the single key ".".
  return core::text::is_valid_utf8(native) ? native : std::string(".");
}

StartupSessionChoice resolve_startup_session_id(session::sqlite::Connection& conn, const std::filesystem::path& cwd,
                                                const StartupSessionRequest& request) {
  if (request.session) {
    const std::string& wanted = *request.session;
    const auto rows = request.this_folder_only ? session::list_sessions(conn, session_folder_key(cwd))
                                               : session::list_all_sessions(conn);
    std::vector<const session::SessionRow*> matches;
    for (const auto& row : rows) {
      // An exact id wins at once, even after prefix matches were collected. With sessions "ab1"
      // and "ab2", asking for "ab1" resumes it, while "ab" fails as matching two. An empty request
      // is a prefix of every id, so it succeeds only when one session is listed.
      if (row.session_id == wanted) return {wanted, true};
      if (row.session_id.starts_with(wanted)) matches.push_back(&row);
    }
    if (matches.size() == 1) return {matches.front()->session_id, true};
    if (matches.empty()) throw core::TamsuError::session(fmt::format("No session matching '{}'", wanted));
    throw core::TamsuError::session(fmt::format("{} sessions match '{}', be more specific", matches.size(), wanted));
  }
  if (request.continue_recent || request.resume) {
    const auto rows = session::list_sessions(conn, session_folder_key(cwd));
    // Takes the first row, so the choice rests on the order list_sessions returns. A folder
    // without sessions falls through to a new id.
    if (!rows.empty()) return {rows.front().session_id, true};
  }
  return {session::generate_uuid(), false};
}

std::optional<session::SessionContext> load_resumed_session_context(session::sqlite::Connection& conn,
                                                                    std::string_view session_id, bool resumed) {
  if (!resumed) return std::nullopt;
  try {
    return session::build_context(conn, session_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<core::ThinkingLevel> load_resumed_thinking_level(session::sqlite::Connection& conn,
                                                               std::string_view session_id, bool resumed) {
  if (!resumed) return std::nullopt;
  try {
    return session::active_path_explicit_thinking_level(conn, session_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

core::ThinkingLevel resolve_thinking_level(const std::optional<std::string>& explicit_text,
                                           std::optional<core::ThinkingLevel> resumed,
                                           const std::optional<std::string>& settings_text) {
  // Text that does not parse is no error and passes the choice on to the next source. A resumed
  // Off is a real value and still beats the settings; Medium applies when nothing else does.
  if (explicit_text) {
    if (auto level = core::parse_thinking_level(*explicit_text)) return *level;
  }
  if (resumed) return *resumed;
  if (settings_text) {
    if (auto level = core::parse_thinking_level(*settings_text)) return *level;
  }
  return core::ThinkingLevel::Medium;
}

}  // namespace tamsu::runtime::session_bootstrap
