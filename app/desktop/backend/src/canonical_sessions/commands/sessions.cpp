/*
 * Each command opens the canonical database, makes one write through the persistence, presence or
 * identity code, and answers with a `Result`. All of them go through `on_store`, which keeps one
 * connection for the write and the step after it. They differ in that second step: reload the
 * whole state, return only the written value, or, for the fast open, add the session's
 * participants.
 */
#include "tamsu/desktop/canonical_sessions/commands/sessions.hpp"

#include <utility>

#include "tamsu/desktop/canonical_sessions/commands/groups.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/desktop/canonical_sessions/identity_migration.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/identities.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/sessions.hpp"
#include "tamsu/desktop/canonical_sessions/presence.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::commands::sessions {

using session::sqlite::Connection;

namespace {

// Runs `write` on a fresh connection, then `then` on the same connection with
// the written value; the first failure is the answer.
template <class T, class Write, class Then>
Result<T> on_store(Write&& write, Then&& then) {
  // `conn` lives until the return, so `then` reads through the very connection that wrote. Nothing
  // here rolls the write back if `then` fails, so an error answer does not prove that nothing was
  // stored.
  auto conn = open_db();
  if (!conn.ok()) return Failure{conn.error()};
  auto written = write(conn->get());
  if (!written.ok()) return Failure{written.error()};
  return then(conn->get(), std::move(*written));
}

// The whole state after the write.
template <class Write>
Result<CanonicalSessionState> written_then_state(Write&& write) {
  // The generic second parameter accepts and ignores whatever value the write yields, so writes of
  // different result types can share this helper.
  return on_store<CanonicalSessionState>(std::forward<Write>(write), [](Connection& conn, auto&&) {
    return catalog::full_state::load_state_from_db(conn);
  });
}

// The written value itself.
template <class T, class Write>
Result<T> written_alone(Write&& write) {
  // `T` appears only in the return type and cannot be deduced, so callers must name it.
  return on_store<T>(std::forward<Write>(write), [](Connection&, T value) { return Result<T>(std::move(value)); });
}

}  // namespace

Result<CanonicalSessionState> desktop_canonical_open_or_create_session(OpenCanonicalSessionRequest request) {
  // Moving out of the captured `request` is sound because `on_store` calls `write` at most once,
  // and does so before this function's parameter goes away.
  return written_then_state(
      [&](Connection& conn) { return persistence::sessions::open_or_create_session_in_db(conn, std::move(request)); });
}

Result<OpenCanonicalSessionFastResult> desktop_canonical_open_or_create_session_fast(
    OpenCanonicalSessionRequest request) {
  return on_store<OpenCanonicalSessionFastResult>(
      [&](Connection& conn) { return persistence::sessions::open_or_create_session_in_db(conn, std::move(request)); },
      [](Connection& conn, CanonicalSession session) -> Result<OpenCanonicalSessionFastResult> {
        // This lookup needs `session.id`, so it must come before `session` is moved into the
        // result.
        auto participants = groups::select_session_participants(conn, session.id);
        if (!participants.ok()) return Failure{participants.error()};
        return OpenCanonicalSessionFastResult{std::move(session), std::move(*participants)};
      });
}

Result<CanonicalSessionState> desktop_canonical_upsert_identity(UpsertCanonicalIdentityRequest request) {
  return written_then_state(
      [&](Connection& conn) { return persistence::identities::upsert_identity_in_db(conn, std::move(request)); });
}

Result<CanonicalIdentity> desktop_canonical_upsert_identity_fast(UpsertCanonicalIdentityRequest request) {
  return written_alone<CanonicalIdentity>(
      [&](Connection& conn) { return persistence::identities::upsert_identity_in_db(conn, std::move(request)); });
}

Result<CanonicalSessionState> desktop_canonical_update_presence(UpdateCanonicalPresenceRequest request) {
  return written_then_state(
      [&](Connection& conn) { return presence::update_presence_in_db(conn, std::move(request)); });
}

Result<std::optional<CanonicalReadCursorDelta>> desktop_canonical_mark_session_read(
    MarkCanonicalSessionReadRequest request) {
  // An empty optional from the write passes through as a success holding no delta; only a
  // `Failure` becomes an error.
  return written_alone<std::optional<CanonicalReadCursorDelta>>(
      [&](Connection& conn) { return presence::mark_session_read_in_db(conn, std::move(request)); });
}

Result<CanonicalProfileIdentityDelta> desktop_canonical_adopt_cloud_profile_identity(
    AdoptCloudProfileIdentityRequest request) {
  return written_alone<CanonicalProfileIdentityDelta>([&](Connection& conn) {
    return identity_migration::adopt_cloud_profile_identity_in_db(conn, std::move(request));
  });
}

}  // namespace tamsu::desktop::canonical_sessions::commands::sessions
