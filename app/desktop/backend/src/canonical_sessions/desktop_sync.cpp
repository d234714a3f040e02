#include "tamsu/desktop/canonical_sessions/desktop_sync.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "canonical_sessions/guard.hpp"
#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/desktop/canonical_sessions/desktop_sync/cloud_reconcile.hpp"
#include "tamsu/desktop/canonical_sessions/desktop_sync/message_identity.hpp"
#include "tamsu/desktop/canonical_sessions/desktop_sync/message_role.hpp"
#include "tamsu/desktop/canonical_sessions/desktop_sync/session_shell.hpp"
#include "tamsu/desktop/canonical_sessions/identity_migration.hpp"
#include "tamsu/desktop/canonical_sessions/message_lookup.hpp"
#include "tamsu/desktop/canonical_sessions/message_reconcile.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/sessions.hpp"
#include "tamsu/desktop/canonical_sessions/presence.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/runtime/desktop/shared_reads.hpp"
#include "tamsu/session/change_mark.hpp"
#include "tamsu/session/rows_by_id.hpp"
#include "tamsu/session/sqlite.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/session/titles.hpp"

namespace tamsu::desktop::canonical_sessions::desktop_sync {

namespace text = core::text;
namespace rd = runtime::desktop;
using detail::unwrap;
using nlohmann::json;
using session::sqlite::Connection;

namespace {

constexpr std::string_view kMentionPunctuation = "!,-.:;?";
constexpr std::string_view kEmDash = "\u2014";

// What one shell write needs besides its metadata.
struct Shell {
  const std::string* id;
  std::string kind;
  const std::string* title;
  bool draft;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  const std::optional<std::string>* forked_from_session_id;
  const std::optional<std::string>* forked_from_message_id;
};

struct Identities {
  std::string human;
  std::string agent;
};

using StoredRows = std::map<std::string, session::SessionRow, std::less<>>;
// The session store's rows of the shells by id.
using RowLookup = std::unordered_map<std::string_view, const session::SessionRow*>;

// The shells a connection's last syncs found already as their inputs would
// write them. A shell's write reads only its own row and participants, the
// identities and messages, none of which another shell writes; so while the
// database is as the last sync left it, a shell with the same inputs would
// again change nothing. Lives on the canonical connection: its own writes
// count in `total_changes`, every other connection's in `data_version`.
// The active session's shell and transcript are remembered the same way, as
// one, but skipped only while nothing at all was written since the sync
// began: the shells written before them hold participants and identities
// they read.
struct ShellMemo : session::sqlite::ConnectionState {
  using Mark = std::optional<session::sqlite::ChangeMark>;
  // What the active shell and transcript read besides the database.
  struct Active {
    std::string shell;  // the shell's fingerprint
    std::vector<rd::DesktopChatMessage> messages;
  };
  // A shell's fingerprint and how many syncs in a row wrote nothing for it.
  // Two: a title stamped with the clock never looks settled by chance.
  struct Settled {
    std::string fingerprint;
    int runs = 0;
  };
  struct SlotHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view slot) const { return std::hash<std::string_view>{}(slot); }
  };
  Mark left;  // as the last complete sync left the database; none: unknown
  // By the shell's place (its id, source and project): looked up by that
  // short key, then the inputs compared, so a sync hashes no whole fingerprint.
  std::unordered_map<std::string, Settled, SlotHash, std::equal_to<>> settled;
  // The last active session that wrote nothing, and how many syncs in a row did so.
  std::optional<Active> active;
  int active_runs = 0;
  // The identities the last complete sync found without writing, for the
  // agent label and workspace they were asked for: the same reads of a
  // database as it left it give the same ids.
  struct Who {
    std::string label;
    std::string workspace_root;
    Identities ids;
  };
  std::optional<Who> who;
};

constexpr int kSettledRuns = 2;
constexpr std::size_t kMaxSettledShells = 20'000;

// The memo of `conn`; null when its slot holds another module's state.
ShellMemo* shell_memo(Connection& conn) {
  if (!conn.state()) conn.set_state(std::make_unique<ShellMemo>());
  return dynamic_cast<ShellMemo*>(conn.state());
}

