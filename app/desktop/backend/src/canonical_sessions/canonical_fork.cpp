/*
 * Forks an agent session at a chosen message. Within one immediate transaction, fork_in_store
 * checks the source, opens a session of the same kind, project and agent, and copies the messages
 * up to and including the chosen one. After that the entry function gives the same session id a
 * row in the runtime's sessions database, with the source as its parent. Inside the store, errors
 * are thrown as Sentence or by unwrap; callers outside receive them as a Failure.
 */
#include "tamsu/desktop/canonical_sessions/canonical_fork.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "canonical_sessions/generated_id.hpp"
#include "canonical_sessions/guard.hpp"
#include "canonical_sessions/immediate_transaction.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/commands/catalog/rows.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/desktop/canonical_sessions/desktop_sync/message_identity.hpp"
#include "tamsu/desktop/canonical_sessions/identity_helpers.hpp"
#include "tamsu/desktop/canonical_sessions/identity_migration.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/messages.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/sessions.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/session/sqlite.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::desktop::canonical_sessions::canonical_fork {

namespace text = core::text;
namespace rows = commands::catalog::rows;
using detail::Sentence;
using detail::unwrap;
using nlohmann::json;
using session::sqlite::Connection;

namespace {

// The metadata keys a fork takes over from its source; anything else there, such as its title
// state, stays behind. None of them is a key that fork_in_store sets itself, so the copy cannot
// overwrite the fork's own entries. Keep it so when adding one.
constexpr std::string_view kAgentKeys[] = {"createdFrom",
                                           "agentId",
                                           "cloudAgentId",
                                           "cloudAgentName",
                                           "cloudAgentRole",
                                           "cloudAgentSystemPrompt",
                                           "cloudAgentSourceSummary",
                                           "cloudAgentBoundaries",
                                           "cloudAgentSkills",
                                           "cloudAgentTools",
                                           "cloudAgentPlugins",
                                           "cloudAgentOwnerAccountId",
                                           "cloudAgentOwnerName",
                                           "cloudAgentRuntimeRoute",
                                           "sourceHostId",
                                           "peerNodeId",
                                           "peerRuntime",
                                           "peerDisplayName",
                                           "peerOwnerName",
                                           "peerAgentId",
                                           "targetAgentId"};

// What the fork needs from the source's row. The optional members stand for columns that may be
// NULL.
struct SourceSession {
  std::string kind;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  std::optional<std::string> primary_identity_id;
  OptionalTree metadata;
};

// Returns nothing when no session has this id. The column numbers below follow the order in the
// SELECT, so both must change together.
std::optional<SourceSession> select_source_session_info(Connection& conn, std::string_view id) {
  auto st = conn.cached(
      "SELECT kind, project_id, project_name, primary_identity_id, metadata_json FROM sessions WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return SourceSession{st.text(0), st.optional_text(1), st.optional_text(2), st.optional_text(3),
                       rows::json_column(st, 4)};
}

// This order decides what a fork includes, since the list is cut at the chosen message. The
// creation time settles equal sequence numbers.
std::vector<CanonicalSessionMessage> list_canonical_messages(Connection& conn, std::string_view session_id) {
  auto st = conn.cached("SELECT " + std::string(rows::kMessageColumns) +
                        " FROM session_messages WHERE session_id = ?1 ORDER BY sequence_num ASC, created_at_ms ASC");
  st.bind(1, session_id);
  std::vector<CanonicalSessionMessage> out;
  while (st.step()) out.push_back(rows::canonical_message_from_row(st));
  return out;
}

// The new session's id, and the id of the copy made from the chosen message.
struct CanonicalFork {
  std::string session_id;
  std::string fork_message_id;
};

// Must run inside the caller's transaction, as it writes a session and then its messages one by
// one. Any failed step leaves by an exception.
CanonicalFork fork_in_store(Connection& conn, const std::string& source_id, const std::string& message_id,
                            const std::optional<std::string>& entry_alias) {
  const auto source = select_source_session_info(conn, source_id);
  if (!source) throw Sentence("Session not found: " + source_id);
  if (source->kind != "project" && source->kind != "direct-agent" && source->kind != "self-agent") {
    throw Sentence("Only Agent sessions can be forked.");
  }
  auto messages = list_canonical_messages(conn, source_id);
  const auto at = std::find_if(messages.begin(), messages.end(), [&](const auto& m) { return m.id == message_id; });
  if (at == messages.end()) throw Sentence("Canonical message not found: " + message_id);
  // Keeps the chosen message as the last one: of m1, m2, m3 and m4, a fork at m2 keeps m1 and m2.
  // The list is never empty from here on, so back() below is valid.
  messages.erase(at + 1, messages.end());

  const std::string creator = unwrap(identity_migration::local_profile_human_identity_id(conn, "You"));
  // Settled before anything is written for the fork, so an unavailable or ambiguous agent ends the
  // attempt without a new session.
  const std::string agent =
      unwrap(fork_primary_agent(source->primary_identity_id, unwrap(select_source_agents(conn, source_id))));
  const std::string fork_id = detail::generated_id("session:fork:");

  // The names by which the forked message may be known, its own id first and without repeats. For
  // message "m2", an entry alias " e7 " and a desktopEntryId of "e7", the list is "m2", "e7".
  std::vector<std::string> aliases{message_id};
  const auto add_alias = [&](const std::optional<std::string>& alias) {
    if (alias && std::find(aliases.begin(), aliases.end(), *alias) == aliases.end()) aliases.push_back(*alias);
  };
  if (entry_alias && !text::is_blank(*entry_alias)) add_alias(std::string(text::trim(*entry_alias)));
  // Has to be read before the copy loop, which moves the content out of the messages.
  add_alias(desktop_entry_alias(messages.back()));

  json metadata = {{"source", desktop_sync::kForkSnapshotTransport},
                   {"sessionTitleSource", "placeholder"},
                   {"titleSource", "placeholder"},
                   {"sessionTitleRevision", 0},
                   {"sessionTitlePolicyVersion", 1},
                   {"fork",
                    {{"forkedFromSessionId", source_id},
                     {"forkedFromMessageId", message_id},
                     {"forkedFromMessageAliases", aliases},
                     {"forkMode", "private-local"},
                     {"contextPolicy", "prefix-through-message"},
                     {"boundary", "inherited-history-reference-only"},
                     {"snapshotMessageCount", messages.size()}}}};
  copy_agent_metadata(source->metadata ? &*source->metadata : nullptr, metadata);

  // The session is opened before the copies are appended, as they refer to it by id.
  OpenCanonicalSessionRequest request;
  request.id = fork_id;
  request.kind = source->kind;
  request.title = "New fork";
  request.status = "active";
  request.metadata = std::move(metadata);
  request.project_id = source->project_id;
  request.project_name = source->project_name;
  request.primary_identity_id = agent;
  request.created_by_identity_id = creator;
  // The chosen agent is the one participant asked for here, even when the source has several.
  request.participant_identity_ids = {agent};
  unwrap(persistence::sessions::open_or_create_session_in_db(conn, std::move(request)));

  std::map<std::string, std::string> copied;  // source message id -> id of its copy
  std::string last;
  // The members are moved out to spare copies, except m.id, which is still needed for the event id
  // and the map.
  for (auto& m : messages) {
    AppendCanonicalMessageRequest copy;
    copy.id = detail::generated_id("msg:");
    copy.session_id = fork_id;
    copy.sender_identity_id = std::move(m.sender_identity_id);
    copy.sender_role = std::move(m.sender_role);
    copy.message_kind = std::move(m.message_kind);
    copy.content_text = std::move(m.content_text);
    copy.content = std::move(m.content);
    copy.delegated_exchange_id = std::move(m.delegated_exchange_id);
    copy.status = std::move(m.status);
    // The original time is kept, so the copied history does not appear to have been written at the
    // moment of the fork.
    copy.created_at_ms = m.created_at_ms;
    // Parent links are redirected to the copies: if m1 became c1, a reply to m1 now points to c1.
    // A parent not copied so far, because it lies outside the prefix or later in the order, leaves
    // the copy without one.
    if (m.parent_message_id) {
      if (auto parent = copied.find(*m.parent_message_id); parent != copied.end()) {
        copy.parent_message_id = parent->second;
      }
    }
    copy.source_transport = std::string(desktop_sync::kForkSnapshotTransport);
    // Names the fork, the source and the message, so two forks of the same message have different
    // event ids.
    copy.source_event_id = fmt::format("fork-snapshot:{}:{}:{}", fork_id, source_id, m.id);
    auto stored = unwrap(persistence::messages::append_message_in_db(conn, std::move(copy)));
    // The id comes from the stored message, as the request has been moved away. It goes into the
    // map before the next line moves it; after the last pass, last holds the copy of the chosen
    // message.
    copied[m.id] = stored.id;
    last = std::move(stored.id);
  }
  return CanonicalFork{fork_id, std::move(last)};
}

}  // namespace

