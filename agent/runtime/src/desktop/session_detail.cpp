/*
 * Assembles what the desktop shows of one session from its prepared setup: a full detail, a
 * shorter summary cut from that detail, and a profile of the agent in the session's folder. The
 * detail build reads the session row and messages first, then derives title, subtitle, times,
 * context use, lessons and cache text from them. A caller may pass a DetailReads to carry the
 * database reads over to the next build; they are reused only while the database's change mark
 * stays equal. The profile merges global settings with those of the project. Lesson paths and
 * profile files are held in function-level statics, shared by the whole process.
 */
#include "tamsu/runtime/desktop/session_detail.hpp"
#include "tamsu/runtime/credentials/loaded_store.hpp"
#include "tamsu/runtime/desktop/shared_reads.hpp"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "stamped_folders.hpp"
#include "tamsu/core/env_version.hpp"
#include "tamsu/core/fs/change_watch.hpp"
#include "tamsu/core/settings/merge.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/storage/sources.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/monitor/record.hpp"
#include "tamsu/monitor/summary.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/runtime/desktop/transcript.hpp"
#include "tamsu/runtime/model_choice.hpp"
#include "tamsu/runtime/reflection.hpp"
#include "tamsu/runtime/session_bootstrap/prepare.hpp"
#include "tamsu/runtime/session_info.hpp"
#include "tamsu/runtime/thinking.hpp"
#include "tamsu/session/change_mark.hpp"
#include "tamsu/session/context.hpp"
#include "tamsu/session/tree.hpp"

