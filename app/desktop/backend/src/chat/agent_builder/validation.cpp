/*
 * Checks a draft workspace and, in one pass, produces its fingerprint, a verdict per file, the
 * list of errors and a typed draft. The tree is listed and hashed first, then agent.json and
 * SYSTEM_PROMPT.md are read, then the skills that agent.json names, and last the leftover files
 * are sorted into skill support or unsupported. Problems are gathered in a shared state instead of
 * ending the check, so one run can report many of them, and the draft is valid when none were
 * found. A draft can be returned together with errors: it needs just a readable agent.json and a
 * prompt that is not blank.
 */
#include "tamsu/desktop/chat/agent_builder/validation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "chat/agent_builder/file_io.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/digest.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/agent_builder/paths.hpp"
#include "tamsu/desktop/chat/agent_builder/storage.hpp"
#include "tamsu/desktop/chat/agent_builder/workspace.hpp"

namespace tamsu::desktop::chat::agent_builder {

namespace json = core::json;
namespace text = core::text;

namespace {

// Paths are compared as lists of components because plain text prefixes mislead: "skills/ab"
// begins with "skills/a" but is a different folder.
std::vector<std::string> split_components(std::string_view relative) {
  std::vector<std::string> out;
  for (const auto& c : path_components(relative)) out.push_back(c.text);
  return out;
}

[[noreturn]] void fail_inspect(const fs::path& path, const std::error_code& ec) {
  throw BuilderError("Unable to inspect " + path.string() + ": " + file_io::error_text(ec));
}

// Lists regular files below dir as slash-separated paths, in whatever order the system gives;
// callers that need an order must sort. The status is taken without following links, so a link is
// refused instead of being walked into. Entries that are neither link, folder nor regular file are
// passed over.
void collect(const fs::path& dir, const std::string& prefix, std::vector<std::string>& files) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) fail_inspect(dir, ec);
  // A failed increment sets ec and turns the iterator into the end iterator, so the loop stops as
  // if it were finished. The check after the loop tells the two cases apart.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    const fs::file_status st = it->symlink_status(ec);
    if (ec) fail_inspect(entry, ec);
    const std::string relative = prefix + entry.filename().string();
    if (fs::is_symlink(st)) {
      throw BuilderError("Tamsu Factory drafts cannot contain symbolic links: " + json::sanitize_utf8(relative));
    }
    if (fs::is_directory(st)) {
      collect(entry, relative + "/", files);
    } else if (fs::is_regular_file(st)) {
      files.push_back(relative);
      // The vector is shared through the recursion, so the limit covers the whole tree. Exactly
      // kMaxWorkspaceFiles files pass; one more stops the walk at once.
      if (files.size() > kMaxWorkspaceFiles) {
        throw BuilderError("Tamsu Factory drafts may contain at most " + std::to_string(kMaxWorkspaceFiles) + " files");
      }
    }
  }
  if (ec) throw BuilderError(file_io::error_text(ec));
}

// Feeds the file to the digest in pieces as large as the caller's buffer, so memory use does not
// grow with the file. The buffer must not be empty: a read of zero bytes returns 0, which is taken
// as the end of the file.
void digest_file(text::Sha256& digest, const fs::path& path, std::vector<char>& buffer) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw BuilderError(std::system_category().message(errno));
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A signal can interrupt a read before data arrives; that is no failure, so the read is
      // repeated.
      if (errno == EINTR) continue;
      throw BuilderError(std::system_category().message(errno));
    }
    if (n == 0) return;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

// Covers both control ranges and the delete character: tab (0x09) and 0x85 count, a space (0x20)
// does not.
bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// next_char moves i forward, which is why the loop has no step of its own. Decoding matters: "À"
// is stored as the bytes C3 80, and 80 taken alone would look like a control character.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (is_control(text::next_char(s, i))) return true;
  }
  return false;
}

std::vector<std::string> trimmed_non_empty(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    const std::string_view t = text::trim(v);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Paths compared component by component.
using ComponentSet = std::set<std::vector<std::string>>;

// Files are kept in the order they are recorded. validate_workspace depends on agent.json being
// the first entry.
struct WorkspaceValidationState {
  std::vector<std::string> errors;
  std::vector<DesktopAgentBuilderFileStatus> files;
  void record_file(std::string path, std::string_view kind, bool valid) {
    files.push_back({std::move(path), std::string(kind), valid});
  }
};

}  // namespace

