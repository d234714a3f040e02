/*
 * Reads message rows of one session from SQLite and turns them into the messages shown to an
 * observer. The query functions share one column layout, which read_message_row decodes into an
 * ObservedMessageRow; the caller then converts the row into an index entry or into a page of text.
 * Lists come back in ascending sequence order whichever query made them. The conversions consume
 * the row, so a row is converted once.
 */
#include "tamsu/desktop/canonical_sessions/session_observation/reading.hpp"

#include <algorithm>
#include <limits>

#include "canonical_sessions/guard.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/session_observation.hpp"
#include "tamsu/desktop/canonical_sessions/voice_context.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::session_observation::reading {

namespace text = core::text;
using session::sqlite::Connection;
using session::sqlite::Statement;

namespace {

// The label and the columns every read selects (the text and content only
// where it is wanted).
constexpr std::string_view kIndexColumns =
    "m.id, COALESCE(i.display_name, m.sender_role), m.sender_role, '', m.created_at_ms, m.sequence_num, NULL";
// Has to keep the same seven positions as kIndexColumns, since read_message_row serves both. The
// index list puts '' and NULL in the text and content places, so long messages are not loaded for
// an overview.
constexpr std::string_view kDetailColumns =
    "m.id, COALESCE(i.display_name, m.sender_role), m.sender_role, m.content_text, m.created_at_ms, m.sequence_num, "
    "m.content_json";
// The left join keeps messages whose sender has no identities row. For those, COALESCE in the
// column lists uses sender_role as the label.
constexpr std::string_view kFrom = " FROM session_messages m LEFT JOIN identities i ON i.id = m.sender_identity_id ";

std::int64_t sql_limit(std::uint64_t limit) {
  // SQLite treats a negative LIMIT as no limit. Casting the highest unsigned value directly would
  // give -1, so the value is capped at the int64 maximum first.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

std::vector<ObservedMessageRow> all_rows(Statement& st) {
  std::vector<ObservedMessageRow> rows;
  while (st.step()) rows.push_back(read_message_row(st));
  return rows;
}

}  // namespace

// Moves the strings out and leaves text and next_offset of the result at their defaults.
tools::SessionObservationMessage ObservedMessageRow::into_index_message() && {
  tools::SessionObservationMessage m;
  m.message_id = std::move(message_id);
  m.sender = std::move(sender);
  m.role = std::move(sender_role);
  m.sequence_num = sequence_num;
  m.time_label = std::move(time_label);
  return m;
}

// Gives one page of the text, counted in characters rather than bytes so that a multi-byte
// character is not split.
tools::SessionObservationMessage ObservedMessageRow::into_detail_message(std::uint64_t offset) && {
  // Taken out before into_index_message consumes the rest of the row.
  const std::string full = std::move(text);
  tools::SessionObservationMessage m = std::move(*this).into_index_message();
  // Skip `offset` characters.
  std::size_t at = 0;
  for (std::uint64_t skipped = 0; skipped < offset && at < full.size(); ++skipped) {
    text::next_char(full, at);
  }
  // The skip loop stops at the end of the text, so an offset past it gives an empty page rather
  // than an out-of-range error.
  const std::string_view rest = std::string_view(full).substr(at);
  if (text::char_count(rest) > kMessageTextPage) {
    m.text = std::string(text::take_chars(rest, kMessageTextPage - 1)) + "…";
    // The ellipsis takes one place on the page but is not part of the stored text, so the next
    // page starts one character earlier than the page size suggests. If the page were 100, a text
    // of 250 characters would give offsets 0, 99 and 198; the last page has 52 characters and sets
    // no next_offset.
    m.next_offset = offset + (kMessageTextPage - 1);
  } else {
    m.text = std::string(rest);
  }
  return m;
}

ObservedMessageRow read_message_row(const Statement& row) {
  ObservedMessageRow r;
  r.message_id = row.text(0);
  r.sender = row.text(1);
  r.sender_role = row.text(2);
  r.text = voice_context::message_text(row.text(3), row.optional_text(6));
  // The label is the creation time in milliseconds written as a decimal number.
  r.time_label = std::to_string(row.integer(4));
  r.sequence_num = row.integer(5);
  return r;
}

Result<std::vector<ObservedMessageRow>> read_latest_messages(Connection& conn, std::string_view session_id,
                                                             std::uint64_t limit,
                                                             std::optional<std::int64_t> before_sequence) {
  return detail::guarded([&] {
    // Descending order with LIMIT selects the newest rows, and the reverse afterwards restores
    // reading order. For sequences 1 to 10 with limit 3 and before_sequence 8, the query yields 7,
    // 6, 5 and the caller gets 5, 6, 7.
    auto st = conn.cached("SELECT " + std::string(kIndexColumns) + std::string(kFrom) +
                          "WHERE m.session_id = ?1 AND (?3 IS NULL OR m.sequence_num < ?3) "
                          "ORDER BY m.sequence_num DESC LIMIT ?2");
    st.bind(1, session_id).bind(2, sql_limit(limit));
    if (before_sequence) {
      st.bind(3, *before_sequence);
    } else {
      // Binds NULL explicitly, which switches the sequence condition off. SQLite keeps bindings
      // across a reset, so a reused statement should not depend on an earlier value.
      st.bind(3, std::nullopt);
    }
    auto rows = all_rows(st);
    std::reverse(rows.begin(), rows.end());
    return rows;
  });
}

Result<std::vector<ObservedMessageRow>> read_messages_from_sequence(Connection& conn, std::string_view session_id,
                                                                    std::int64_t first_sequence, std::uint64_t limit) {
  return detail::guarded([&] {
    // The first sequence is included, unlike before_sequence above. It need not exist; reading
    // starts at the next higher one.
    auto st = conn.cached("SELECT " + std::string(kIndexColumns) + std::string(kFrom) +
                          "WHERE m.session_id = ?1 AND m.sequence_num >= ?2 ORDER BY m.sequence_num ASC LIMIT ?3");
    st.bind(1, session_id).bind(2, first_sequence).bind(3, sql_limit(limit));
    return all_rows(st);
  });
}

// Looks up the ids one by one within the session and skips those not found, so the result may be
// shorter than the request. Its order follows the sequence, not the order of the ids.
Result<std::vector<ObservedMessageRow>> read_messages_by_ids(Connection& conn, std::string_view session_id,
                                                             const std::vector<std::string>& ids) {
  return detail::guarded([&] {
    std::vector<ObservedMessageRow> rows;
    for (const auto& id : ids) {
      auto st = conn.cached("SELECT " + std::string(kDetailColumns) + std::string(kFrom) +
                            "WHERE m.session_id = ?1 AND m.id = ?2");
      st.bind(1, session_id).bind(2, id);
      if (st.step()) rows.push_back(read_message_row(st));
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.sequence_num < b.sequence_num; });
    // unique drops repeats that stand next to each other, so the sort has to come first. Ids with
    // sequences 5, 2, 5, the first and last being the same message, become 2, 5, 5 and then 2, 5.
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [](const auto& a, const auto& b) { return a.message_id == b.message_id; }),
               rows.end());
    return rows;
  });
}

Result<std::optional<std::pair<std::int64_t, std::int64_t>>> message_sequence_bounds(Connection& conn,
                                                                                     std::string_view session_id) {
  return detail::guarded([&]() -> std::optional<std::pair<std::int64_t, std::int64_t>> {
    auto st = conn.cached("SELECT MIN(sequence_num), MAX(sequence_num) FROM session_messages WHERE session_id = ?1");
    st.bind(1, session_id);
    // MIN and MAX return one row even when no message matches, with NULL in it. The NULL test is
    // therefore what detects an empty session.
    if (!st.step() || st.is_null(0)) return std::nullopt;
    return std::pair{st.integer(0), st.integer(1)};
  });
}

}  // namespace tamsu::desktop::canonical_sessions::session_observation::reading
