#pragma once
// The whole local picture of the canonical store, as the web interface and
// every command that answers with the state read it.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"

namespace tamsu::desktop::canonical_sessions {

struct CanonicalSessionState {
  std::string storage_path;
  CanonicalLocalProfile profile;
  std::vector<CanonicalIdentity> identities;
  std::vector<CanonicalSession> sessions;
  std::vector<CanonicalSessionParticipant> participants;
  std::vector<CanonicalSessionMessage> messages;
  std::vector<CanonicalDelegatedExchange> delegated_exchanges;
  std::vector<CanonicalPresence> presence;
  std::vector<CanonicalContextSnapshot> context_snapshots;
};

nlohmann::ordered_json to_json(const CanonicalSessionState& r);

namespace commands::catalog::full_state {

// The display text of the store's file in the storage root.
std::string canonical_storage_path();

// Reads every list on `conn` without a transaction of its own. An identity,
// session or delegated exchange that cannot be read is left out; any other
// failure fails the whole call.
Result<CanonicalSessionState> load_state_from_db(session::sqlite::Connection& conn);

Result<CanonicalSessionState> desktop_canonical_session_state();

}  // namespace commands::catalog::full_state
}  // namespace tamsu::desktop::canonical_sessions