// What a summary's shell write depends on besides the database, its
// metadata given by the fields it is made of.
struct ShellInputs {
  const Shell& shell;
  const rd::DesktopChatSessionSummary& summary;
  std::string_view source;
  const std::string* project_root;  // null: the key is not written
};

void add_number(std::string& out, std::uint64_t n) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), n).ptr;
  out.append(digits, end);
}

void add_field(std::string& out, std::string_view field) {
  add_number(out, field.size());
  out += ':';
  out += field;
}

void add_optional(std::string& out, const std::optional<std::string>& field) {
  if (field) {
    add_field(out, std::string_view(*field));
  } else {
    out += '-';
  }
}

// The shell's place among the shells of a sync, into `out`.
void shell_slot(std::string& out, const ShellInputs& in) {
  out.clear();
  add_field(out, *in.shell.id);
  add_field(out, in.source);
  add_optional(out, in.shell.project_id);
}

// Into `out`, whose storage one sync reuses for all its shells.
void shell_fingerprint(std::string& out, const Identities& who, const ShellInputs& in, const session::SessionRow* row) {
  out.clear();
  for (std::string_view field :
       {std::string_view(*in.shell.id), std::string_view(in.shell.kind), std::string_view(*in.shell.title), in.source,
        std::string_view(who.human), std::string_view(who.agent), std::string_view(in.summary.subtitle),
        std::string_view(in.summary.updated_at_label)}) {
    add_field(out, field);
  }
  for (const auto* field : {&in.shell.project_id, &in.shell.project_name, in.shell.forked_from_session_id,
                            in.shell.forked_from_message_id}) {
    add_optional(out, *field);
  }
  add_optional(out, in.project_root ? std::optional<std::string>(*in.project_root) : std::nullopt);
  out += in.shell.draft ? 'd' : 'a';
  add_number(out, in.summary.message_count);
  out += ';';
  if (!row) {
    out += '-';
    return;
  }
  add_field(out, session::session_title_source_db_text(row->title_source));
  add_field(out, std::to_string(row->title_revision));
  add_field(out, std::to_string(row->title_policy_version));
  add_optional(out, row->title_generated_from_entry_id);
  add_optional(out, row->title_updated_at);
}

// What the active shell's write depends on besides the database.
std::string active_fingerprint(const Identities& who, const Shell& shell, const json& metadata) {
  std::string out;
  for (std::string_view field :
       {std::string_view(*shell.id), std::string_view(shell.kind), std::string_view(*shell.title),
        std::string_view(who.human), std::string_view(who.agent)}) {
    add_field(out, field);
  }
  for (const auto* field :
       {&shell.project_id, &shell.project_name, shell.forked_from_session_id, shell.forked_from_message_id}) {
    add_optional(out, *field);
  }
  out += shell.draft ? 'd' : 'a';
  add_field(out, metadata.dump());
  return out;
}

json summary_metadata(const rd::DesktopChatSessionSummary& summary, std::string_view source);

// Runs one shell's check and write unless the memo knows it settled.
class ShellWriter {
 public:
  // `rows`: the session store's rows of the shells to run; null when the store is not open.
  ShellWriter(Connection& conn, const RowLookup* rows, const Identities& who)
      : conn_(conn), rows_(rows), who_(who), memo_(shell_memo(conn)) {
    if (!memo_) return;
    start_ = memo_->left;
    current_ = start_ && session::sqlite::change_mark(conn) == start_;
    if (!current_) {
      memo_->settled.clear();
      memo_->active.reset();
    }
    memo_->left = {};  // until this sync ends
  }
  ShellWriter(const ShellWriter&) = delete;
  ShellWriter& operator=(const ShellWriter&) = delete;

