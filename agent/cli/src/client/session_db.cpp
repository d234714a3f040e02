/*
 * Writes the client's user messages, thinking levels and titles to the session store, and reads
 * back activity labels and exports. The functions keep no state: each works on the connection it
 * is given, and the caller holds the flag that says whether the session row exists. That row has
 * to be created before entries are appended. New entries go in at the current leaf, with an id, a
 * parent and a time filled in at that moment.
 */
#include "tamsu/cli/client/session_db.hpp"

#include <filesystem>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/core/types/messages.hpp"
#include "tamsu/session/entry.hpp"
#include "tamsu/session/export.hpp"
#include "tamsu/session/titles.hpp"

namespace tamsu::cli::client {
namespace {

namespace types = core::types;
using session::EntryBase;
using session::EntryId;
using session::SessionEntry;

// Whatever base the caller passed is overwritten, so callers leave it blank. The entry is copied
// inside the callback, which keeps the captured one whole should the callback run again.
void append_at_leaf(session::sqlite::Connection& conn, std::string_view session_id, SessionEntry entry) {
  session::append_entry_at_leaf(conn, session_id, [&](std::optional<EntryId> parent) {
    SessionEntry e = entry;
    e.base() = EntryBase{EntryId::generate(), std::move(parent), conn.clock().wall()};
    return e;
  });
}

void append_user_message(session::sqlite::Connection& conn, std::string_view session_id,
                         std::vector<types::ContentBlock> content) {
  session::append_entry_at_leaf(conn, session_id, [&](std::optional<EntryId> parent) {
    // The clock is read once, so the entry and the message inside it carry the same moment, the
    // message in milliseconds.
    const core::time::Instant now = conn.clock().wall();
    types::UserMessage message{content, now.unix_millis()};
    return SessionEntry(SessionEntry::Message{EntryBase{EntryId::generate(), std::move(parent), now},
                                              types::AgentMessage(std::move(message))});
  });
}

// Decides whether an automatic title may overwrite the present one. An automatic title at revision
// 1 may be replaced, one at revision 2 stays. A legacy title gives way only if its name is a known
// automatic one, and sources not listed are kept.
bool title_may_be_replaced(const std::optional<session::SessionRow>& row) {
  if (!row) return true;
  switch (row->title_source) {
    case session::SessionTitleSource::Placeholder: return true;
    case session::SessionTitleSource::Automatic: return row->title_revision <= 1;
    case session::SessionTitleSource::Legacy: return row->name && session::is_known_legacy_auto_title(*row->name);
    default: return false;
  }
}

}  // namespace

void append_user_entry_with_images(session::sqlite::Connection& conn, std::string_view session_id,
                                   std::string_view text, const std::vector<PendingImage>& images) {
  // The text is the first block, even when empty, and the images follow in the order they were
  // attached.
  std::vector<types::ContentBlock> content{types::ContentBlock::Text{std::string(text)}};
  for (const auto& image : images) content.emplace_back(types::ContentBlock::Image{image.data, image.mime_type});
  append_user_message(conn, session_id, std::move(content));
}

void append_hidden_user_entry(session::sqlite::Connection& conn, std::string_view session_id, std::string_view text) {
  // The marker becomes part of the stored text, so code that has to tell such an entry from a
  // typed one must look for that prefix.
  append_user_message(conn, session_id,
                      {types::ContentBlock::Text{std::string(kHiddenDispatchMarker) + std::string(text)}});
}

void append_thinking_level_change_entry(session::sqlite::Connection& conn, std::string_view session_id,
                                        core::ThinkingLevel level) {
  append_at_leaf(conn, session_id, SessionEntry::ThinkingLevelChange{{}, level});
}

void ensure_session_row_created(session::sqlite::Connection& conn, std::string_view session_id, std::string_view cwd,
                                std::string_view thinking, bool& row_created) {
  if (row_created) return;
  session::create_session_with_id(conn, session_id, cwd);
  // The starting level is recorded as the first entry after creation. A level text that does not
  // parse is stored as Medium.
  append_thinking_level_change_entry(conn, session_id,
                                     core::parse_thinking_level(thinking).value_or(core::ThinkingLevel::Medium));
  // Set only after both writes succeeded, so a throw leaves the caller's flag down.
  row_created = true;
}

void auto_name_session(session::sqlite::Connection& conn, std::string_view session_id, std::string_view prompt) {
  try {
    std::optional<session::SessionRow> row;
    try {
      row = session::get_session(conn, session_id);
    } catch (const std::exception&) {
      // An unreadable row is treated as none.
    }
    if (!title_may_be_replaced(row)) return;
    auto title = session::derive_session_title(prompt);
    if (!title) return;
    session::set_auto_session_name(conn, session_id, *title, std::nullopt);
  } catch (const std::exception&) {
    // Naming is a nicety: a failure leaves the title as it was.
  }
}

// The age is taken from the last message, then the last entry, then the creation time. A query
// that throws counts as having no answer, so one bad row cannot break a whole menu.
std::string session_activity_label(session::sqlite::Connection& conn, const session::SessionRow& row,
                                   std::optional<core::time::Instant> at_time) {
  const core::time::Instant now = at_time.value_or(conn.clock().wall());
  auto safely = [&](auto query) -> std::optional<std::string> {
    try {
      return query(conn, row.session_id);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  std::optional<std::string> text = safely(session::get_last_message_timestamp);
  if (!text) text = safely(session::get_last_entry_timestamp);
  std::string stamp = text.value_or(row.created_at);

  auto at = core::time::parse_rfc3339(stamp);
  // A stamp that cannot be parsed is shown as text, cut to 16 characters.
  if (!at) return std::string(core::text::take_chars(stamp, 16));
  // Subtracts one when the fraction has not come round yet: from 40.7 to 100.2 seconds gives 60 -
  // 1 = 59, still "just now". A stamp in the future is negative and reads the same.
  std::int64_t age = now.seconds - at->seconds - (now.nanos < at->nanos ? 1 : 0);
  if (age < 60) return "just now";
  if (age < 3600) return std::to_string(age / 60) + "m ago";
  // Divisions round down, so 7300 seconds shows as "2h ago".
  if (age < 86400) return std::to_string(age / 3600) + "h ago";
  if (age < 604800) return std::to_string(age / 86400) + "d ago";
  // An RFC 3339 text begins with its date in its own offset.
  return stamp.substr(0, 10);
}

std::string export_session(session::sqlite::Connection& conn, std::string_view session_id, const std::string& path) {
  session::import_export::export_jsonl(conn, session_id, path);
  std::error_code ec;
  // canonical() needs an existing file, so it runs after the export. If it fails, the path is
  // returned as given, while a failed export throws before this point.
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical.string();
}

}  // namespace tamsu::cli::client
