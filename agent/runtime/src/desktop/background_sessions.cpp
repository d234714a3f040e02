/*
 * Keeps the records of subsessions, sessions that run under a parent session, in the session
 * store. The session scope drives their life: creation sets the starting scope, activation moves
 * it to the runtime scope, and listing and snapshots accept only the latter. A subsession's
 * runtime profile is saved once as a custom entry, then read back to fill bootstrap options and to
 * cut down the tool context. Some functions work on a connection they are given, others open one
 * for the call.
 */
#include "tamsu/runtime/desktop/background_sessions.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/desktop/error.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/runtime/desktop/shared_reads.hpp"
#include "tamsu/runtime/desktop/transcript.hpp"
#include "tamsu/runtime/task_operator/inspection.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::runtime::desktop {

namespace text = core::text;
using nlohmann::json;
using session_bootstrap::SessionRuntimeSetup;

namespace {

// The scope from creation until activate_background_runtime_session replaces it with kRuntime.
constexpr std::string_view kStarting = "runtime-starting";
constexpr std::string_view kRuntime = "runtime";
constexpr std::size_t kTitleChars = 80;

// An unset value is written as null, so its key is still present in the output.
json optional_value(const auto& value) { return value ? json(*value) : json(nullptr); }

std::optional<std::string> read_text(const json& v, std::string_view key) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw DesktopRuntimeError(fmt::format("invalid type for `{}`, expected a string", key));
  return v.get<std::string>();
}