  // `write(metadata)` with the metadata of the inputs.
  template <class Write>
  void run(const ShellInputs& in, Write&& write) {
    const session::SessionRow* row = nullptr;
    if (rows_) {
      auto found = rows_->find(*in.shell.id);
      if (found != rows_->end()) row = found->second;
    }
    const auto metadata = [&] {
      json m = summary_metadata(in.summary, in.source);
      if (in.project_root) m["projectRoot"] = *in.project_root;
      return metadata_with_runtime_title(std::move(m), row);
    };
    if (!memo_) {
      write(metadata());
      return;
    }
    shell_slot(slot_, in);
    shell_fingerprint(print_, who_, in, row);
    auto found = memo_->settled.find(std::string_view(slot_));
    const bool same = found != memo_->settled.end() && found->second.fingerprint == print_;
    if (current_ && same && found->second.runs >= kSettledRuns) return;
    const std::int64_t before = sqlite3_total_changes64(conn_.handle());
    write(metadata());
    if (sqlite3_total_changes64(conn_.handle()) != before) {
      if (found != memo_->settled.end()) memo_->settled.erase(found);
      return;
    }
    const int runs = current_ && same ? found->second.runs + 1 : 1;
    if (found == memo_->settled.end()) {
      if (memo_->settled.size() >= kMaxSettledShells) memo_->settled.clear();
      found = memo_->settled.try_emplace(slot_).first;
    }
    found->second.fingerprint.assign(print_);
    found->second.runs = runs;
  }

  // `write()` writes the active session's shell of fingerprint `shell` and
  // mirrors its `messages`, unless they settled and nothing was written since
  // the sync began.
  template <class Write>
  void run_active(std::string shell, const std::vector<rd::DesktopChatMessage>& messages, Write&& write) {
    if (!memo_) {
      write();
      return;
    }
    const bool untouched = current_ && session::sqlite::change_mark(conn_) == start_;
    const auto& last = memo_->active;
    const bool same = last && last->shell == shell && last->messages == messages;
    if (untouched && same && memo_->active_runs >= kSettledRuns) return;
    const std::int64_t before = sqlite3_total_changes64(conn_.handle());
    write();
    if (sqlite3_total_changes64(conn_.handle()) != before) {
      memo_->active.reset();
      return;
    }
    memo_->active_runs = untouched && same ? memo_->active_runs + 1 : 1;
    if (!same) memo_->active = ShellMemo::Active{std::move(shell), messages};
  }

  // The sync ended: the memo holds for the database as it is now.
  void finish() {
    if (memo_) memo_->left = session::sqlite::change_mark(conn_);
  }

 private:
  Connection& conn_;
  const RowLookup* rows_;
  const Identities& who_;
  ShellMemo* memo_;
  ShellMemo::Mark start_;
  bool current_ = false;
  std::string slot_, print_;  // one shell's, their storage kept for the next
};

// A read transaction on the session store for the scope, when it can begin.
class StoreSnapshot {
 public:
  explicit StoreSnapshot(Connection* store) {
    if (!store || store->in_transaction()) return;
    try {
      store->exec("BEGIN;");
      store_ = store;
    } catch (const std::exception&) {
    }
  }
  StoreSnapshot(const StoreSnapshot&) = delete;
  StoreSnapshot& operator=(const StoreSnapshot&) = delete;
  ~StoreSnapshot() {
    if (!store_ || !store_->in_transaction()) return;
    try {
      store_->exec("COMMIT;");
    } catch (const std::exception&) {
      try {
        store_->exec("ROLLBACK;");
      } catch (const std::exception&) {
      }
    }
  }

 private:
  Connection* store_ = nullptr;
};

void write_shell(Connection& conn, const Identities& who, const Shell& shell, json metadata) {
  metadata = unwrap(metadata_with_fork(conn, *shell.id, std::move(metadata), *shell.forked_from_session_id,
                                       *shell.forked_from_message_id));
  OpenCanonicalSessionRequest request;
  request.id = *shell.id;
  request.kind = shell.kind;
  request.title = *shell.title;
  request.status = shell.draft ? "draft" : "active";
  request.created_by_identity_id = who.human;
  request.primary_identity_id = who.agent;
  request.participant_identity_ids = {who.agent};
  request.project_id = shell.project_id;
  request.project_name = shell.project_name;
  request.metadata = std::move(metadata);
  unwrap(persistence::sessions::open_or_create_session_in_db(conn, std::move(request)));
}

