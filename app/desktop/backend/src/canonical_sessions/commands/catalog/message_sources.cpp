/*
 * Tells which of a batch of message source references already belong to a stored message. The
 * references are trimmed, blanks and repeats are dropped, and the rest go to SQLite as one JSON
 * array joined against the message table. Matches come back in the order in which they were first
 * asked for; references without a match are simply absent.
 */
#include "tamsu/desktop/canonical_sessions/commands/catalog/message_sources.hpp"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::commands::catalog::message_sources {

using session::sqlite::Connection;

namespace {

// One statement for the whole batch: the references travel as one JSON array.
constexpr std::string_view kLookupSql = R"sql(
SELECT m.source_transport, m.source_event_id
FROM json_each(?1) j
JOIN session_messages m
  ON m.source_transport = json_extract(j.value, '$.sourceTransport')
 AND m.source_event_id = json_extract(j.value, '$.sourceEventId')
ORDER BY CAST(j.key AS INTEGER) ASC
)sql";

}  // namespace

Result<std::vector<CanonicalMessageSourceRef>> existing_message_sources_in_db(
    Connection& conn, std::vector<CanonicalMessageSourceRef> sources) {
  // Measured on the list as received, before blanks and repeats are removed. Too long a list fails
  // as a whole and is not cut short.
  if (sources.size() > kMessageSourceLookupLimit) {
    return Failure{"Canonical message source lookup is limited to " + std::to_string(kMessageSourceLookupLimit) +
                   " entries"};
  }
  std::set<std::pair<std::string, std::string>> seen;
  nlohmann::ordered_json request = nlohmann::ordered_json::array();
  for (auto& source : sources) {
    std::string transport(core::text::trim(source.source_transport));
    std::string event_id(core::text::trim(source.source_event_id));
    if (transport.empty() || event_id.empty()) continue;
    // Compared after trimming, so " a " and "a" with the same event id are one reference. Without
    // this, the join would return a match once per repeat. The set keeps its own copies, which
    // leaves both strings free to be moved below.
    if (!seen.emplace(transport, event_id).second) continue;
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["sourceTransport"] = std::move(transport);
    item["sourceEventId"] = std::move(event_id);
    request.push_back(std::move(item));
  }
  std::vector<CanonicalMessageSourceRef> out;
  if (request.empty()) return out;
  try {
    auto st = conn.cached(kLookupSql);
    // The position in this array becomes the sort key of the query, so the array order sets the
    // result order.
    st.bind(1, dump_compact(request));
    while (st.step()) out.push_back(CanonicalMessageSourceRef{st.text(0), st.text(1)});
  } catch (const std::exception& e) {
    return Failure{e.what()};
  }
  return out;
}

Result<std::vector<CanonicalMessageSourceRef>> desktop_canonical_existing_message_sources(
    std::vector<CanonicalMessageSourceRef> sources) {
  auto conn = open_db();
  if (!conn.ok()) return Failure{conn.error()};
  return existing_message_sources_in_db(conn->get(), std::move(sources));
}

}  // namespace tamsu::desktop::canonical_sessions::commands::catalog::message_sources
