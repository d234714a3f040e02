#pragma once
// The terminal client's own session-store actions: the session row made on
// the first prompt, user entries (with images, or hidden), thinking-level
// changes, the automatic title, and the age label of the resume menu.
//
// Entries hang under the leaf read inside their own write transaction, so a
// turn writing through the sibling connection never forks the path.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/thinking_level.hpp"
#include "tamsu/core/time.hpp"
#include "tamsu/session/sqlite.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::cli::client {

// User messages that begin with this were dispatched hidden; the transcript
// never shows them.
inline constexpr std::string_view kHiddenDispatchMarker = "[[tamsu-hidden-dispatch]]\n";

// An image for the next prompt: standard base64 with padding, and its type.
struct PendingImage {
  std::string data;
  std::string mime_type;
  bool operator==(const PendingImage&) const = default;
};

// One text part (also when empty), then one image part per image.
void append_user_entry_with_images(session::sqlite::Connection& conn, std::string_view session_id,
                                   std::string_view text, const std::vector<PendingImage>& images);
// The hidden-dispatch marker, then the text; the transcript never shows it.
void append_hidden_user_entry(session::sqlite::Connection& conn, std::string_view session_id, std::string_view text);
void append_thinking_level_change_entry(session::sqlite::Connection& conn, std::string_view session_id,
                                        core::ThinkingLevel level);

// Creates the row and its first entry, a thinking-level change (medium when
// `thinking` does not read), unless `row_created` says it exists. The flag is
// set only after both were stored, so a failure is retried in full next time.
void ensure_session_row_created(session::sqlite::Connection& conn, std::string_view session_id, std::string_view cwd,
                                std::string_view thinking, bool& row_created);

// Gives the session a title derived from the prompt while its title may
// still be replaced (a placeholder, an automatic title of revision 1 or less,
// a known legacy automatic title). Never fails.
void auto_name_session(session::sqlite::Connection& conn, std::string_view session_id, std::string_view prompt);

// "just now", "{n}m ago", "{n}h ago", "{n}d ago" or the date, from the last
// message, else the last entry, else the row's creation, as seen at `now`
// (by default the connection's clock). Never fails.
std::string session_activity_label(session::sqlite::Connection& conn, const session::SessionRow& row,
                                   std::optional<core::time::Instant> now = std::nullopt);

// Writes the session export file (see `session::import_export::export_jsonl`)
// and returns the written file's canonical path, or `path` as given when it
// cannot be made canonical. Errors pass through unchanged.
std::string export_session(session::sqlite::Connection& conn, std::string_view session_id, const std::string& path);

}  // namespace tamsu::cli::client