bool qualifies(const rd::DesktopChatSessionSummary& summary) {
  return summary.message_count != 0 ||
         (!summary.draft && !is_placeholder_or_default_agent_session_title(summary.title));
}

json summary_metadata(const rd::DesktopChatSessionSummary& summary, std::string_view source) {
  return json{{"source", source},
              {"subtitle", summary.subtitle},
              {"updatedAtLabel", summary.updated_at_label},
              {"messageCount", summary.message_count}};
}

Shell summary_shell(const rd::DesktopChatSessionSummary& summary, std::string kind) {
  return Shell{&summary.id,
               std::move(kind),
               &summary.title,
               summary.draft,
               std::nullopt,
               std::nullopt,
               &summary.forked_from_session_id,
               &summary.forked_from_message_id};
}

bool is_mention_end(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.starts_with(kEmDash)) return true;
  if (kMentionPunctuation.find(rest.front()) != std::string_view::npos) return true;
  std::size_t i = 0;
  return text::is_white_space(text::next_char(rest, i));
}

// One "@Name" taken off the front; none when no name matches.
std::optional<std::string_view> without_one_mention(std::string_view text_in, const std::vector<std::string>& names) {
  const std::string_view after = text_in.substr(1);
  for (const auto& name : names) {
    const std::size_t count = text::char_count(name);
    const std::string_view candidate = text::take_chars(after, count);
    if (text::char_count(candidate) < count) continue;
    if (text::to_lower_full(candidate) != text::to_lower_full(name)) continue;
    const std::string_view rest = after.substr(candidate.size());
    if (!is_mention_end(rest)) continue;
    std::string_view out = text::trim_start(rest);
    if (out.starts_with(kEmDash)) {
      out = text::trim_start(out.substr(kEmDash.size()));
    } else if (!out.empty() && kMentionPunctuation.find(out.front()) != std::string_view::npos) {
      out = text::trim_start(out.substr(1));
    }
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> find_entry_mirror(Connection& conn, std::string_view session_id, std::string_view entry) {
  {
    auto st = conn.cached("SELECT id FROM session_messages WHERE id = ?1 AND session_id = ?2 AND sender_role = 'user'");
    st.bind(1, entry).bind(2, session_id);
    if (st.step()) return st.text(0);
  }
  auto st = conn.cached(
      "SELECT id FROM session_messages WHERE source_transport = 'cloud-self-agent' AND source_event_id = ?1 "
      "AND session_id = ?2 AND sender_role = 'user'");
  st.bind(1, entry).bind(2, session_id);
  if (st.step()) return st.text(0);
  return std::nullopt;
}

std::optional<std::string> find_fork_snapshot(Connection& conn, const AppendCanonicalMessageRequest& r,
                                              std::int64_t at) {
  auto st = conn.cached(R"sql(
    SELECT id FROM session_messages
    WHERE session_id = ?1 AND created_at_ms BETWEEN ?2 - ?3 AND ?2 + ?3 AND source_transport = ?4
      AND sender_identity_id = ?5 AND sender_role = ?6 AND message_kind = ?7 AND content_text = ?8
    ORDER BY ABS(created_at_ms - ?2) ASC, sequence_num DESC
    LIMIT 1
  )sql");
  st.bind(1, r.session_id).bind(2, at).bind(3, kOptimisticWindowMs).bind(4, kForkSnapshotTransport);
  st.bind(5, r.sender_identity_id).bind(6, r.sender_role).bind(7, r.message_kind).bind(8, r.content_text);
  if (st.step()) return st.text(0);
  return std::nullopt;
}

bool is_processing(std::string_view stored) {
  const std::string t = text::ascii_lower(text::trim(stored));
  return t == "processing" || t == "processing." || t == "processing.." || t == "processing..." ||
         t == "processing\u2026";
}

struct Placeholder {
  std::string id;
  std::optional<std::string> content_json;
};

std::optional<Placeholder> find_relay_placeholder(Connection& conn, std::string_view session_id, std::int64_t at) {
  auto st = conn.cached(R"sql(
    SELECT id, content_text, content_json FROM session_messages
    WHERE session_id = ?1 AND created_at_ms BETWEEN ?2 - ?3 AND ?2 + ?3 AND source_transport = ?4
      AND message_kind = 'agent-turn' AND sender_role = 'owned-agent'
    ORDER BY created_at_ms DESC, sequence_num DESC
  )sql");
  st.bind(1, session_id).bind(2, at).bind(3, kRelayWindowMs).bind(4, kBridgeRelayTransport);
  while (st.step()) {
    if (is_processing(st.text_view(1))) return Placeholder{st.text(0), st.optional_text(2)};
  }
  return std::nullopt;
}

std::set<std::string> cloud_answered_requests(Connection& conn, std::string_view session_id) {
  auto st = conn.cached(R"sql(
    SELECT DISTINCT parent_message_id FROM session_messages
    WHERE session_id = ?1 AND message_kind = 'agent-turn' AND sender_role = 'owned-agent'
      AND source_transport = 'cloud-self-agent' AND parent_message_id IS NOT NULL
  )sql");
  st.bind(1, session_id);
  std::set<std::string> out;
  while (st.step()) out.insert(st.text(0));
  return out;
}

std::optional<std::string> mirror_or_throw(Connection& conn, TranscriptMirror& mirror, std::size_t position,
                                           const rd::DesktopChatMessage& message,
                                           const std::optional<std::string>& last_user_message_id) {
  if (message_role::should_skip_status_message(message)) return std::nullopt;
  const std::string role = text::ascii_lower(text::trim(message.role));
  if (mirror.session_id.starts_with("session:bridge:") && role == "user" &&
      text::trim_start(message.text).starts_with("@Tamsu")) {
    return std::nullopt;
  }

  AppendCanonicalMessageRequest request;
  request.session_id = mirror.session_id;
  const bool user = role == "user";
  const bool agent = !user && role != "system";
  if (user) {
    request.sender_identity_id = mirror.human_identity_id;
    request.sender_role = "user";
    request.message_kind = message.thinking_text || !message.tools.empty() ? "agent-turn" : "text";
    request.content_text = message.text;
  } else if (!agent) {
    request.sender_identity_id = mirror.agent_identity_id;
    request.sender_role = "system";
    request.message_kind = text::trim(message.text).starts_with("Switched model to ") ? "agent-model-change" : "system";
    request.content_text = message.text;
  } else {
    request.sender_identity_id = mirror.agent_identity_id;
    request.sender_role = "owned-agent";
    request.message_kind = "agent-turn";
    const std::string_view body = text::trim_start(message.text);
    if (body.starts_with('@')) {
      if (!mirror.mention_names) mirror.mention_names = unwrap(mention_names(conn, mirror.session_id));
      request.content_text = strip_leading_mentions(body, *mirror.mention_names);
    } else {
      request.content_text = std::string(body);
    }
  }

  if (user && message.entry_id && !text::is_blank(*message.entry_id)) {
    const std::string entry(text::trim(*message.entry_id));
    if (auto found = find_entry_mirror(conn, mirror.session_id, entry)) {
      unwrap(user_identity::enrich_runtime_entry_id(conn, *found, entry));
      return found;
    }
  }

  std::optional<std::string> reply_target;
  if (agent && last_user_message_id && !text::is_blank(*last_user_message_id)) {
    reply_target = std::string(text::trim(*last_user_message_id));
  }
  if (agent) {
    if (reply_target && !mirror.cloud_answered_requests) {
      mirror.cloud_answered_requests = cloud_answered_requests(conn, mirror.session_id);
    }
    if (reply_target && mirror.cloud_answered_requests->contains(*reply_target)) {
      if (auto cloud = unwrap(cloud_reconcile::reconcile_cloud_self_agent_message_with_desktop_runtime(
              conn, mirror.session_id, reply_target, request.content_text, message))) {
        return cloud;
      }
    }
    if (reply_target && unwrap(cloud_reconcile::request_uses_cloud_executor(conn, mirror.session_id, *reply_target))) {
      return std::nullopt;
    }
  }

  if (auto snapshot = find_fork_snapshot(conn, request, message.timestamp_ms)) return snapshot;

  const std::string status = agent ? agent_delivery_status(message) : "sent";
  if (agent) {
    if (auto placeholder = find_relay_placeholder(conn, mirror.session_id, message.timestamp_ms)) {
      unwrap(update_message_with_desktop_runtime(conn, placeholder->id, request.content_text, placeholder->content_json,
                                                 status, message));
      return placeholder->id;
    }
    if (unwrap(message_lookup::similar_agent_message_exists(conn, mirror.session_id, request.content_text,
                                                            kBridgeRelayTransport, message.timestamp_ms,
                                                            kRelayWindowMs))) {
      unwrap(enrich_similar_bridge_agent_message_with_desktop_runtime(conn, mirror.session_id, request.content_text,
                                                                      message.timestamp_ms, message));
      return std::nullopt;
    }
  }

  request.content = unwrap(content_with_desktop_runtime(std::nullopt, message, reply_target));
  request.parent_message_id = reply_target;
  request.status = status;
  request.created_at_ms = message.timestamp_ms;
  request.source_transport = std::string(kDesktopChatTransport);
  request.source_event_id = canonical_desktop_message_source_event_id(mirror.session_id, position, message);
  const std::string_view optimistic = user ? kDesktopChatUiTransport : kDesktopChatTransport;
  auto stored = unwrap(message_reconcile::append_or_reconcile_message_from_sync(conn, std::move(request), optimistic,
                                                                                kOptimisticWindowMs));
  return std::move(stored.id);
}

// `listed`: rows the caller read with the state, used in place of reading them here.
void sync_with_store(const rd::DesktopChatState& state, Connection& conn, const Identities& who, Connection* store_conn,
                     const std::vector<session::SessionRow>* listed) {
  // The title keys of all shells are read in one snapshot rather than each
  // statement taking and dropping the store's read lock.
  StoreSnapshot title_reads(store_conn);

  const rd::DesktopChatSessionDetail& detail = state.active_session;
  // The active session's row gives its title keys and whether the store holds
  // it: a runtime loaded for a chat with nothing stored here (the cloud copy
  // of a chat, opened before its first turn) is no desktop session yet, and
  // its shell would take the chat over. Held unless the read says otherwise.
  std::optional<session::SessionRow> active_row;
  bool active_stored = true;
  if (store_conn && !text::is_blank(detail.id)) {
    try {
      active_row = session::get_session(*store_conn, detail.id);
      active_stored = active_row.has_value();
    } catch (const std::exception&) {
      // the title keys are a refinement; the shell goes on without them
    }
  }
  const bool active_mirrored =
      !text::is_blank(detail.id) &&
      (detail.message_count != 0 || !detail.messages.empty() ||
       (!detail.draft && !is_placeholder_or_default_agent_session_title(detail.title) && active_stored));
  // The active session's shell ends with the active metadata; writing its
  // summary's first would rewrite the row twice on every call.
  const auto shelled_as_active = [&](const rd::DesktopChatSessionSummary& s) {
    return active_mirrored && s.id == detail.id;
  };

  // The summaries that get a shell of their own (null group: no project), so
  // the rows their title keys come from are read in one statement.
  std::vector<std::pair<const rd::DesktopChatSessionSummary*, const rd::DesktopChatProjectGroup*>> shelled;
  const auto take = [&](const rd::DesktopChatSessionSummary& s, const rd::DesktopChatProjectGroup* group) {
    if (qualifies(s) && !shelled_as_active(s)) shelled.emplace_back(&s, group);
  };
  for (const auto& summary : state.sessions) take(summary, nullptr);
  for (const auto& group : state.projects) {
    for (const auto& summary : group.sessions) take(summary, &group);
  }
  RowLookup rows;
  StoredRows read;
  if (store_conn) {
    if (listed) {
      rows.reserve(listed->size());
      for (const auto& row : *listed) rows.emplace(row.session_id, &row);
    }
    std::vector<std::string_view> ids;
    for (const auto& entry : shelled) {
      if (!rows.contains(entry.first->id)) ids.push_back(entry.first->id);
    }
    if (!ids.empty()) {
      try {
        read = session::get_sessions(*store_conn, ids);
      } catch (const std::exception&) {
        // the title keys are a refinement; the shells go on without them
      }
      for (const auto& [id, row] : read) rows.emplace(id, &row);
    }
  }

  ShellWriter shells(conn, store_conn ? &rows : nullptr, who);
  for (const auto& [summary, group] : shelled) {
    if (!group) {
      const Shell shell = summary_shell(*summary, "self-agent");
      shells.run({shell, *summary, "desktop-chat-summary", nullptr}, [&](json metadata) {
        if (unwrap(should_update_desktop_session_shell(conn, summary->id))) {
          write_shell(conn, who, shell, std::move(metadata));
        }
      });
      continue;
    }
    Shell shell = summary_shell(*summary, "project");
    shell.project_id = group->id;
    shell.project_name = group->name;
    shells.run({shell, *summary, "desktop-project-summary", &group->root},
               [&](json metadata) { write_shell(conn, who, shell, std::move(metadata)); });
  }

  if (!active_mirrored) {
    shells.finish();
    return;
  }
  const rd::DesktopChatProjectGroup* group = nullptr;
  for (const auto& g : state.projects) {
    if (std::any_of(g.sessions.begin(), g.sessions.end(), [&](const auto& s) { return s.id == detail.id; })) {
      group = &g;
      break;
    }
  }
  const Shell shell{&detail.id,
                    group ? "project" : "self-agent",
                    &detail.title,
                    detail.draft,
                    group ? std::optional(group->id) : std::nullopt,
                    group ? std::optional(group->name) : std::nullopt,
                    &detail.forked_from_session_id,
                    &detail.forked_from_message_id};
  json metadata = {{"source", "desktop-chat-detail"},
                   {"provider", detail.provider},
                   {"providerLabel", detail.provider_label},
                   {"model", detail.model},
                   {"modelLabel", detail.model_label},
                   {"thinking", detail.thinking},
                   {"thinkingLabel", detail.thinking_label},
                   {"projectRoot", group ? json(group->root) : json(nullptr)},
                   {"workspaceRoot", detail.project ? json(detail.project->root) : json(nullptr)}};
  metadata = metadata_with_runtime_title(std::move(metadata), active_row ? &*active_row : nullptr);
  shells.run_active(active_fingerprint(who, shell, metadata), detail.messages, [&] {
    if (unwrap(should_update_desktop_session_shell(conn, detail.id))) write_shell(conn, who, shell, metadata);
    TranscriptMirror mirror;
    mirror.session_id = detail.id;
    mirror.human_identity_id = who.human;
    mirror.agent_identity_id = unwrap(desktop_session_agent_identity(conn, detail.id, who.agent));
    std::optional<std::string> last_user;
    for (std::size_t position = 0; position < detail.messages.size(); ++position) {
      const auto& message = detail.messages[position];
      auto mirrored = mirror_or_throw(conn, mirror, position, message, last_user);
      if (mirrored && text::ascii_iequals(text::trim(message.role), "user")) last_user = std::move(mirrored);
    }
  });
  shells.finish();
}

// The local profile's human and the agent of `agent`, as the memo of `conn`
// knows them while the database is as the last complete sync left it.
Identities identities(Connection& conn, const rd::DesktopChatAgentProfile& agent) {
  ShellMemo* memo = shell_memo(conn);
  const bool current = memo && memo->left && session::sqlite::change_mark(conn) == memo->left;
  if (current && memo->who && memo->who->label == agent.label && memo->who->workspace_root == agent.workspace_root) {
    return memo->who->ids;
  }
  if (memo) memo->who.reset();
  const std::int64_t before = sqlite3_total_changes64(conn.handle());
  Identities who;
  who.human = unwrap(identity_migration::local_profile_human_identity_id(conn, "You"));
  who.agent = unwrap(identity_migration::local_agent_identity_id(conn, who.human, agent.label, agent.workspace_root));
  if (memo && sqlite3_total_changes64(conn.handle()) == before) {
    memo->who = ShellMemo::Who{agent.label, agent.workspace_root, who};
  }
  return who;
}

void sync_or_throw(const rd::DesktopChatState& state, const SyncReads& reads) {
  auto db = open_db();
  if (!db.ok()) throw detail::Sentence(db.error());
  Connection& conn = db->get();
  if (reads.skip_group_chat) {
    auto group = presence::canonical_session_is_group_chat(conn, state.active_session_id);
    if (group.ok() && *group) return;
  }
  const Identities who = identities(conn, state.local_agent);
  bool opened = false;
  try {
    const auto sync = [&](Connection& store) {
      opened = true;
      sync_with_store(state, conn, who, &store, reads.rows);
    };
    if (reads.global) {
      rd::use_sessions_db(*reads.global, sync);
    } else {
      rd::use_sessions_db(sync);
    }
  } catch (...) {
    if (opened) throw;
  }
  // Without the session store the shells carry no title keys.
  if (!opened) sync_with_store(state, conn, who, nullptr, nullptr);
}

}  // namespace

Result<std::vector<std::string>> mention_names(Connection& conn, std::string_view session_id) {
  if (text::is_blank(session_id)) return std::vector<std::string>{};
  return detail::guarded([&] {
    auto st = conn.cached(R"sql(
      SELECT i.display_name, o.display_name FROM session_participants p
      JOIN identities i ON i.id = p.identity_id
      LEFT JOIN identities o ON o.id = i.owner_identity_id
      WHERE p.session_id = ?1 AND p.state = 'active'
    )sql");
    st.bind(1, session_id);
    std::vector<std::string> names;
    const auto add = [&](std::string_view name) {
      auto t = text::trim(name);
      if (!t.empty() && std::find(names.begin(), names.end(), t) == names.end()) names.emplace_back(t);
    };
    std::vector<std::string> owners;
    while (st.step()) {
      if (st.is_null(0) || text::is_blank(st.text_view(0))) continue;
      add(st.text_view(0));
      if (!st.is_null(1)) owners.push_back(st.text(1));
    }
    for (const auto& owner : owners) add(owner);
    std::stable_sort(names.begin(), names.end(),
                     [](const auto& a, const auto& b) { return text::char_count(a) > text::char_count(b); });
    names.erase(
        std::unique(names.begin(), names.end(), [](const auto& a, const auto& b) { return text::ascii_iequals(a, b); }),
        names.end());
    return names;
  });
}

std::string strip_leading_mentions(std::string_view input, const std::vector<std::string>& names) {
  std::string_view current = input;
  while (current.starts_with('@')) {
    auto next = without_one_mention(current, names);
    if (!next || next->empty() || *next == current) break;
    current = *next;
  }
  return std::string(current);
}

Result<std::optional<std::string>> sync_desktop_chat_message(Connection& conn, TranscriptMirror& mirror,
                                                             std::size_t position,
                                                             const rd::DesktopChatMessage& message,
                                                             const std::optional<std::string>& last_user_message_id) {
  return detail::guarded([&] { return mirror_or_throw(conn, mirror, position, message, last_user_message_id); });
}

Result<void> sync_desktop_chat_state(const rd::DesktopChatState& state) {
  return detail::guarded([&] { sync_or_throw(state, SyncReads{}); });
}

Result<void> sync_desktop_chat_state(const rd::DesktopChatState& state, const SyncReads& reads) {
  return detail::guarded([&] { sync_or_throw(state, reads); });
}

}  // namespace tamsu::desktop::canonical_sessions::desktop_sync