// Null and an empty list mean different things: for tool names, null leaves the tool context alone
// in apply_runtime_profile, while an empty list takes away each runtime it checks.
std::optional<std::vector<std::string>> read_list(const json& v, std::string_view key) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) throw DesktopRuntimeError(fmt::format("invalid type for `{}`, expected a list", key));
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) throw DesktopRuntimeError(fmt::format("invalid type in `{}`, expected a string", key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool is_subsession_scope(std::string_view scope) { return scope == kStarting || scope == kRuntime; }

// These names must stay in step with the ones saved_runtime_profile_from_store accepts, since it
// throws on others.
std::string_view policy_text(tools::ToolExecutionPolicy policy) {
  switch (policy) {
    case tools::ToolExecutionPolicy::Safety: return "safety";
    case tools::ToolExecutionPolicy::Yolo: return "yolo";
    case tools::ToolExecutionPolicy::Shared: return "shared";
  }
  return "safety";
}

}  // namespace

// The execution policy is not part of this object; save_runtime_profile writes it beside the
// profile under its own key.
nlohmann::ordered_json profile_to_json(const DesktopRuntimeProfile& p) {
  nlohmann::ordered_json out;
  out["provider"] = optional_value(p.provider);
  out["model"] = optional_value(p.model);
  out["thinking"] = optional_value(p.thinking);
  out["system_prompt"] = optional_value(p.system_prompt);
  out["tool_names"] = optional_value(p.tool_names);
  out["skill_names"] = optional_value(p.skill_names);
  out["skill_paths"] = p.skill_paths;
  return out;
}

DesktopRuntimeProfile profile_from_json(const json& value) {
  // The order matters: it is the position of each value in the array form and the index used by
  // the reads below. A new key also means changing the count of 7 in the checks and loops.
  static constexpr const char* kKeys[] = {"provider",   "model",       "thinking",   "system_prompt",
                                          "tool_names", "skill_names", "skill_paths"};
  std::vector<json> fields(7, json(nullptr));
  if (value.is_object()) {
    // The one key an object must have. The others may be missing and then read as null, and
    // unknown keys are ignored.
    if (!value.contains("skill_paths")) throw DesktopRuntimeError("missing field `skill_paths`");
    for (std::size_t i = 0; i < 7; ++i) {
      if (auto it = value.find(kKeys[i]); it != value.end()) fields[i] = *it;
    }
  } else if (value.is_array()) {
    // An array has no keys to tell its values apart, so its length must match exactly.
    if (value.size() != 7) {
      throw DesktopRuntimeError(fmt::format("invalid length {}, expected 7 values", value.size()));
    }
    for (std::size_t i = 0; i < 7; ++i) fields[i] = value[i];
  } else {
    throw DesktopRuntimeError("invalid type for a runtime profile, expected an object");
  }
  DesktopRuntimeProfile out;
  out.provider = read_text(fields[0], kKeys[0]);
  out.model = read_text(fields[1], kKeys[1]);
  out.thinking = read_text(fields[2], kKeys[2]);
  out.system_prompt = read_text(fields[3], kKeys[3]);
  out.tool_names = read_list(fields[4], kKeys[4]);
  out.skill_names = read_list(fields[5], kKeys[5]);
  // read_list turns null into no list, which the dereference below could not take.
  if (fields[6].is_null()) throw DesktopRuntimeError("invalid type for `skill_paths`, expected a list");
  out.skill_paths = *read_list(fields[6], kKeys[6]);
  return out;
}

std::optional<DesktopRuntimeProfile> saved_runtime_profile_from_store(session::sqlite::Connection& conn,
                                                                      std::string_view session_id) {
  // If there are several profile entries, the one with the highest seq is read.
  auto stmt = conn.cached(
      "SELECT json_extract(payload, '$.data') FROM entries WHERE session_id = ?1 AND type = 'custom' "
      "AND json_extract(payload, '$.custom_type') = ?2 ORDER BY seq DESC LIMIT 1");
  stmt.bind(1, session_id).bind(2, kSubsessionRuntimeProfileType);
  // No entry and an entry without data both count as no saved profile.
  if (!stmt.step() || stmt.is_null(0)) return std::nullopt;
  const json data = json::parse(stmt.text_view(0));
  // An entry with data but no profile is not treated as absent: the null passed on makes
  // profile_from_json throw.
  const json profile_value = data.is_object() && data.contains("profile") ? data["profile"] : json(nullptr);
  DesktopRuntimeProfile profile = profile_from_json(profile_value);
  if (data.is_object()) {
    // A missing policy, or one that is not a string, leaves the field unset for the caller to
    // fill; an unknown name throws, so it cannot quietly become another policy.
    if (auto it = data.find("executionPolicy"); it != data.end() && it->is_string()) {
      const auto name = it->get<std::string>();
      if (name == "safety") {
        profile.execution_policy = tools::ToolExecutionPolicy::Safety;
      } else if (name == "yolo") {
        profile.execution_policy = tools::ToolExecutionPolicy::Yolo;
      } else if (name == "shared") {
        // A shared subsession stays shared when it is resumed.
        profile.execution_policy = tools::ToolExecutionPolicy::Shared;
      } else {
        throw DesktopRuntimeError("Invalid saved execution policy");
      }
    }
  }
  return profile;
}

std::optional<DesktopRuntimeProfile> saved_runtime_profile(std::string_view session_id) {
  auto conn = open_sessions_db();
  return saved_runtime_profile_from_store(conn, session_id);
}

void save_runtime_profile(SessionRuntimeSetup& setup, const DesktopRuntimeProfile& profile) {
  const auto row = session::get_session(setup.conn, setup.session_id);
  // Sessions outside the two subsession scopes are left untouched, without an error.
  if (!row || !is_subsession_scope(row->session_scope)) return;
  // The first saved profile stays: calling this again, for example on resume, adds no second
  // entry.
  if (saved_runtime_profile_from_store(setup.conn, setup.session_id)) return;
  // The setup's own policy fills in when the profile has none, so the saved entry names a policy
  // either way.
  const auto policy = profile.execution_policy.value_or(setup.tool_context.execution_policy);
  json data = json::object();
  // Going through text converts the ordered object to the plain json type used for entry data.
  data["profile"] = json::parse(profile_to_json(profile).dump());
  data["executionPolicy"] = policy_text(policy);
  // The parent id is known only inside the callback, so the entry is built there and not
  // beforehand.
  session::append_entry_at_leaf(setup.conn, setup.session_id, [&](std::optional<session::EntryId> parent) {
    session::SessionEntry::Custom entry;
    entry.base = {session::EntryId::generate(), std::move(parent), core::time::Instant::now()};
    entry.custom_type = std::string(kSubsessionRuntimeProfileType);
    entry.data = data;
    return session::SessionEntry(std::move(entry));
  });
}

// Only takes away: a runtime the setup lacks is not created because its tool is named.
void apply_runtime_profile(SessionRuntimeSetup& setup, const DesktopRuntimeProfile& profile) {
  auto& context = setup.tool_context;
  if (profile.execution_policy) context.execution_policy = *profile.execution_policy;
  // Without a list of tools there is no restriction, so every runtime stays; the policy above has
  // been applied already.
  if (!profile.tool_names) return;
  const std::set<std::string, std::less<>> names(profile.tool_names->begin(), profile.tool_names->end());
  auto has = [&](std::string_view name) { return names.contains(name); };
  // One runtime serves both web tools, so it goes only when neither is named; session observation
  // below works the same way. A list holding just "read_session" keeps session observation and
  // drops the other four.
  if (!has("web_search") && !has("web_fetch")) context.web_search_runtime.reset();
  if (!has("reach_out")) context.reach_out_runtime = {};
  if (!has("search_sessions") && !has("read_session")) context.session_observation_runtime.reset();
  if (!has("task_operator")) context.task_operator_runtime = {};
  if (!has("schedule_task")) context.scheduled_tasks_runtime = {};
}

// The execution policy has no place in these options; it takes effect through
// apply_runtime_profile once a setup exists.
session_bootstrap::SessionBootstrapOptions profile_bootstrap_options(const DesktopRuntimeProfile& profile,
                                                                     std::optional<std::string> session_id) {
  session_bootstrap::SessionBootstrapOptions options;
  options.provider = profile.provider;
  options.model = profile.model;
  options.thinking = profile.thinking;
  options.system_prompt = profile.system_prompt;
  // An empty list is still an explicit choice; only a missing one leaves the default preference.
  if (profile.tool_names) options.tool_preference.value = ToolSelectionPreference::Explicit{*profile.tool_names};
  options.skill_allowlist = profile.skill_names;
  options.skill_paths.assign(profile.skill_paths.begin(), profile.skill_paths.end());
  options.system_prompt_label = "desktop-profile";
  options.session = std::move(session_id);
  options.isolated = true;
  return options;
}

std::string create_background_session(const std::string& cwd, std::string_view parent_session_id,
                                      std::optional<std::string> parent_message_id, std::string_view title) {
  const auto parent = text::trim(parent_session_id);
  if (parent.empty()) throw DesktopRuntimeError("Background session parent cannot be empty");
  // Trimming comes before cutting, so leading spaces do not use up any of the 80 characters.
  const std::string name = truncate_chars(text::trim(title), kTitleChars);
  if (name.empty()) throw DesktopRuntimeError("Background session title cannot be empty");
  auto conn = open_sessions_db();
  std::optional<std::string_view> message;
  // A view into the parameter, which stays alive until the function returns.
  if (parent_message_id) message = *parent_message_id;
  const std::string id = session::create_session_with_parent_and_message(conn, cwd, parent, message);
  // Until activation this scope keeps the new session out of background_runtime_session_ids and
  // makes background_runtime_snapshot refuse it.
  session::update_session_scope(conn, id, kStarting, cwd, std::nullopt);
  session::set_session_name(conn, id, name);
  return id;
}

void activate_background_runtime_session(std::string_view session_id) {
  auto conn = open_sessions_db();
  const auto row = session::get_session(conn, session_id);
  if (!row) throw DesktopRuntimeError("Subsession not found");
  // Activation works once, and only from the starting scope; a session with any other scope is
  // refused too.
  if (row->session_scope != kStarting) throw DesktopRuntimeError("Subsession is already initialized");
  std::optional<std::string_view> root;
  // The update takes folder and project root along with the scope, so the present values are
  // passed back to change the scope alone.
  if (row->project_root) root = *row->project_root;
  session::update_session_scope(conn, session_id, kRuntime, row->cwd, root);
}

// Also true for a subsession that has not been activated yet, unlike the listing and the snapshot.
// An unknown id gives false.
bool is_background_runtime_session(session::sqlite::Connection& conn, std::string_view session_id) {
  const auto row = session::get_session(conn, session_id);
  return row && is_subsession_scope(row->session_scope);
}

bool is_background_runtime_session(std::string_view session_id) {
  auto conn = open_sessions_db();
  return is_background_runtime_session(conn, session_id);
}

std::vector<std::string> background_runtime_session_ids() {
  // The window asks every second: the settings are read again only once
  // changed, and the store's connection is kept between calls.
  std::vector<std::string> out;
  use_sessions_db(read_global_settings_and_auth().global, [&](session::sqlite::Connection& conn) {
    for (const auto& row : session::list_all_sessions(conn)) {
      if (row.session_scope == kRuntime) out.push_back(row.session_id);
    }
  });
  return out;
}

bool session_exists(std::string_view session_id) {
  auto conn = open_sessions_db();
  return session::get_session(conn, session_id).has_value();
}

BackgroundSessionSnapshot background_runtime_snapshot(std::string_view session_id) {
  auto conn = open_sessions_db();
  const auto row = session::get_session(conn, session_id);
  if (!row) throw DesktopRuntimeError("Subsession not found");
  if (row->session_scope != kRuntime) throw DesktopRuntimeError("Session is not a model-created subsession");
  const auto transcript = load_session_messages(conn, session_id);
  auto inspection = task_operator::inspect_persisted_background_session(conn, session_id);
  // Only the presence is reported, but the profile is parsed in full, so a malformed one fails the
  // snapshot.
  const bool has_profile = saved_runtime_profile_from_store(conn, session_id).has_value();
  if (!row->parent_session_id) throw DesktopRuntimeError("Subsession parent is missing");

  BackgroundSessionSnapshot out;
  out.session_id = row->session_id;
  out.parent_session_id = *row->parent_session_id;
  out.parent_request_id = row->parent_session_message_id;
  out.title = row->name.value_or("Agent task");
  for (std::size_t i = 0; i < transcript.size(); ++i) {
    const auto& m = transcript[i];
    // Keeps what was said by either side and drops other roles and blank messages.
    if ((m.role != "user" && m.role != "assistant") || text::trim(m.text).empty()) continue;
    // The fallback id counts positions in the whole transcript, not in the output: if the first
    // two messages are dropped, the third becomes "message-2".
    out.messages.push_back({m.entry_id.value_or(fmt::format("message-{}", i)), m.role, m.text, m.timestamp_ms});
  }
  out.inspection = std::move(inspection);
  out.details = json::object();
  out.has_runtime_profile = has_profile;
  return out;
}

}  // namespace tamsu::runtime::desktop
