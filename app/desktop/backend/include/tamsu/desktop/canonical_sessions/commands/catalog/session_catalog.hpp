#pragma once
// The session list of the sidebar: the state without messages and context
// snapshots, with one summary per session computed in the database.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"

namespace tamsu::desktop::canonical_sessions {

struct CanonicalSessionCatalog {
  std::string storage_path;
  CanonicalLocalProfile profile;
  std::vector<CanonicalIdentity> identities;
  std::vector<CanonicalSession> sessions;
  std::vector<CanonicalSessionParticipant> participants;
  std::vector<CanonicalDelegatedExchange> delegated_exchanges;
  std::vector<CanonicalPresence> presence;
  std::vector<CanonicalSessionSummary> summaries;
};

nlohmann::ordered_json to_json(const CanonicalSessionCatalog& r);

namespace commands::catalog::session_catalog {

// The summary statement: one row per session (see `canonical_session_summary_from_row`).
extern const std::string_view kSummarySql;

Result<CanonicalSessionCatalog> load_catalog_from_db(session::sqlite::Connection& conn);
Result<CanonicalSessionCatalog> desktop_canonical_session_catalog();

}  // namespace commands::catalog::session_catalog
}  // namespace tamsu::desktop::canonical_sessions