// Lists the agents active in the session, the earliest added first; people and inactive
// participants are left out. guarded turns an exception from the database into a Failure.
Result<std::vector<std::string>> select_source_agents(Connection& conn, std::string_view session_id) {
  return detail::guarded([&] {
    auto st = conn.cached(R"sql(
      SELECT p.identity_id FROM session_participants p JOIN identities i ON i.id = p.identity_id
      WHERE p.session_id = ?1 AND p.state = 'active' AND i.kind = 'agent'
      ORDER BY p.added_at_ms ASC
    )sql");
    st.bind(1, session_id);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
  });
}

// A named primary agent must be among the candidates; if it is not, the fork fails even when a
// single other agent is left, so it never changes agents silently. Without a primary, exactly one
// candidate is required: none and two both give the "ambiguous" error.
Result<std::string> fork_primary_agent(const std::optional<std::string>& primary_identity_id,
                                       const std::vector<std::string>& candidates) {
  if (primary_identity_id) {
    if (std::find(candidates.begin(), candidates.end(), *primary_identity_id) == candidates.end()) {
      return Failure{"The source Agent identity is unavailable."};
    }
    return *primary_identity_id;
  }
  if (candidates.size() != 1) return Failure{"The source Agent identity is ambiguous."};
  return candidates.front();
}

