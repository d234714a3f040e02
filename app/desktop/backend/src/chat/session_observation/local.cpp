/*
 * Serves session search and read requests from the local database, handing them to the cloud when
 * the conversation is synced for the signed-in account. build_with_identity makes the two
 * callbacks: each first asks cloud::member_runtime on the pool, and only without a result does it
 * run the local job. An optional group session id confines both to that one conversation. Local
 * search matches a lower-cased query against title, kind, participants and message text, using an
 * SQL function that must be registered on the connection before the message query is prepared.
 * Errors reach the caller as tool errors.
 */
#include <sqlite3.h>

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "../pool.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/desktop/canonical_sessions/session_observation.hpp"
#include "tamsu/desktop/canonical_sessions/voice_context.hpp"
#include "tamsu/desktop/chat/session_observation.hpp"

namespace tamsu::desktop::chat::session_observation {

namespace text = core::text;
namespace sqlite = session::sqlite;

namespace {

// The result limit when the request gives none; limits that are given are clamped between 1 and
// kMaxLimit.
constexpr std::size_t kDefaultLimit = 8;
constexpr std::size_t kMaxLimit = 20;
// Caps the snippets for one session, not for the whole search.
constexpr std::size_t kSnippets = 3;
constexpr std::size_t kSnippetChars = 500;

[[noreturn]] void fail(std::string message) { throw core::TamsuError::tool(std::move(message)); }

// Full Unicode lower-casing inside SQL, so a LIKE pattern of a lower-cased
// query matches whatever case the text was written in.
void unicode_lower(sqlite3_context* context, int, sqlite3_value** values) {
  // The text is fetched before its byte count, because fetching may convert the value and the
  // count has to describe the converted form.
  const unsigned char* raw = sqlite3_value_text(values[0]);
  // NULL text stays NULL, so the LIKE test on it is not true and the row is not matched.
  if (raw == nullptr) {
    sqlite3_result_null(context);
    return;
  }
  const std::string lowered =
      text::to_lower_full(std::string_view(reinterpret_cast<const char*>(raw), sqlite3_value_bytes(values[0])));
  // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because the lowered string
  // dies when this function returns.
  sqlite3_result_text(context, lowered.data(), static_cast<int>(lowered.size()), SQLITE_TRANSIENT);
}

// SQL functions belong to a single connection, so each newly opened one needs this call before
// matching_messages runs on it.
void register_lower(sqlite::Connection& conn) {
  sqlite3_create_function_v2(conn.handle(), "tamsu_observation_lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                             unicode_lower, nullptr, nullptr, nullptr);
}

canonical_sessions::DatabaseConnection open_store() {
  auto conn = canonical_sessions::open_db();
  if (!conn) fail(conn.error());
  return std::move(conn.value());
}

// Tool errors pass through with their own message, and other standard exceptions become tool
// errors. Without the first catch they would be wrapped a second time.
template <class F>
auto store_step(F&& step) {
  try {
    return step();
  } catch (const core::TamsuError&) {
    throw;
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

// Fields follow the column order of the session query, which fills them by position.
struct SessionRow {
  std::string id;
  std::string title;
  std::string kind;
  std::int64_t updated_at_ms = 0;
};

// Lists active participants, earliest added first, with the display name settling ties.
std::vector<std::string> participant_names(sqlite::Connection& conn, const std::string& session_id) {
  auto st = conn.prepare(
      "SELECT i.display_name FROM session_participants p JOIN identities i ON i.id = p.identity_id "
      "WHERE p.session_id = ?1 AND p.state = 'active' ORDER BY p.added_at_ms, i.display_name");
  st.bind(1, session_id);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text(0));
  return out;
}

// Returns the earliest matches by sequence number. The pattern must already be lower-cased and
// escaped with a backslash, because only the column side is lowered in the SQL.
std::vector<tools::SessionObservationSnippet> matching_messages(sqlite::Connection& conn, const std::string& session_id,
                                                                const std::string& pattern, std::size_t limit) {
  auto st = conn.prepare(
      "SELECT m.id, COALESCE(i.display_name, m.sender_role), m.created_at_ms, m.content_text, m.content_json "
      "FROM session_messages m LEFT JOIN identities i ON i.id = m.sender_identity_id "
      "WHERE m.session_id = ?1 AND tamsu_observation_lower(m.content_text) LIKE ?2 ESCAPE '\\' "
      "ORDER BY m.sequence_num LIMIT ?3");
  st.bind(1, session_id).bind(2, pattern).bind(3, static_cast<std::int64_t>(limit));
  std::vector<tools::SessionObservationSnippet> out;
  while (st.step()) {
    tools::SessionObservationSnippet snippet;
    snippet.message_id = st.text(0);
    snippet.sender = st.text(1);
    // The label is the creation time in milliseconds written as digits, not a formatted date.
    snippet.time_label = std::to_string(st.integer(2));
    // Matching uses content_text alone, while the snippet is built from both content columns and
    // then cut to kSnippetChars.
    snippet.text = canonical_sessions::session_observation::truncate_text(
        canonical_sessions::voice_context::message_text(st.text(3), st.optional_text(4)), kSnippetChars);
    out.push_back(std::move(snippet));
  }
  return out;
}

tools::SearchSessionsResponse search_locally(const tools::SearchSessionsRequest& request,
                                             const std::optional<std::string>& group_session_id) {
  const std::string query = text::to_lower_full(text::trim(request.query));
  // An empty query would be found in every title, so it is refused, as is one made of white space.
  if (query.empty()) fail("query cannot be empty");
  std::size_t limit = request.limit ? static_cast<std::size_t>(*request.limit) : kDefaultLimit;
  // No limit gives 8, a limit of 0 becomes 1 and a limit of 50 becomes 20.
  limit = std::clamp<std::size_t>(limit, 1, kMaxLimit);
  const bool with_messages = request.include_messages.value_or(false);
  return store_step([&] {
    auto store = open_store();
    auto& conn = store.get();
    register_lower(conn);
    std::vector<SessionRow> sessions;
    {
      // A null ?1 switches the id filter off, so one statement serves both the open search and the
      // one bound to a group. Archived sessions are left out, and the most recent activity comes
      // first.
      auto st = conn.prepare(
          "SELECT id, title, kind, updated_at_ms FROM sessions WHERE status != 'archived' AND (?1 IS NULL OR id = ?1) "
          "ORDER BY COALESCE(last_message_at_ms, updated_at_ms) DESC, updated_at_ms DESC");
      st.bind(1, group_session_id);
      while (st.step()) sessions.push_back({st.text(0), st.text(1), st.text(2), st.integer(3)});
    }
    const std::string pattern = canonical_sessions::session_observation::escaped_like_contains(query);
    tools::SearchSessionsResponse out;
    for (const auto& row : sessions) {
      const auto names = participant_names(conn, row.id);
      std::optional<std::string> reason;
      // The reason is picked by priority: title or kind, then participant, then message text. A
      // hit on the kind is reported with the title's wording.
      if (text::to_lower_full(row.title).find(query) != std::string::npos ||
          text::to_lower_full(row.kind).find(query) != std::string::npos) {
        reason = "Matched session title";
      } else {
        for (const auto& name : names) {
          if (text::to_lower_full(name).find(query) != std::string::npos) reason = "Matched participant";
          if (reason) break;
        }
      }
      // Runs even when a reason is already known, since the caller may want snippets for a session
      // matched by its title.
      auto snippets = matching_messages(conn, row.id, pattern, kSnippets);
      if (!reason && !snippets.empty()) reason = "Matched message text";
      if (!reason) continue;
      tools::SessionObservationSearchResult result;
      result.session_id = row.id;
      result.title = row.title;
      result.kind = row.kind;
      // A search bound to a group leaves the participants out of its result.
      if (!group_session_id) result.participants = names;
      result.updated_at_label = std::to_string(row.updated_at_ms);
      result.reason = *reason;
      if (with_messages) result.snippets = std::move(snippets);
      out.sessions.push_back(std::move(result));
      // Sessions arrive newest first, so stopping here keeps the most recent matches and spares
      // queries on the rest.
      if (out.sessions.size() >= limit) break;
    }
    return out;
  });
}

// With no group id set, reading is unrestricted here. Otherwise the requested id, once trimmed,
// must equal the group id.
void check_group(const tools::ReadSessionRequest& request, const std::optional<std::string>& group_session_id) {
  if (group_session_id && text::trim(request.session_id) != *group_session_id) {
    fail("This agent can only read its current group conversation");
  }
}

}  // namespace

SharedObservationRuntime build_with_identity(std::optional<std::string> group_session_id,
                                             std::optional<std::string> group_directory, CalendarReader calendar,
                                             std::optional<rd::DesktopChatContextMessage> identity) {
  auto out = std::make_shared<tools::SessionObservationRuntime>();
  out->search = std::make_shared<
      const std::function<asio::awaitable<tools::SearchSessionsResponse>(tools::SearchSessionsRequest)>>(
      [group_session_id,
       identity](tools::SearchSessionsRequest request) -> asio::awaitable<tools::SearchSessionsResponse> {
        // Search tries the cloud only when bound to a group, because member_runtime needs one
        // session to look up.
        if (group_session_id) {
          auto find = [group_session_id, identity] { return cloud::member_runtime(*group_session_id, identity); };
          auto member = co_await detail::on_pool(std::move(find));
          if (member) {
            // The member runtime owns the callback whose captures the running coroutine uses, so
            // it has to stay in this frame until the await is done.
            auto searching = (*(*member)->search)(std::move(request));
            co_return co_await std::move(searching);
          }
        }
        auto job = [request, group_session_id] { return search_locally(request, group_session_id); };
        co_return co_await detail::on_pool(std::move(job));
      });
  out->read =
      std::make_shared<const std::function<asio::awaitable<tools::ReadSessionResponse>(tools::ReadSessionRequest)>>(
          [group_session_id, group_directory,
           identity](tools::ReadSessionRequest request) -> asio::awaitable<tools::ReadSessionResponse> {
            // Checked before the lookup, so a session outside the group is not even looked up.
            check_group(request, group_session_id);
            auto find = [session_id = request.session_id, identity] {
              return cloud::member_runtime(session_id, identity);
            };
            // If the lookup throws, the request fails; there is no fallback to local data, which
            // is kept for an empty result.
            auto member = co_await detail::on_pool(std::move(find));
            if (member) {
              auto reading = (*(*member)->read)(std::move(request));
              co_return co_await std::move(reading);
            }
            auto job = [request, group_session_id, group_directory] {
              // Repeated on the job's own copy of the request, right before the database is
              // opened.
              check_group(request, group_session_id);
              return store_step([&] {
                auto store = open_store();
                auto read =
                    canonical_sessions::session_observation::read_session_for_observation_in_db(store.get(), request);
                if (!read) fail(read.error());
                tools::ReadSessionResponse response = std::move(read.value());
                // The group directory is attached for the participants mode and for no other mode.
                if (request.mode == "participants") response.directory = group_directory;
                return response;
              });
            };
            co_return co_await detail::on_pool(std::move(job));
          });
  out->read_calendar = std::move(calendar);
  return out;
}

}  // namespace tamsu::desktop::chat::session_observation
