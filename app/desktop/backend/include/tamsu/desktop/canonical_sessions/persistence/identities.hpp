#pragma once
// Identities (people and agents): one read by id, and the upsert that names,
// cleans and stores one. An upsert whose values equal the stored row writes
// nothing; a request without a profile image address keeps the stored one.

#include <optional>
#include <string_view>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::persistence::identities {

Result<std::optional<CanonicalIdentity>> select_identity(session::sqlite::Connection& conn,
                                                         std::string_view identity_id);
// The id: the request's, else the newest identity of that kind with the
// request's bridge node id, else the derived one (`canonical_identity_id`).
Result<CanonicalIdentity> upsert_identity_in_db(session::sqlite::Connection& conn,
                                                UpsertCanonicalIdentityRequest request);

}  // namespace tamsu::desktop::canonical_sessions::persistence::identities
