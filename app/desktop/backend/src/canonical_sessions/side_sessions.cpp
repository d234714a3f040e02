/*
 * Opens a new private chat session between the local person and one Agent. The Agent is either
 * taken over from an existing session or, when no source is given, looked up as the local one for
 * the working directory. The checks on the new id, the source session and the Agent's owner come
 * before the session is opened, and each refusal leaves as a thrown Sentence. The public function
 * opens the database and runs that throwing code inside detail::guarded, since its own result is a
 * Result.
 */
#include "tamsu/desktop/canonical_sessions/side_sessions.hpp"

#include <nlohmann/json.hpp>

#include "canonical_sessions/guard.hpp"
#include "tamsu/desktop/canonical_sessions/canonical_fork.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/desktop/canonical_sessions/identity_migration.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/identities.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/sessions.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::side_sessions {

using detail::Sentence;
using detail::unwrap;
using nlohmann::json;
using session::sqlite::Connection;

namespace {

void initialize_or_throw(Connection& conn, const std::string& id, const std::optional<std::string>& source_id,
                         std::string_view working_directory) {
  // The final call opens or creates, so without this check an id already in use would reopen that
  // session instead of starting a new one.
  if (unwrap(persistence::sessions::select_session(conn, id))) {
    throw Sentence("New chat requires a new session identity.");
  }
  const std::string human = unwrap(identity_migration::local_profile_human_identity_id(conn, "You"));
  json metadata = {{"source", "ask-agent-new-chat"},
                   {"createdFrom", "chat-create-flow"},
                   {"sessionTitleSource", "placeholder"},
                   {"titleSource", "placeholder"}};
  std::string kind = "self-agent";
  std::string agent;
  if (source_id) {
    auto source = unwrap(persistence::sessions::select_session(conn, *source_id));
    if (!source) throw Sentence("Source Agent session is unavailable.");
    // Two conditions must hold: the kind is one of these three and the local person created the
    // session. A group session is refused even when that person created it.
    if ((source->kind != "project" && source->kind != "direct-agent" && source->kind != "self-agent") ||
        source->created_by_identity_id != human) {
      throw Sentence("New chat can only continue your private Agent identity.");
    }
    std::optional<CanonicalIdentity> identity;
    if (source->primary_identity_id) {
      identity = unwrap(persistence::identities::select_identity(conn, *source->primary_identity_id));
    }
    // A session without a primary identity, or whose identity row is gone, leaves this empty and
    // is refused just like an Agent owned by someone else.
    if (!identity || identity->kind != "agent" || identity->owner_identity_id != human) {
      throw Sentence("The source Agent is not owned by the current account.");
    }
    agent = identity->id;
    // Only direct-agent carries over. A project source still yields a self-agent session.
    if (source->kind == "direct-agent") kind = "direct-agent";
    canonical_fork::copy_agent_metadata(source->metadata ? &*source->metadata : nullptr, metadata);
  } else {
    agent = unwrap(identity_migration::local_agent_identity_id(conn, human, "Tamsu", working_directory));
  }
  // Set again because the copy above writes into the same object and could have replaced the value
  // with the source's.
  metadata["createdFrom"] = "chat-create-flow";

  OpenCanonicalSessionRequest request;
  request.id = id;
  request.kind = kind;
  request.title = "New chat";
  request.status = "active";
  request.metadata = std::move(metadata);
  request.primary_identity_id = agent;
  request.created_by_identity_id = human;
  request.participant_identity_ids = {human, agent};
  unwrap(persistence::sessions::open_or_create_session_in_db(conn, std::move(request)));
}

}  // namespace

Result<void> initialize_private_side_session(std::string_view new_session_id,
                                             const std::optional<std::string>& source_session_id,
                                             std::string_view working_directory) {
  auto db = open_db();
  if (!db.ok()) return Failure{db.error()};
  return detail::guarded(
      [&] { initialize_or_throw(db->get(), std::string(new_session_id), source_session_id, working_directory); });
}

}  // namespace tamsu::desktop::canonical_sessions::side_sessions
