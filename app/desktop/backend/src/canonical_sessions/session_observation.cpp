/*
 * Answers a request to look into one session, either as an index of messages, as selected messages
 * with text, as a participant list, or as one attachment. read_or_throw checks the request, loads
 * the session header, picks the rows for the mode and then adds attachment references to the
 * messages. Failures travel as exceptions inside it, with unwrap opening the Results of the
 * helpers, and guarded at the public entry point turns the outcome back into a Result. Attachment
 * mode hands over to media::read, which calls the same entry point again in messages mode.
 */
#include "tamsu/desktop/canonical_sessions/session_observation.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "canonical_sessions/guard.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/session_observation/media.hpp"
#include "tamsu/desktop/canonical_sessions/session_observation/reading.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::session_observation {

namespace text = core::text;
using detail::Sentence;
using detail::unwrap;
using session::sqlite::Connection;
using tools::ReadSessionRequest;
using tools::ReadSessionResponse;

namespace {

// The participants field stays empty here; read_or_throw fills it when that mode is asked for.
std::optional<tools::SessionObservationReadSession> session_header(Connection& conn, const std::string& id) {
  auto st = conn.cached("SELECT id, title, kind FROM sessions WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return tools::SessionObservationReadSession{st.text(0), st.text(1), st.text(2), {}};
}

std::vector<tools::SessionObservationParticipant> directory(Connection& conn, const std::string& id) {
  // The inner join leaves out participants that have no identities row. Those added at the same
  // millisecond are ordered by name.
  auto st = conn.cached(R"sql(
    SELECT i.display_name, i.kind, p.role FROM session_participants p JOIN identities i ON i.id = p.identity_id
    WHERE p.session_id = ?1 AND p.state = 'active'
    ORDER BY p.added_at_ms ASC, i.display_name ASC
  )sql");
  st.bind(1, id);
  std::vector<tools::SessionObservationParticipant> out;
  while (st.step()) out.push_back({st.text(0), st.text(1), st.text(2)});
  return out;
}

ReadSessionResponse read_or_throw(Connection& conn, const ReadSessionRequest& request) {
  const std::string session_id(text::trim(request.session_id));
  if (session_id.empty()) throw Sentence("sessionId cannot be empty");
  // A missing limit takes the default, 0 becomes 1, and a large value is cut to kMaxWindowSize.
  // Later code can rely on n being at least 1.
  const std::uint64_t n = std::clamp<std::uint64_t>(request.limit.value_or(kDefaultWindowSize), 1, kMaxWindowSize);
  auto header = session_header(conn, session_id);
  if (!header) throw Sentence(fmt::format("session not found: {}", session_id));
  // Placed after the header lookup, so an unknown session gives the same error here as in the
  // other modes.
  if (request.mode == "attachment") return unwrap(media::read(conn, request));
  if (request.mode == "participants") header->participants = directory(conn, session_id);

  std::string mode = "index";
  if (request.mode && !text::is_blank(*request.mode)) mode = std::string(text::trim(*request.mode));
  std::optional<std::string> around;
  if (request.around_message_id && !text::is_blank(*request.around_message_id)) {
    around = std::string(text::trim(*request.around_message_id));
  }

  ReadSessionResponse response;
  if (mode == "index") {
    const auto bounds = unwrap(reading::message_sequence_bounds(conn, session_id));
    std::vector<reading::ObservedMessageRow> rows;
    std::optional<std::int64_t> first, last;
    if (around) {
      std::int64_t around_sequence = 0;
      {
        auto st = conn.cached("SELECT sequence_num FROM session_messages WHERE session_id = ?1 AND id = ?2");
        st.bind(1, session_id).bind(2, *around);
        if (!st.step()) throw Sentence(fmt::format("message not found in session: {}", *around));
        around_sequence = st.integer(0);
      }
      // Puts the wanted message near the middle of the window. With sequence 40 and n = 10 the
      // start is 35, and without gaps the rows are 35 to 44. With sequence 3 the start would be -2
      // and is raised to 0.
      const std::int64_t start = std::max<std::int64_t>(around_sequence - static_cast<std::int64_t>(n / 2), 0);
      rows = unwrap(reading::read_messages_from_sequence(conn, session_id, start, n));
      first = rows.empty() ? around_sequence : rows.front().sequence_num;
      last = rows.empty() ? around_sequence : rows.back().sequence_num;
    } else {
      rows = unwrap(reading::read_latest_messages(conn, session_id, n, request.before_sequence));
      if (!rows.empty()) {
        first = rows.front().sequence_num;
        last = rows.back().sequence_num;
      }
    }
    // The bounds cover the whole session. If it spans 1 to 50 and the window holds 35 to 44, both
    // flags are true and next_before_sequence is 35. Passing 35 back as before_sequence, without
    // an around id, reads rows strictly below it, so no message is repeated.
    response.window.has_more_before = bounds && first && bounds->first < *first;
    response.window.has_more_after = bounds && last && *last < bounds->second;
    if (response.window.has_more_before && !rows.empty()) response.next_before_sequence = rows.front().sequence_num;
    for (auto& row : rows) response.messages.push_back(std::move(row).into_index_message());
  } else if (mode == "messages") {
    std::vector<std::string> ids;
    for (const auto& id : request.message_ids.value_or(std::vector<std::string>{})) {
      // Counts usable ids, not entries. With n = 2, the list "a", " ", "b", "c" gives a and b, and
      // c is dropped without an error.
      if (ids.size() >= n) break;
      auto t = text::trim(id);
      if (!t.empty()) ids.emplace_back(t);
    }
    if (ids.empty()) throw Sentence("messageIds cannot be empty when mode is messages");
    auto rows = unwrap(reading::read_messages_by_ids(conn, session_id, ids));
    // The one offset applies to all requested messages, so paging through a long text works best
    // with a single id.
    for (auto& row : rows) response.messages.push_back(std::move(row).into_detail_message(request.offset.value_or(0)));
  } else if (mode != "participants") {
    throw Sentence(fmt::format("unsupported read_session mode: {}", mode));
  }

  // Runs for index and messages alike, with a separate metadata lookup per message. One failed
  // lookup fails the whole response.
  for (auto& message : response.messages) {
    message.attachments = unwrap(media::references(conn, session_id, message.message_id));
  }
  response.session = std::move(*header);
  response.window.around_message_id = around;
  return response;
}

}  // namespace

Result<ReadSessionResponse> read_session_for_observation_in_db(Connection& conn, const ReadSessionRequest& request) {
  return detail::guarded([&] { return read_or_throw(conn, request); });
}

// The result has at most max characters with the ellipsis included: "abcdef" with max 4 becomes
// "abc…". Zero is handled apart because max - 1 would wrap around; it gives the ellipsis alone.
std::string truncate_text(std::string_view input, std::size_t max) {
  if (text::char_count(input) <= max) return std::string(input);
  if (max == 0) return "…";
  return std::string(text::take_chars(input, max - 1)) + "…";
}

// Builds a LIKE pattern that finds the input literally, so "50%_a" becomes "%50\%\_a%". SQLite has
// no default escape character, so the query has to say ESCAPE '\'. Empty input gives "%%", which
// matches any text.
std::string escaped_like_contains(std::string_view input) {
  std::string out = "%";
  for (char c : input) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

}  // namespace tamsu::desktop::canonical_sessions::session_observation
