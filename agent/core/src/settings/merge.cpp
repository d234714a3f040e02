/*
 * Combines global and project settings into one value, leaving both inputs unchanged and touching
 * no files. merge_settings builds a fresh Settings field by field, so a field it does not assign
 * keeps its default. Small helpers supply the rules: a project value wins when set, a number wins
 * when it differs from the built-in default, string lists are joined, and keyed entries are
 * replaced or appended. merge_execution_mode stands apart because it also weighs project trust,
 * which merge_settings does not.
 */
#include "tamsu/core/settings/merge.hpp"

#include <cstdint>
#include <set>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::core::settings {

namespace {

using text::trim;

// Tests the value as a bool. For an optional that asks whether it holds a value, so a project
// string that is set but empty still wins. The result refers to one of the arguments and must be
// copied while they live.
template <class T>
const T& project_if_set(const T& project, const T& global) {
  return project ? project : global;
}

// The project's switch when the project gives it, else the global one.
Switch given_or(const Switch& project, const Switch& global) { return project.given() ? project : global; }

// A plain number cannot show whether it was given, so one equal to the built-in default counts as
// not given. With a built-in of 3 and a global 5, a project 4 gives 4, but a project 3 gives 5.
template <class T>
T unless_default(T project, T global, T builtin) {
  return project == builtin ? global : project;
}

// Custom models by id, provider overrides by name: the project entry replaces
// the first entry with its key, in place, or is appended.
template <class T, class Key>
std::optional<std::vector<T>> merge_keyed(const std::optional<std::vector<T>>& global,
                                          const std::optional<std::vector<T>>& project, Key key) {
  // An absent list differs from an empty one: when both are absent the result stays absent, while
  // an empty project list beside a global one gives the global entries.
  if (!project) return global;
  if (!global) return project;
  std::vector<T> out = *global;
  for (const auto& entry : *project) {
    bool replaced = false;
    // Entries appended earlier in the loop are searched too, so the last of several project
    // entries with one new key wins. Global [a, b] with project [b2, c, c2], where the digit marks
    // another entry of the same key, gives [a, b2, c2].
    for (auto& existing : out) {
      if (key(existing) == key(entry)) {
        existing = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(entry);
  }
  return out;
}

// Global entries are compared with each other by trimmed source text, project entries against the
// result by package identity. A project "npm:foo@2" thus takes the place of a global "npm:foo@1"
// and keeps its position in the list.
std::vector<PackageEntry> merge_packages(const std::vector<PackageEntry>& global,
                                         const std::vector<PackageEntry>& project) {
  std::vector<PackageEntry> out;
  std::set<std::string, std::less<>> taken;
  for (const auto& entry : global) {
    std::string_view source = trim(entry.source());
    if (source.empty() || taken.count(source)) continue;
    taken.emplace(source);
    // Trimming serves the comparison alone; the entry is kept with its source as written.
    out.push_back(entry);
  }
  for (const auto& entry : project) {
    std::string_view source = trim(entry.source());
    if (source.empty()) continue;
    std::string identity = package_entry_identity(source);
    bool replaced = false;
    for (auto& existing : out) {
      if (package_entry_identity(trim(existing.source())) == identity) {
        existing = entry;
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    if (taken.count(source)) continue;
    taken.emplace(source);
    out.push_back(entry);
  }
  return out;
}

}  // namespace

// Keeps the first occurrence of each trimmed text, global entries first. Global {" a", "b"} with
// project {"b ", "c"} gives {"a", "b", "c"}. A project can add to such a list but cannot remove
// from it.
std::vector<std::string> merge_string_lists(const std::vector<std::string>& global,
                                            const std::vector<std::string>& project) {
  std::vector<std::string> out;
  // std::less<> lets count take the string_view directly, without building a string for each
  // lookup.
  std::set<std::string, std::less<>> taken;
  for (const auto* list : {&global, &project}) {
    for (const auto& entry : *list) {
      std::string_view text = trim(entry);
      if (text.empty() || taken.count(text)) continue;
      taken.emplace(text);
      out.emplace_back(text);
    }
  }
  return out;
}

// Reduces a source to a kind prefix and a name without its version, branch or tag, so that two
// versions of one package compare equal. Leading spaces would hide the prefix, so callers trim
// first. An https, http or ssh URL gets the same identity with or without "git:" before it.
std::string package_entry_identity(std::string_view source) {
  if (source.size() < 4) return "local:" + std::string(source);
  if (source.starts_with("npm:")) {
    std::string_view rest = source.substr(4);
    std::string_view name = rest;
    if (!rest.starts_with("@")) {
      auto at = rest.rfind('@');
      if (at != std::string_view::npos) name = rest.substr(0, at);
    } else {
      // Scoped: "@scope/name@version"; the scope's own "@" is not a version.
      auto at = rest.rfind('@');
      auto slash = rest.find('/', 1);
      if (at != std::string_view::npos && at > 1 && slash != std::string_view::npos && slash < at) {
        name = rest.substr(0, at);
      }
    }
    return "npm:" + std::string(name);
  }
  bool git_prefix = source.starts_with("git:");
  if (git_prefix || source.starts_with("https://") || source.starts_with("http://") || source.starts_with("ssh://")) {
    std::string_view location = git_prefix ? source.substr(4) : source;
    auto at = location.rfind('@');
    if (at != std::string_view::npos) {
      auto slash = location.rfind('/');
      std::size_t slash_pos = slash == std::string_view::npos ? 0 : slash;
      // The colon matters for "git@host:repo", which has no slash: the "@" at 3 comes before the
      // colon at 8, so nothing is cut. In "git@host:team/repo@v2" the last "@" follows both
      // separators and "@v2" is dropped.
      auto colon = location.rfind(':');
      // Only an "@" after the last path separator names a branch or tag; one
      // before the host ("git@host:...") is a user name.
      if (at > slash_pos && (colon == std::string_view::npos || at > colon)) location = location.substr(0, at);
    }
    return "git:" + std::string(location);
  }
  // Local paths are compared as text, so "./a" and "a" are two identities.
  return "local:" + std::string(source);
}

Settings merge_settings(const Settings& global, const Settings& project) {
  Settings out;
  out.execution_mode = project_if_set(project.execution_mode, global.execution_mode);
  out.project_name = project_if_set(project.project_name, global.project_name);
  out.project_context = project_if_set(project.project_context, global.project_context);
  out.project_system_prompt = project_if_set(project.project_system_prompt, global.project_system_prompt);
  // The agent name comes from the global settings alone; a project value is ignored.
  out.agent_name = global.agent_name;
  // Unlike the lists joined below, a project list that is not empty replaces the global one whole.
  out.project_shared_sources =
      project.project_shared_sources.empty() ? global.project_shared_sources : project.project_shared_sources;

  out.compaction.enabled = given_or(project.compaction.enabled, global.compaction.enabled);
  out.compaction.reserve_tokens =
      unless_default(project.compaction.reserve_tokens, global.compaction.reserve_tokens, kDefaultReserveTokens);
  out.compaction.keep_recent_tokens = unless_default(project.compaction.keep_recent_tokens,
                                                     global.compaction.keep_recent_tokens, kDefaultKeepRecentTokens);

  out.retry.enabled = given_or(project.retry.enabled, global.retry.enabled);
  out.retry.max_retries = unless_default(project.retry.max_retries, global.retry.max_retries, kDefaultMaxRetries);
  out.retry.base_delay_ms =
      unless_default(project.retry.base_delay_ms, global.retry.base_delay_ms, kDefaultBaseDelayMs);
  out.retry.max_delay_ms = unless_default(project.retry.max_delay_ms, global.retry.max_delay_ms, kDefaultMaxDelayMs);

  out.default_provider = project_if_set(project.default_provider, global.default_provider);
  out.default_model = project_if_set(project.default_model, global.default_model);
  out.default_thinking = project_if_set(project.default_thinking, global.default_thinking);
  out.tools = project_if_set(project.tools, global.tools);
  out.extensions = merge_string_lists(global.extensions, project.extensions);
  out.skills = merge_string_lists(global.skills, project.skills);
  out.disabled_skills = merge_string_lists(global.disabled_skills, project.disabled_skills);
  out.prompts = merge_string_lists(global.prompts, project.prompts);
  out.packages = merge_packages(global.packages, project.packages);
  // Either side can turn skill commands off, and neither can turn them back on alone.
  // compatibility_mode below is the reverse: either side can turn it on.
  out.enable_skill_commands = global.enable_skill_commands && project.enable_skill_commands;
  out.models =
      merge_keyed(global.models, project.models, [](const ModelOverride& m) -> const std::string& { return m.id; });
  out.providers = merge_keyed(global.providers, project.providers,
                              [](const ProviderOverride& p) -> const std::string& { return p.name; });
  out.color_theme = project_if_set(project.color_theme, global.color_theme);
  out.compatibility_mode = global.compatibility_mode || project.compatibility_mode;

  out.update_check.enabled = given_or(project.update_check.enabled, global.update_check.enabled);
  out.update_check.ttl_hours =
      unless_default(project.update_check.ttl_hours, global.update_check.ttl_hours, kDefaultUpdateCheckTtlHours);

  out.storage.root_dir = project_if_set(project.storage.root_dir, global.storage.root_dir);
  out.storage.db_path = project_if_set(project.storage.db_path, global.storage.db_path);
  out.storage.artifacts_dir = project_if_set(project.storage.artifacts_dir, global.storage.artifacts_dir);
  return out;
}

// A trusted project may choose any mode; an untrusted one can only move the result to Safety. If
// the global mode is Safety and an untrusted project asks for Yolo, the result is Safety.
ExecutionMode merge_execution_mode(const Settings& global, const Settings& project, bool project_trusted) {
  const auto global_mode = global.execution_mode.value_or(ExecutionMode::Yolo);
  if (project_trusted) return project.execution_mode.value_or(global_mode);
  // An optional without a value never equals Safety, so an unset project mode falls through to the
  // global one.
  if (project.execution_mode == ExecutionMode::Safety) return ExecutionMode::Safety;
  return global_mode;
}

Settings Settings::merge(const Settings& global, const Settings& project) { return merge_settings(global, project); }

}  // namespace tamsu::core::settings