void write_json(json::Writer& w, const DesktopAgentBuilderValidation& v) {
  w.begin_object().key("valid").boolean(v.valid).key("fingerprint").string(v.fingerprint).key("errors");
  w.begin_array();
  for (const auto& e : v.errors) w.string(e);
  w.end_array().key("files").begin_array();
  for (const auto& f : v.files) {
    w.begin_object().key("path").string(f.path).key("kind").string(f.kind).key("valid").boolean(f.valid).end_object();
  }
  w.end_array().end_object();
}

// Lists one folder with paths relative to root: for root /w and dir /w/skills/a the prefix is
// "skills/a/", and for dir equal to root it is empty. Results are added to files, so entries
// already there count toward the file limit.
void collect_fingerprint_files(const fs::path& root, const fs::path& dir, std::vector<std::string>& files) {
  const fs::path relative = dir.lexically_relative(root);
  std::string prefix = relative.empty() || relative == "." ? std::string() : relative.generic_string() + "/";
  collect(dir, prefix, files);
}

// Hashes names and contents, not times or permissions, so copying a workspace unchanged keeps its
// fingerprint. The sorted file list is returned too, which spares validate_workspace a second
// walk.
WorkspaceFingerprint workspace_fingerprint(const fs::path& workspace) {
  WorkspaceFingerprint out;
  collect(workspace, "", out.files);
  std::vector<std::pair<std::vector<std::string>, std::string>> keyed;
  keyed.reserve(out.files.size());
  // Directory order is not fixed, so without sorting the same files could hash differently.
  // Sorting by component puts "a/b" before "a-b", where plain text order would do the opposite.
  // std::move is just a cast, so split_components still reads f before its text is moved into the
  // pair.
  for (auto& f : out.files) keyed.emplace_back(split_components(f), std::move(f));
  std::sort(keyed.begin(), keyed.end());
  out.files.clear();
  for (auto& [key, path] : keyed) out.files.push_back(std::move(path));

  // The limits before any content is read.
  std::uint64_t total = 0;
  for (const auto& f : out.files) {
    const fs::path joined = workspace / f;
    struct stat st {};
    if (::stat(joined.c_str(), &st) != 0) {
      fail_inspect(joined, std::error_code(errno, std::system_category()));
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Adds without wrapping around. With total 10 and a size 5 below the maximum, a plain sum
    // would wrap to 4 and pass the limit; here it stays at the maximum and fails.
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                     : total + size;
    if (total > kMaxWorkspaceBytes) {
      throw BuilderError("Tamsu Factory draft files may total at most " + std::to_string(kMaxWorkspaceBytes / 1048576) +
                         " MB");
    }
  }

  text::Sha256 digest;
  std::vector<char> buffer(65536);
  // The length is given because a plain "\0" literal would make an empty view. The zero byte marks
  // where name and content end: without it, file "a" holding "bc" and file "ab" holding "c" would
  // both feed "abc" to the digest.
  const std::string_view zero("\0", 1);
  for (const auto& f : out.files) {
    digest.update(json::sanitize_utf8(f));
    digest.update(zero);
    digest_file(digest, workspace / f, buffer);
    digest.update(zero);
  }
  out.digest = text::lower_hex(digest.finish());
  return out;
}

// The size is checked before the content is loaded. The limit itself is allowed: with 65536, a
// file of that size is read and one of 65537 bytes is refused as larger than 64 KB.
std::string read_limited(const fs::path& path, std::uint64_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail_inspect(path, std::error_code(errno, std::system_category()));
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    throw BuilderError(path.string() + " is larger than " + std::to_string(limit / 1024) + " KB");
  }
  try {
    return file_io::read_text(path);
  } catch (const file_io::FileError& e) {
    throw BuilderError("Unable to read " + path.string() + ": " + e.what());
  }
}