// Gives the trimmed desktopEntryId from the message's content. Missing content, content that is no
// object, a value that is no string and a blank string all give nothing.
std::optional<std::string> desktop_entry_alias(const CanonicalSessionMessage& message) {
  if (!message.content || !message.content->is_object()) return std::nullopt;
  auto it = message.content->find("desktopEntryId");
  if (it == message.content->end() || !it->is_string()) return std::nullopt;
  auto t = text::trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Does nothing unless both sides are objects, so a source without metadata is fine. A key the
// source lacks is not created in the target, while one present with null is copied as null.
void copy_agent_metadata(const json* source, json& target) {
  if (!source || !source->is_object() || !target.is_object()) return;
  for (std::string_view key : kAgentKeys) {
    auto it = source->find(key);
    if (it != source->end()) target[std::string(key)] = *it;
  }
}

Result<runtime::desktop::DesktopForkSessionOutcome> fork_canonical_session_into_local_chat(
    std::string_view source_session_id, std::string_view message_id, const std::optional<std::string>& entry_alias,
    std::string_view working_directory) {
  auto db = open_db();
  if (!db.ok()) return Failure{db.error()};
  // Owned copies, because fork_in_store takes strings and both ids are used again for the local
  // session and the outcome.
  const std::string source_id(source_session_id);
  const std::string forked_at(message_id);
  auto fork = detail::in_immediate_transaction(
      db->get(), [&] { return fork_in_store(db->get(), source_id, forked_at, entry_alias); });
  if (!fork.ok()) return Failure{fork.error()};
  // Done with this database before the sessions database is opened; the rest uses the ids held in
  // fork.
  db->drop();

  auto local = detail::guarded([&] {
    auto store = runtime::desktop::open_sessions_db();
    // Both databases use the same session id. A session already there is left as it is, and
    // creation runs only when none is found.
    if (!session::get_session(store, fork->session_id)) {
      session::create_session_with_id_parent_and_message(store, fork->session_id, working_directory,
                                                         std::string_view(source_id), std::string_view(forked_at));
    }
  });
  if (!local.ok()) return Failure{local.error()};

  runtime::desktop::DesktopForkSessionOutcome outcome;
  outcome.fork.session_id = fork->session_id;
  outcome.fork.source_session_id = source_id;
  outcome.fork.fork_entry_id = forked_at;
  outcome.fork.cwd = std::string(working_directory);
  outcome.cwd = std::string(working_directory);
  // Moved last, after the other uses of fork.
  outcome.fork_message_id = std::move(fork->fork_message_id);
  return outcome;
}

}  // namespace tamsu::desktop::canonical_sessions::canonical_fork
