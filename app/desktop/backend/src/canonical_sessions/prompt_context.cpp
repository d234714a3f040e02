/*
 * Builds the block of text that tells a local agent about the session it is working in. It loads
 * the session and its active participants, decides whether the session is shared enough to need an
 * identity section, and then adds open tasks, a hint on reading more, and recent messages.
 * Participant rows are loaded once and reused to find the agent's own role and the requester's,
 * with the identities table as fallback. The parts gather as lines in a fixed order and are joined
 * at the end.
 */
#include "tamsu/desktop/canonical_sessions/prompt_context.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "canonical_sessions/guard.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/identities.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/sessions.hpp"
#include "tamsu/desktop/canonical_sessions/prompt_context/history.hpp"
#include "tamsu/desktop/canonical_sessions/schema.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::prompt_context {

namespace text = core::text;
using detail::unwrap;
using identity_context::IdentityContextParticipant;
using identity_context::IdentityContextPermissions;
using identity_context::IdentityContextRequest;
using identity_context::IdentityContextRole;
using nlohmann::json;
using runtime::desktop::DesktopVisibleTaskRecord;
using session::sqlite::Connection;

namespace {

bool blank(const std::optional<std::string>& s) { return !s || text::is_blank(*s); }

bool kind_is_agent(std::string_view kind) { return text::ascii_iequals(kind, "agent"); }

// An agent that is nobody's, or the local person's.
bool acceptable_self(const IdentityContextRole& role, const CanonicalLocalProfile& profile) {
  // The kind is checked first, so a human identity is refused even if it is the local person. When
  // the profile has no human identity, an agent with an owner is refused too.
  if (!kind_is_agent(role.kind)) return false;
  if (!role.owner_identity_id) return true;
  return profile.human_identity_id && *role.owner_identity_id == *profile.human_identity_id;
}

// Takes the first key that holds text which is not blank, in the order listed. Metadata with a
// blank "runtime" and "runtimeLabel" set to "x" gives "x".
std::optional<std::string> runtime_of(const std::optional<std::string>& metadata) {
  if (blank(metadata)) return std::nullopt;
  // With exceptions turned off, nlohmann::json returns a discarded value for malformed text, so
  // bad metadata just means no runtime and the prompt is still built.
  const json value = json::parse(*metadata, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  for (const char* key : {"runtime", "runtimeLabel", "delegateAgentName"}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) continue;
    auto t = text::trim(it->get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

}  // namespace

// Sorts an identity's source into local or non-local, ignoring case and outer spaces: " Bridge "
// gives "non-local". An unknown source gives nothing and is not taken to be local.
std::optional<std::string> locality_from_source(std::string_view source) {
  const auto s = text::trim(source);
  if (text::ascii_iequals(s, "collaboration") || text::ascii_iequals(s, "bridge") || text::ascii_iequals(s, "cloud")) {
    return "non-local";
  }
  if (text::ascii_iequals(s, "local")) return "local";
  return std::nullopt;
}

// An unrecognised or empty source has no locality and so does not count as remote.
bool PromptParticipantRow::is_remote_source() const { return locality_from_source(source) == "non-local"; }

IdentityContextRole PromptParticipantRow::to_identity_context_role() const {
  return IdentityContextRole{identity_id,       display_name,       kind,
                             owner_identity_id, owner_display_name, locality_from_source(source)};
}

// Turns a database row into the form the prompt renderer takes, leaving out what would add nothing
// for the reader of the prompt.
IdentityContextParticipant PromptParticipantRow::to_identity_context_participant() const {
  IdentityContextParticipant p;
  p.identity_id = identity_id;
  p.display_name = display_name;
  p.kind = kind;
  const auto r = text::trim(role);
  // The three everyday roles and an empty one are left out, so only a distinguishing role such as
  // "admin" is passed on. The comparison is case-sensitive.
  if (!(r.empty() || r == "self" || r == "person" || r == "delegate")) p.role = std::string(r);
  p.owner_identity_id = owner_identity_id;
  p.owner_display_name = owner_display_name;
  // The bridge, human and agent ids are filled in for remote identities only; for others these
  // fields stay unset.
  if (is_remote_source()) {
    p.source_identity_id = bridge_node_id;
    p.human_id = human_id;
    p.agent_id = agent_id;
  }
  p.runtime = runtime_of(metadata);
  p.locality = locality_from_source(source);
  return p;
}

// Lists active participants with their owners, earliest added first and by name when the times are
// equal. That order matters later, because local_self_role takes the first row that fits.
Result<std::vector<PromptParticipantRow>> active_participant_rows(Connection& conn, std::string_view session_id) {
  return detail::guarded([&] {
    // The owner comes through a LEFT JOIN, so an identity without an owner is still listed,
    // whereas a participant with no identity row drops out.
    auto st = conn.cached(R"sql(
      SELECT i.id, i.display_name, i.kind, p.role, o.id, o.display_name, i.bridge_node_id, i.human_id, i.agent_id,
             i.source, i.metadata_json
      FROM session_participants p
      JOIN identities i ON i.id = p.identity_id
      LEFT JOIN identities o ON o.id = i.owner_identity_id
      WHERE p.session_id = ?1 AND p.state = 'active'
      ORDER BY p.added_at_ms ASC, i.display_name ASC
    )sql");
    st.bind(1, session_id);
    std::vector<PromptParticipantRow> rows;
    while (st.step()) {
      // The fields are filled by position, so the SELECT list and the struct must keep the same
      // order. Those read with text are the ones every row is expected to have.
      rows.push_back(PromptParticipantRow{st.text(0), st.text(1), st.text(2), st.text(3), st.optional_text(4),
                                          st.optional_text(5), st.optional_text(6), st.optional_text(7),
                                          st.optional_text(8), st.text(9), st.optional_text(10)});
    }
    return rows;
  });
}

// Looks in the loaded rows first and goes to the identities table only for someone who is not an
// active participant. A blank or unknown id gives an empty role and no error.
Result<std::optional<IdentityContextRole>> identity_role_for_id(Connection& conn,
                                                                const std::vector<PromptParticipantRow>& rows,
                                                                const std::optional<std::string>& identity_id) {
  if (blank(identity_id)) return std::optional<IdentityContextRole>{};
  const std::string id(text::trim(*identity_id));
  for (const auto& row : rows) {
    if (row.identity_id == id) return std::optional<IdentityContextRole>(row.to_identity_context_role());
  }
  return detail::guarded([&]() -> std::optional<IdentityContextRole> {
    auto identity = unwrap(persistence::identities::select_identity(conn, id));
    if (!identity) return std::nullopt;
    std::optional<std::string> owner_name;
    if (identity->owner_identity_id) {
      // If the owner's identity cannot be found, the role keeps the owner's id and just lacks a
      // name.
      if (auto owner = unwrap(persistence::identities::select_identity(conn, *identity->owner_identity_id))) {
        owner_name = owner->display_name;
      }
    }
    return IdentityContextRole{identity->id,          identity->display_name,
                               identity->kind,        identity->owner_identity_id,
                               std::move(owner_name), locality_from_source(identity->source)};
  });
}

// Decides which agent the prompt speaks to, from the most specific choice to the most general: the
// session's primary identity, the profile's active agent, a fitting local participant, and last a
// fixed built-in role. Apart from database errors, it always yields a role.
Result<IdentityContextRole> local_self_role(Connection& conn, const std::vector<PromptParticipantRow>& rows,
                                            const std::optional<std::string>& primary_identity_id) {
  return detail::guarded([&] {
    const CanonicalLocalProfile profile = unwrap(ensure_local_profile(conn));
    // Pointers let the loop try both optional ids without copying them. The primary identity is
    // passed over when it is a human or another person's agent.
    for (const auto* candidate_id : {&primary_identity_id, &profile.active_agent_identity_id}) {
      auto candidate = unwrap(identity_role_for_id(conn, rows, *candidate_id));
      if (candidate && acceptable_self(*candidate, profile)) return std::move(*candidate);
    }
    for (const auto& row : rows) {
      if (!kind_is_agent(row.kind)) continue;
      const auto source = text::trim(row.source);
      // This scan wants a local agent, so any source other than local or empty is skipped. The two
      // candidates above are not tested for their source.
      if (!(source.empty() || text::ascii_iequals(source, "local"))) continue;
      const bool self = text::ascii_iequals(text::trim(row.role), "self");
      const bool owned = profile.human_identity_id && row.owner_identity_id == profile.human_identity_id;
      const bool active = profile.active_agent_identity_id && row.identity_id == *profile.active_agent_identity_id;
      // One of the three is enough: the row's role is 'self', the local person owns it, or it is
      // the profile's active agent.
      if (self || owned || active) return row.to_identity_context_role();
    }
    // Used when nothing else fits. The role is marked local and belongs to the local person, so
    // the identity section still has someone to speak as.
    return IdentityContextRole{"agent:tamsu",        "Tamsu", "agent", profile.human_identity_id,
                               profile.display_name, "local"};
  });
}

// The requester is the human of the local profile. The role is empty when the profile names no
// human or that identity is not stored.
Result<std::optional<IdentityContextRole>> requester_role(Connection& conn,
                                                          const std::vector<PromptParticipantRow>& rows) {
  auto profile = ensure_local_profile(conn);
  if (!profile.ok()) return Failure{profile.error()};
  return identity_role_for_id(conn, rows, profile->human_identity_id);
}

// Only the identity to reply as varies; the other two permissions are the same for every session.
IdentityContextPermissions identity_permissions(std::string reply_as_identity_id) {
  return IdentityContextPermissions{std::move(reply_as_identity_id), "recent-window", false};
}

// Adds the tasks that are not closed, up to kListedTaskLimit, and adds nothing at all, not even a
// heading, when there are none.
void push_current_session_tasks(std::vector<std::string>& lines, const std::vector<DesktopVisibleTaskRecord>& tasks) {
  std::vector<const DesktopVisibleTaskRecord*> open;
  for (const auto& t : tasks) {
    // Closed tasks are dropped before the limit is applied, so they do not take places from open
    // ones.
    if (!text::ascii_iequals(t.status, "closed")) open.push_back(&t);
  }
  if (open.empty()) return;
  // The empty entry becomes a blank line before the heading once the lines are joined.
  lines.emplace_back();
  lines.emplace_back("Current session tasks (use these exact IDs with task_operator):");
  for (std::size_t i = 0; i < open.size() && i < kListedTaskLimit; ++i) {
    const auto& t = *open[i];
    std::string parent;
    // The parent is named only when it is set and not blank, so a top-level task's line ends at
    // its status.
    if (t.parent_task_id && !text::is_blank(*t.parent_task_id)) {
      parent = fmt::format("; parent `{}`", text::trim(*t.parent_task_id));
    }
    lines.push_back(fmt::format("- ID `{}` — {} — status {}{}", t.task_id, t.title, t.status, parent));
  }
}

void push_recent_session_messages(std::vector<std::string>& lines, const std::vector<std::string>& message_lines) {
  if (message_lines.empty()) return;
  lines.emplace_back();
  lines.emplace_back("Recent session messages:");
  lines.insert(lines.end(), message_lines.begin(), message_lines.end());
}

// A blank session id gives no context at all, while an id that is not stored gives just the
// general instruction. Callers should therefore tell an empty result apart from a short one.
Result<std::optional<std::string>> local_agent_session_prompt_context(const std::optional<std::string>& session_id) {
  if (blank(session_id)) return std::optional<std::string>{};
  const std::string id(text::trim(*session_id));
  auto db = open_db();
  if (!db.ok()) return Failure{db.error()};
  Connection& conn = db->get();
  return detail::guarded([&]() -> std::optional<std::string> {
    const auto session = unwrap(persistence::sessions::select_session(conn, id));
    if (!session) return std::string(kLocalAgentInstruction);
    const auto rows = unwrap(active_participant_rows(conn, id));
    std::vector<std::string> lines{std::string(kLocalAgentInstruction)};

    bool remote = false;
    // One remote participant is enough to make the whole session count as remote.
    for (const auto& row : rows) remote = remote || row.is_remote_source();
    const bool shared_kind =
        text::ascii_iequals(session->kind, "project") || text::ascii_iequals(session->kind, "group");
    // A local session with one person and one agent and no project skips this section, since
    // nobody could be confused there. A third participant, a remote one, a project or a shared
    // kind each brings it in.
    if (rows.size() > 2 || remote || shared_kind || !blank(session->project_id) || !blank(session->project_name)) {
      IdentityContextRequest request;
      request.self = unwrap(local_self_role(conn, rows, session->primary_identity_id));
      request.requester = unwrap(requester_role(conn, rows));
      lines.emplace_back();
      // Needs the self role chosen above, since the agent must reply under that same identity.
      request.permissions = identity_permissions(request.self.identity_id);
      for (const auto& row : rows) {
        // Only the agent itself and the requester are described in full. The others are left to
        // the member directory named further down, so the prompt does not grow with the number of
        // participants. An agent outside the active rows gets no entry here, though it is still
        // named as self.
        if (row.identity_id == request.self.identity_id ||
            (request.requester && row.identity_id == request.requester->identity_id)) {
          request.participants.push_back(row.to_identity_context_participant());
        }
      }
      request.session_id = session->id;
      request.session_kind = session->kind;
      request.project_name = session->project_name;
      lines.push_back(identity_context::render_multi_participant_identity_context(request));
    }
    // Group sessions get no task list, and their task records are not even loaded.
    if (session->kind != "group") {
      push_current_session_tasks(lines, unwrap(local_agent_session_task_records(id)));
    }
    lines.push_back(fmt::format(
        "Older messages and other participants are available on demand: read_session sessionId={}, mode=index for "
        "message IDs, mode=messages for selected messageIds, mode=participants for the member directory. Use "
        "search_sessions for relevant history.",
        id));
    push_recent_session_messages(lines, unwrap(history::recent_session_message_lines(conn, id, kRecentMessageLimit)));
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Line breaks go between the parts only, so the text does not end with one.
      if (i) out += '\n';
      out += lines[i];
    }
    return out;
  });
}

}  // namespace tamsu::desktop::canonical_sessions::prompt_context