// Checks the location twice: first the text of the relative path, then the real path after links
// are resolved. The file has to exist, since canonical fails otherwise, and that is how a missing
// agent.json gets reported.
std::string read_limited_inside(const fs::path& workspace, std::string_view relative, std::uint64_t limit) {
  const PathComponents components = path_components(relative);
  if (components.empty() || !only_names_or_current(components)) {
    throw BuilderError("Tamsu Factory file path is invalid");
  }
  std::error_code ec;
  const fs::path root = fs::canonical(workspace, ec);
  if (ec) throw BuilderError("Unable to resolve Tamsu Factory workspace: " + file_io::error_text(ec));
  const fs::path joined = workspace / std::string(relative);
  const fs::path file = fs::canonical(joined, ec);
  if (ec) throw BuilderError("Unable to resolve " + joined.string() + ": " + file_io::error_text(ec));
  // Compared by component, so /w/ab does not count as lying inside /w/a. Both sides are canonical;
  // comparing an unresolved workspace path could fail for a file that is really inside.
  if (!components_start_with(path_components(file.string()), path_components(root.string()))) {
    throw BuilderError(joined.string() + " escapes the Tamsu Factory workspace");
  }
  return read_limited(file, limit);
}

// A line scanner, not a YAML parser. The text must open with a "---" line, the first matching line
// wins, and the search ends at the next "---". The value is what follows the colon on that line,
// with quotes stripped from both ends: name: "my-skill" gives my-skill.
std::optional<std::string> frontmatter_field(std::string_view content, std::string_view field) {
  std::size_t start = 0;
  bool first = true;
  // The equality lets the empty piece after a final newline be handled as a last line; the break
  // on last then ends the loop.
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = text::trim(line);
    if (first) {
      if (trimmed != "---") return std::nullopt;
      first = false;
    } else {
      if (trimmed == "---") return std::nullopt;
      // The size comparison comes first so that the index after the name is in range. Requiring
      // the colon there keeps a search for "name" from matching "names: x".
      if (trimmed.size() > field.size() && trimmed.starts_with(field) && trimmed[field.size()] == ':') {
        std::string_view value = text::trim(trimmed.substr(field.size() + 1));
        const auto quote = [](char c) { return c == '\'' || c == '"'; };
        while (!value.empty() && quote(value.front())) value.remove_prefix(1);
        while (!value.empty() && quote(value.back())) value.remove_suffix(1);
        return std::string(value);
      }
    }
    if (last) break;
    start = end + 1;
  }
  return std::nullopt;
}

// Reports blank, overlong and repeated names. The length counts bytes, not characters, and a
// rejected name is not remembered, so it cannot also be called a duplicate.
void validate_named_values(std::string_view kind, const std::vector<std::string>& values,
                           std::vector<std::string>& errors) {
  std::set<std::string> seen;
  for (const auto& v : values) {
    const std::string_view trimmed = text::trim(v);
    if (trimmed.empty() || trimmed.size() > kMaxNamedValueBytes) {
      errors.push_back("agent.json contains an invalid " + std::string(kind) + " name");
      continue;
    }
    // Compared without regard to ASCII case: after "Read", a later "read" is a duplicate and is
    // shown in its own spelling.
    if (!seen.insert(text::ascii_lower(trimmed)).second) {
      errors.push_back("agent.json contains duplicate " + std::string(kind) + " '" + std::string(trimmed) + "'");
    }
  }
}