namespace tamsu::runtime::desktop {

namespace fs = std::filesystem;
namespace text = core::text;
using session_bootstrap::SessionRuntimeSetup;

namespace {

// Handed out with the context status as a percentage; it plays no part in computing the status
// itself.
constexpr std::uint64_t kCompactionThresholdPercent = 90;

// True for directories as well as files, and symlinks are followed. A failing stat, for example
// one without permission, counts as absent.
bool file_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<login::ProviderAuthMethod> auth_method(const SessionRuntimeSetup& setup) {
  if (!setup.auth) return std::nullopt;
  return setup.auth->method;
}

std::vector<std::string> level_names(const SessionRuntimeSetup& setup) {
  std::vector<std::string> out;
  for (auto level : thinking_levels_for_model(setup.model, auth_method(setup))) {
    out.emplace_back(core::thinking_level_name(level));
  }
  return out;
}

// Picks one message and flattens it to a single line of limited length. The result is empty when
// there is no user or assistant message, or when the chosen one has neither text nor attachments.
std::string subtitle_of(const std::vector<DesktopChatMessage>& messages) {
  const DesktopChatMessage* chosen = nullptr;
  // Role comes before recency: the newest user message wins even if an assistant message follows
  // it. Assistant messages are searched only when there is no user message at all.
  for (const char* role : {"user", "assistant"}) {
    for (auto it = messages.rbegin(); it != messages.rend() && !chosen; ++it) {
      if (it->role == role) chosen = &*it;
    }
    if (chosen) break;
  }
  if (!chosen) return {};
  std::string flat = chosen->text;
  for (char& c : flat) {
    if (c == '\n') c = ' ';
  }
  std::string line(text::trim(flat));
  // A message without text is described by its attachments: one gives "Attached " and its name,
  // two give "2 attachments". No older message is tried instead.
  if (line.empty()) {
    if (chosen->attachments.size() == 1) {
      line = "Attached " + chosen->attachments[0].name;
    } else if (chosen->attachments.size() > 1) {
      line = std::to_string(chosen->attachments.size()) + " attachments";
    }
  }
  // Cutting comes after the attachment fallback, so a long attachment name is limited too.
  line = truncate_chars(line, 96);
  return text::is_blank(line) ? std::string() : line;
}

// The estimate of the session's context from its active path; none when unreadable.
std::optional<std::uint64_t> estimated_context_tokens(SessionRuntimeSetup& setup) {
  try {
    auto path = session::active_path(setup.conn, setup.session_id);
    return session::active_path_context_state(path).estimated_context_tokens;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Gives back two results: the status as numbers, and its text form through rendered, both from the
// same resolved status so that they cannot disagree.
DesktopChatContextWindowStatus context_window(SessionRuntimeSetup& setup, std::optional<std::uint64_t> estimated,
                                              std::string& rendered) {
  monitor::ContextWindowInputs inputs;
  inputs.context_window = setup.model.context_window;
  inputs.auto_ = setup.compaction.enabled;
  inputs.estimated_tokens = estimated;
  const auto status = monitor::resolve_context_window_status(inputs);
  rendered = monitor::render_context_window_status(status);
  return {status.context_window, status.tokens, status.percent, setup.compaction.enabled, kCompactionThresholdPercent};
}

// Without a summary there is no line at all, while missing request metrics only leave the record
// empty and the text is still made.
std::optional<std::string> cache_line(SessionRuntimeSetup& setup, const login::AuthStore* store) {
  std::optional<session_info::SessionInfoSummary> summary;
  try {
    summary = session_info::collect_session_info_summary(setup.conn, setup.session_id, setup.model.provider,
                                                         setup.model.id, setup.thinking_level,
                                                         setup.tool_context.execution_policy, setup.auth, store);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<monitor::RequestCacheMetrics> record;
  if (setup.request_metrics_path) {
    try {
      record = monitor::latest_request_metrics_for_session(*setup.request_metrics_path, setup.session_id);
    } catch (const std::exception&) {
    }
  }
  // A record made with another provider or model says nothing about the current choice, so it is
  // dropped, as after a model switch within the session.
  if (record && (record->provider != setup.model.provider || record->model != setup.model.id)) record.reset();
  if (record && setup.request_metrics) {
    // Tries the lock without waiting, so building a detail never stalls behind a holder of this
    // mutex. When the lock is busy the epoch comparison is skipped and the record stays.
    std::unique_lock lock(setup.request_metrics->mutex, std::try_to_lock);
    if (lock.owns_lock() && record->context_epoch != setup.request_metrics->tracker.context_epoch) record.reset();
  }
  return session_info::cache_monitor_text(*summary, record, setup.auth);
}

// Climbs from cwd to the nearest folder holding a .git entry, be it a directory or a file. With
// /w/app/.git present, /w/app/src gives /w/app. When none is found the answer is cwd itself, not
// the filesystem root.
fs::path repository_root(const fs::path& cwd) {
  for (fs::path folder = cwd;; folder = folder.parent_path()) {
    if (file_exists(folder / ".git")) return folder;
    // The parent of "/" is "/" again, and a relative path shrinks to an empty one; both tests are
    // needed for the loop to end.
    if (folder == folder.parent_path() || folder.empty()) return cwd;
  }
}

}  // namespace

// Database results kept between builds by the caller. They hold for one session and one change
// mark, and there is no lock inside, so two builds must not use the same object at once.
struct DetailReads {
  std::optional<session::sqlite::ChangeMark> mark;  // as the reads found the database; none: nothing kept
  std::string session_id;
  std::optional<session::SessionRow> row;
  std::vector<DesktopChatMessage> messages;
  std::string last_activity;  // with a row
  std::optional<std::uint64_t> estimated_tokens;
};

// A new object has no mark, which never equals a real one, so the first build with it reads
// everything.
std::shared_ptr<DetailReads> make_detail_reads() { return std::make_shared<DetailReads>(); }

namespace {

// The lessons file's path is a digest of its scope's key: worked out once per
// folder, scope and key (a bounded few), while its presence is asked each time.
fs::path lesson_path(const fs::path& artifacts_dir, std::string_view scope, std::string_view scope_id) {
  static std::mutex mutex;
  static std::unordered_map<std::string, fs::path> known;
  constexpr std::size_t kMaxKnown = 1024;
  std::string key = artifacts_dir.string();
  for (std::string_view part : {scope, scope_id}) {
    // The zero byte keeps the parts apart: without it, scope "ab" with id "c" and scope "a" with
    // id "bc" would share a key.
    key += '\0';
    key += part;
  }
  {
    // The lock is not held while the path is worked out below. Two threads may then compute the
    // same path, which is harmless: emplace keeps the entry that came first.
    std::lock_guard lock(mutex);
    if (auto found = known.find(key); found != known.end()) return found->second;
  }
  fs::path path = reflection::reflection_lesson_artifact_path(artifacts_dir, scope, scope_id);
  std::lock_guard lock(mutex);
  // At the limit the whole map is emptied rather than one entry evicted. Entries can always be
  // worked out again, so this costs only time.
  if (known.size() >= kMaxKnown) known.clear();
  known.emplace(std::move(key), path);
  return path;
}

}  // namespace

// Gives nothing while the lessons file does not exist. Any scope other than "project" is labelled
// as session lessons.
std::optional<DesktopSessionArtifact> scoped_lesson_artifact(const fs::path& artifacts_dir, std::string_view scope,
                                                             std::string_view scope_id) {
  const fs::path file = lesson_path(artifacts_dir, scope, scope_id);
  if (!file_exists(file)) return std::nullopt;
  const bool project = scope == "project";
  const std::string shown = display_path(file);
  return DesktopSessionArtifact{
      shown,
      shown,
      project ? "Project lessons" : "Session lessons",
      "document",
      project ? "Pinned project-scoped reflection lessons" : "Pinned conversation-scoped reflection lessons",
      "Pinned",
      true};
}

// Compares whole path components, not characters, so /w/app is not taken as a prefix of
// /w/application. With root /w/app, the path /w/app/sub/AGENTS.md gives sub/AGENTS.md; a path
// outside root gives nothing. Paths are compared as written, without resolving links or "..".
std::optional<std::string> repo_relative_display_path(const fs::path& root, const fs::path& path) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return display_path(rest);
}

// With a null reads, everything is read from the database and nothing is kept. Otherwise reads is
// both input and output: it is used when still current, and refreshed or invalidated when not.
DesktopChatSessionDetail build_detail_from_setup(SessionRuntimeSetup& setup, const login::AuthStore* store,
                                                 DetailReads* reads) {
  DesktopChatSessionDetail d;
  // The mark must be taken before the first read; taken later, it could vouch for rows read before
  // a change.
  const auto start = reads ? session::sqlite::change_mark(setup.conn) : std::nullopt;
  const bool kept = start && reads->mark == start && reads->session_id == setup.session_id;
  std::optional<session::SessionRow> row;
  std::vector<DesktopChatMessage> messages;
  if (kept) {
    row = reads->row;
    messages = reads->messages;
  } else {
    // A session without a row is a draft: its messages stay empty, and the steps below that need a
    // row are passed over.
    row = session::get_session(setup.conn, setup.session_id);
    if (row) messages = load_session_messages(setup.conn, setup.session_id);
  }
  // The title repair may write; what was kept holds only until a write.
  const auto unwritten = [&] { return start && session::sqlite::own_changes(setup.conn) == start->own_changes; };

  // Title sources in order: a repair from history, one derived from the messages, then the
  // fallback for the row. The repair is tried even with kept reads, which is why a write can
  // happen in a build that began with current ones.
  if (!row) {
    d.title = "New chat";
  } else if (auto repaired = repair_session_title_from_history(setup.conn, *row)) {
    d.title = *repaired;
  } else if (auto derived = session_title_from_messages(messages)) {
    d.title = *derived;
  } else {
    d.title = fallback_session_display_title(*row);
  }
  d.subtitle = subtitle_of(messages);
  // Asked again after the title repair. If that wrote, the row and messages already in hand stay
  // in use, but last activity and the token estimate are read anew.
  const bool reuse = kept && unwritten();
  std::string last;
  if (row) {
    last = reuse ? reads->last_activity : session_last_activity_timestamp(setup.conn, *row);
    // The label depends on the current time, so it is made on every build even when the timestamp
    // behind it was kept.
    d.updated_at_label = activity_label(last, core::time::Instant::now());
    d.updated_at_ms = activity_time_ms(last);
  } else {
    d.updated_at_label = "Draft";
  }
  const auto estimated = reuse ? reads->estimated_tokens : estimated_context_tokens(setup);
  d.context_window_status = context_window(setup, estimated, d.context_window_text);
  // Kept only when no commit or write came between the first read and the last.
  if (reads && !reuse && unwritten() && session::sqlite::change_mark(setup.conn) == start) {
    reads->mark = start;
    reads->session_id = setup.session_id;
    reads->row = row;
    reads->messages = messages;
    reads->last_activity = std::move(last);
    reads->estimated_tokens = estimated;
  } else if (reads && !reuse) {
    // Clearing the mark is enough to invalidate the rest, since the other fields are used only
    // when the mark matches. The next build then reads afresh.
    reads->mark = {};
  }

  const fs::path artifacts(setup.tool_context.artifacts_dir);
  if (auto lesson = scoped_lesson_artifact(artifacts, "conversation", setup.session_id)) {
    d.reflection_lesson_artifacts.push_back(std::move(*lesson));
  }
  if (row && row->session_scope == "project" && row->project_root) {
    // A view into the row's own string, so row must stay unchanged while it is in use. A blank
    // root is no usable lesson key and is skipped.
    std::string_view root = text::trim(*row->project_root);
    if (!root.empty()) {
      if (auto lesson = scoped_lesson_artifact(artifacts, "project", root)) {
        d.reflection_lesson_artifacts.push_back(std::move(*lesson));
      }
    }
    d.project = load_project_info(*row->project_root);
  }
  if (row) {
    d.forked_from_session_id = row->parent_session_id;
    d.forked_from_message_id = row->parent_session_message_id;
  }
  d.provider = setup.model.provider;
  d.provider_label = login::provider_display_name(setup.model.provider);
  d.model = setup.model.id;
  d.model_label = setup.model.id;
  d.thinking = setup.thinking_level;
  d.thinking_label = thinking_label(setup.thinking_level);
  d.thinking_levels = level_names(setup);
  d.cache_monitor_text = cache_line(setup, store);
  d.id = setup.session_id;
  d.cwd = display_path(setup.tool_context.cwd);
  // Must come before the move of messages below, which would leave the count wrong.
  d.message_count = messages.size();
  d.draft = !row;
  d.messages = std::move(messages);
  return d;
}

// Costs as much as a whole detail, in return for which the title, subtitle and times follow the
// same rules in both.
DesktopChatSessionSummary build_summary_from_setup(SessionRuntimeSetup& setup) {
  DesktopChatSessionDetail d = build_detail_from_setup(setup);
  DesktopChatSessionSummary s;
  s.id = d.id;
  s.title = d.title;
  s.subtitle = d.subtitle;
  s.updated_at_label = d.updated_at_label;
  s.updated_at_ms = d.updated_at_ms;
  s.message_count = d.message_count;
  s.draft = d.draft;
  s.forked_from_session_id = d.forked_from_session_id;
  s.forked_from_message_id = d.forked_from_message_id;
  return s;
}

// Loads the global settings and the auth store on each call; a caller that already holds them can
// use the overload that takes both.
DesktopChatAgentProfile build_agent_profile_from_setup(const SessionRuntimeSetup& setup) {
  return build_agent_profile_from_setup(setup, core::settings::Settings::load_global(), login::load_auth());
}

namespace {

// What a profile reads of its folder's files: the project's own settings and
// the identity files it shows.
struct ProfileFiles {
  core::settings::Settings project;
  std::vector<std::string> identity_files;
};

// Lists the project settings file first, then the instruction files from the outermost folder
// inwards. Paths are shown relative to the repository root, and those outside it are left out.
ProfileFiles read_profile_files(const fs::path& cwd) {
  ProfileFiles files;
  // One walk up to the project root serves both the settings and their path.
  const fs::path base = core::config::project_base(cwd);
  files.project = core::settings::Settings::load_project_at(base);
  const fs::path root = repository_root(cwd);
  auto add = [&](const fs::path& file) {
    auto shown = repo_relative_display_path(root, file);
    // Only a repeat of the entry just before is dropped, not one further back.
    if (shown && (files.identity_files.empty() || files.identity_files.back() != *shown)) {
      files.identity_files.push_back(*shown);
    }
  };
  const fs::path project_settings = core::config::project_settings_path_at(base);
  if (file_exists(project_settings)) add(project_settings);
  std::vector<fs::path> found;
  for (fs::path folder = cwd;; folder = folder.parent_path()) {
    // Each folder contributes at most one file: CLAUDE.md counts only where there is no AGENTS.md.
    if (file_exists(folder / "AGENTS.md")) {
      found.push_back(folder / "AGENTS.md");
    } else if (file_exists(folder / "CLAUDE.md")) {
      found.push_back(folder / "CLAUDE.md");
    }
    // The root folder itself is still looked at before stopping. Without a repository the root
    // equals cwd, so no parent folder is searched.
    if (folder == root || folder == folder.parent_path() || folder.empty()) break;
  }
  // The walk went upwards, so it is reversed here. With AGENTS.md in both /w/app (the root) and
  // /w/app/src, the list reads AGENTS.md, then src/AGENTS.md.
  for (auto it = found.rbegin(); it != found.rend(); ++it) add(*it);
  return files;
}

// Each folder's profile files, reused while none of the paths they were found
// through changed (the project markers, AGENTS.md and CLAUDE.md and the
// settings files of every folder up to the root) and the environment did not.
std::shared_ptr<const ProfileFiles> profile_files(const fs::path& cwd) {
  static detail::StampedFolders<std::shared_ptr<const ProfileFiles>> cache;
  std::error_code ec;
  // The cache key is the absolute path, because a relative one would mean another folder after a
  // change of working directory. If it cannot be formed, the files are read without caching.
  const fs::path dir = fs::absolute(cwd, ec);
  if (ec) return std::make_shared<const ProfileFiles>(read_profile_files(cwd));
  if (auto known = cache.find(dir.native())) return *known;
  // Taken before the reads as well, so an environment change during them leaves the entry with the
  // older version instead of passing as current.
  const std::uint64_t env = core::env::version();
  // The stamp is made before the reads, so a change during them is seen.
  auto stamp = core::fs::watch_changes(core::config::settings_sources(dir));
  auto files = std::make_shared<const ProfileFiles>(read_profile_files(cwd));
  // Without a stamp there is no way to notice later changes, so the result is returned but not
  // stored, and the next call reads again.
  if (stamp) cache.store(dir.native(), *std::move(stamp), env, files);
  return files;
}

}  // namespace

DesktopChatAgentProfile build_agent_profile_from_setup(const SessionRuntimeSetup& setup,
                                                       const core::settings::Settings& global,
                                                       const login::AuthStore& store) {
  DesktopChatAgentProfile p;
  const fs::path cwd(setup.tool_context.cwd);
  const auto files = profile_files(cwd);
  const auto settings = core::settings::merge_settings(global, files->project);
  bool drafts = false;
  // Matches a whole folder name anywhere in the path: /w/agent-drafts/x counts,
  // /w/agent-drafts-old does not. A match takes precedence over a configured agent name.
  for (const auto& part : cwd) drafts = drafts || part == "agent-drafts";
  if (drafts) {
    p.label = "Tamsu Factory";
  } else if (settings.agent_name && !text::is_blank(*settings.agent_name)) {
    p.label = std::string(text::trim(*settings.agent_name));
  } else {
    p.label = "Tamsu";
  }
  p.system_prompt = setup.system_prompt;
  for (const auto& item : setup.slash_items) {
    // The prefix is seven characters long, so "/skill:review" is listed as "review"; other slash
    // items are ignored.
    if (item.label.starts_with("/skill:")) p.loaded_skills.push_back(item.label.substr(7));
  }
  for (const auto& tool : setup.tool_registry.tools) p.loaded_tools.emplace_back(tool->name());
  for (const auto& source : setup.extension_bootstrap.package_sources) p.loaded_plugins.push_back(source);
  for (const auto& file : setup.extension_bootstrap.extension_paths) p.loaded_plugins.push_back(display_path(file));
  p.identity_files = files->identity_files;

  // The default shown is what the settings and stored credentials prefer, which may differ from
  // this session's model. The session's own model stands in when there is no preference.
  if (auto preferred = login::preferred_startup_provider_and_model(settings, store)) {
    p.default_provider = preferred->first;
    p.default_model = preferred->second;
  } else {
    p.default_provider = setup.model.provider;
    p.default_model = setup.model.id;
  }
  p.workspace_root = display_path(cwd);
  p.last_activities = {"Workspace: " + setup.tool_context.cwd, "Model: " + setup.model.provider + "/" + setup.model.id,
                       "Thinking: " + setup.thinking_level};
  return p;
}

}  // namespace tamsu::runtime::desktop
