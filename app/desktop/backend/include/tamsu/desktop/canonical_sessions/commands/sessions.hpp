#pragma once
// The commands that write the basic facts of the store: open a session, put
// an identity, publish presence, mark a session read and adopt the cloud
// profile. Each body opens one connection for all its steps; the full
// variants answer the whole state, read after the write.

#include <optional>

#include "tamsu/desktop/canonical_sessions/commands/catalog/full_state.hpp"
#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"

namespace tamsu::desktop::canonical_sessions::commands::sessions {

Result<CanonicalSessionState> desktop_canonical_open_or_create_session(OpenCanonicalSessionRequest request);
Result<OpenCanonicalSessionFastResult> desktop_canonical_open_or_create_session_fast(
    OpenCanonicalSessionRequest request);
Result<CanonicalSessionState> desktop_canonical_upsert_identity(UpsertCanonicalIdentityRequest request);
Result<CanonicalIdentity> desktop_canonical_upsert_identity_fast(UpsertCanonicalIdentityRequest request);
Result<CanonicalSessionState> desktop_canonical_update_presence(UpdateCanonicalPresenceRequest request);
Result<std::optional<CanonicalReadCursorDelta>> desktop_canonical_mark_session_read(
    MarkCanonicalSessionReadRequest request);
Result<CanonicalProfileIdentityDelta> desktop_canonical_adopt_cloud_profile_identity(
    AdoptCloudProfileIdentityRequest request);

}  // namespace tamsu::desktop::canonical_sessions::commands::sessions