// A BuilderError in one step is recorded and the next step still runs. If fingerprinting fails,
// the fingerprint and file list stay empty, so the leftover check at the end has nothing to look
// at, but the recorded error already makes the draft invalid.
WorkspaceValidation validate_workspace(const fs::path& workspace) {
  WorkspaceValidationState state;
  // Files dealt with by name; the leftover check skips them so that they are not judged a second
  // time as support files.
  ComponentSet known{{"agent.json"}, {"SYSTEM_PROMPT.md"}};
  ComponentSet skill_folders;

  std::string fingerprint;
  std::vector<std::string> workspace_files;
  try {
    auto computed = workspace_fingerprint(workspace);
    fingerprint = std::move(computed.digest);
    workspace_files = std::move(computed.files);
  } catch (const BuilderError& e) {
    state.errors.emplace_back(e.what());
  }

  std::optional<DesktopAgentBuilderAgentFile> agent;
  // The inner catch handles bad JSON, the outer one a file that cannot be read. Either way
  // agent.json gets a single record, the first in the list, and agent stays empty, so the checks
  // that need it are skipped.
  try {
    const std::string agent_text = read_limited_inside(workspace, "agent.json", kMaxAgentFileBytes);
    try {
      const json::Value value = json::parse(agent_text);
      if (!value.is_object()) json::fail_invalid_type(value, "struct DesktopAgentBuilderAgentFile");
      agent = read_agent_file(value);
      state.record_file("agent.json", "agent", true);
    } catch (const json::ReadError& e) {
      state.errors.push_back(std::string("agent.json is invalid: ") + e.what());
      state.record_file("agent.json", "agent", false);
    }
  } catch (const BuilderError& e) {
    state.errors.emplace_back(e.what());
    state.record_file("agent.json", "agent", false);
  }

  std::optional<std::string> prompt;
  try {
    const std::string prompt_text = read_limited_inside(workspace, "SYSTEM_PROMPT.md", kMaxPromptBytes);
    if (text::is_blank(prompt_text)) {
      state.errors.emplace_back("SYSTEM_PROMPT.md cannot be empty");
      state.record_file("SYSTEM_PROMPT.md", "prompt", false);
    } else {
      // Trimmed here, so the draft's prompt carries no surrounding whitespace, while the
      // fingerprint still covers the file's exact bytes.
      prompt = std::string(text::trim(prompt_text));
      state.record_file("SYSTEM_PROMPT.md", "prompt", true);
    }
  } catch (const BuilderError& e) {
    state.errors.emplace_back(e.what());
    state.record_file("SYSTEM_PROMPT.md", "prompt", false);
  }

  std::vector<DesktopAgentBuilderSkillDraft> skill_drafts;
  if (agent) {
    // Remembered so that an error added in this block, including one from a skill file, can mark
    // the agent.json entry invalid at the end, although the file itself parsed.
    const std::size_t errors_before = state.errors.size();
    const std::string& name = agent->name;
    // The branches exclude each other, so a name yields one error at most. The length is counted
    // in characters here, unlike the byte limit on tool and plugin names.
    if (text::is_blank(name)) {
      state.errors.emplace_back("agent.json must include a name");
    } else if (text::char_count(name) > kMaxAgentNameChars) {
      state.errors.push_back("agent.json name may contain at most " + std::to_string(kMaxAgentNameChars) +
                             " characters");
    } else if (has_control(name)) {
      state.errors.emplace_back("agent.json name cannot contain control characters");
    }
    if (text::is_blank(agent->role)) state.errors.emplace_back("agent.json must include a role");
    if (agent->skills.size() > kMaxDraftSkills) {
      state.errors.push_back("agent.json may reference at most " + std::to_string(kMaxDraftSkills) + " skills");
    }
    const std::string_view access = text::trim(agent->access);
    if (access != "only-me" && access != "participant-conversations") {
      state.errors.emplace_back("agent.json access must be 'only-me' or 'participant-conversations'");
    }
    if (agent->tools.size() > kMaxTools) {
      state.errors.push_back("agent.json may include at most " + std::to_string(kMaxTools) + " tools");
    }
    if (agent->plugins.size() > kMaxPlugins) {
      state.errors.push_back("agent.json may include at most " + std::to_string(kMaxPlugins) + " plugins");
    }
    validate_named_values("tool", agent->tools, state.errors);
    validate_named_values("plugin", agent->plugins, state.errors);

    std::set<std::string> slugs;
    // Entries past the limit have already caused an error and are not examined. Folders that just
    // those entries name are not registered, so their files show up as unsupported below.
    const std::size_t examined = std::min(agent->skills.size(), kMaxDraftSkills);
    for (std::size_t i = 0; i < examined; ++i) {
      const auto& entry = agent->skills[i];
      const std::string slug = clean_slug(entry.name);
      // Duplicates are judged after cleaning: two different names that clean to the same slug
      // clash, because they would share one folder.
      if (slug.empty() || !slugs.insert(slug).second) {
        state.errors.push_back("Skill '" + entry.name + "' has an invalid or duplicate name");
        continue;
      }
      // The location is fixed by the slug. An entry may leave path out, and then this one is used;
      // a different path is refused.
      const std::string expected = "skills/" + slug + "/SKILL.md";
      const std::string path = entry.path.value_or(expected);
      const PathComponents components = path_components(path);
      if (components.empty() || !only_names_or_current(components) || !same_components(path, expected)) {
        state.errors.push_back("Skill '" + entry.name + "' must use path " + expected);
        continue;
      }
      // Registered before the read, so a skill file that cannot be read is reported here once and
      // not again by the leftover check.
      known.insert(split_components(path));
      skill_folders.insert({"skills", slug});
      std::string content;
      try {
        content = read_limited_inside(workspace, path, kMaxSkillFileBytes);
      } catch (const BuilderError& e) {
        state.errors.emplace_back(e.what());
        state.record_file(path, "skill", false);
        continue;
      }
      bool valid = true;
      // A missing field gives an empty optional, which is unequal to the slug, so absent and wrong
      // names are handled alike. The frontmatter must hold the cleaned slug, not the name as
      // spelled in agent.json.
      if (frontmatter_field(content, "name") != slug) {
        state.errors.push_back(path + " must have YAML frontmatter name: " + slug);
        valid = false;
      }
      const auto described = frontmatter_field(content, "description");
      // Both descriptions are required, but the one kept in the draft is from agent.json.
      if (!described || text::is_blank(*described) || text::is_blank(entry.description)) {
        state.errors.push_back(path + " and its agent.json entry must include a description");
        valid = false;
      }
      state.record_file(path, "skill", valid);
      // Added even when valid is false, so a flawed skill still appears in the draft; the recorded
      // errors keep the whole from being valid.
      skill_drafts.push_back({slug, std::string(text::trim(entry.description)), path, std::move(content)});
    }
    // front() is agent.json because its record is made before the others on each path above.
    if (state.errors.size() > errors_before) state.files.front().valid = false;
  }

  std::map<std::vector<std::string>, std::size_t> support_counts;
  for (const auto& file : workspace_files) {
    const std::vector<std::string> key = split_components(file);
    if (known.contains(key)) continue;
    // A file belongs to a skill when the folder's components begin its own: {skills, a} matches
    // {skills, a, x.md}. The size test must come first, or std::equal could read past a shorter
    // key.
    const auto folder = std::find_if(skill_folders.begin(), skill_folders.end(), [&](const auto& f) {
      return f.size() <= key.size() && std::equal(f.begin(), f.end(), key.begin());
    });
    const std::string shown = json::sanitize_utf8(file);
    if (folder == skill_folders.end()) {
      state.errors.push_back("Unsupported file in Tamsu Factory draft: " + shown);
      state.record_file(shown, "unsupported", false);
      continue;
    }
    // Invalid files count too. The list is sorted, so with the same files it is the same late ones
    // that go over the limit.
    const std::size_t count = ++support_counts[*folder];
    struct stat st {};
    const fs::path joined = workspace / file;
    // A file that cannot be inspected counts as too large and is marked invalid; the size is read
    // only after stat has filled it in.
    const bool small =
        ::stat(joined.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) <= kMaxSupportFileBytes;
    const bool valid = is_skill_bundle_file_path(file) && count <= kMaxSupportFilesPerSkill && small;
    state.record_file(shown, "skill-support", valid);
    if (!valid) state.errors.push_back("Skill support file is invalid or exceeds bundle limits: " + shown);
  }

  WorkspaceValidation out;
  if (agent && prompt) {
    DesktopAgentBuilderDraft draft;
    draft.name = std::string(text::trim(agent->name));
    draft.role = std::string(text::trim(agent->role));
    draft.description = std::string(text::trim(agent->description));
    draft.system_prompt = *prompt;
    draft.source_summary = std::string(text::trim(agent->source_summary));
    draft.boundaries = trimmed_non_empty(agent->boundaries);
    draft.access = std::string(text::trim(agent->access));
    draft.provider = agent->model.provider;
    draft.model = agent->model.model;
    draft.thinking = agent->model.thinking;
    draft.tools = trimmed_non_empty(agent->tools);
    draft.plugins = trimmed_non_empty(agent->plugins);
    draft.skills = std::move(skill_drafts);
    out.draft = std::move(draft);
  }
  // Must be set before the errors are moved out, since a moved-from vector no longer tells whether
  // there were any.
  out.validation.valid = state.errors.empty();
  out.validation.fingerprint = std::move(fingerprint);
  out.validation.errors = std::move(state.errors);
  out.validation.files = std::move(state.files);
  return out;
}

}  // namespace tamsu::desktop::chat::agent_builder
