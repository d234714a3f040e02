/*
 * Reports where the desktop's runtime and carried program lie, and reads and writes a short list
 * of named text files inside the repository. Both file commands go through one path check, which
 * returns the path to open or throws WorkspaceError. The runtime's location comes from a workspace
 * file under the source root, with built-in defaults when that file can't be used. Registered
 * commands take their arguments on the calling side and do the file work on the pool.
 */
#include "tamsu/desktop/workspace/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "shell/pool_reply.hpp"
#include "tamsu/core/fs/atomic_file.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"
#include "tamsu/runtime/desktop/paths.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"

#ifndef TAMSU_DESKTOP_SOURCE_ROOT
#error "the build passes the desktop's source root"
#endif
#ifndef TAMSU_DESKTOP_TARGET_TRIPLE
#error "the build passes the target triple of the carried program"
#endif

namespace tamsu::desktop::workspace {

namespace fs = std::filesystem;
namespace json = core::json;
namespace text = core::text;
using runtime::desktop::display_path;

namespace {

// Compared with the last path component only and case-sensitively, so docs/AGENTS.md passes this
// list and agents.md does not.
constexpr std::array<std::string_view, 5> kAllowedNames = {"settings.json", "identity.md", "config.json", "AGENTS.md",
                                                           "CLAUDE.md"};

[[noreturn]] void fail_with(const std::error_code& ec) { throw WorkspaceError(ec.message()); }

// Every stat failure reads as absent, including a directory that may not be searched.
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// fs::canonical needs the whole path to exist, so a missing component ends here with the system's
// message.
fs::path canonical_or_fail(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) fail_with(ec);
  return out;
}

// Component by component, so /repo-other is not inside /repo.
bool inside(const fs::path& path, const fs::path& root) {
  // Purely lexical: both paths must already be canonical, or a ".." or a link in one of them would
  // make the answer meaningless.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A root such as /repo/ iterates as "/", "repo" and an empty element; the empty one must not
    // be compared with the path's next component.
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The repository root made canonical first, so a checkout reached through a
// symbolic link still holds its own files.
fs::path repository_root(const WorkspaceLayout& layout) {
  // The source root sits two levels below the repository: /repo/app/desktop gives /repo/. This
  // lexical form is also the fallback when canonicalisation fails.
  fs::path lexical = (layout.source_root / ".." / "..").lexically_normal();
  std::error_code ec;
  fs::path resolved = fs::canonical(lexical, ec);
  return ec ? lexical : resolved;
}

std::string read_whole(const fs::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw WorkspaceError(std::strerror(errno));
  // Read errors are turned into WorkspaceError like open errors, so callers such as
  // load_workspace_config need only one catch.
  try {
    return core::fs::read_all(fd.get());
  } catch (const std::exception& e) {
    throw WorkspaceError(e.what());
  }
}

}  // namespace

WorkspaceLayout built_layout() { return {TAMSU_DESKTOP_SOURCE_ROOT, TAMSU_DESKTOP_TARGET_TRIPLE}; }

// Accepts either an array of two strings, path then binary, or an object. Bad JSON, a repeated
// field and a missing field all give nullopt, so the caller can't tell them apart.
std::optional<WorkspaceConfig> parse_workspace_config(std::string_view content) {
  try {
    json::Value v = json::parse(content);
    std::optional<std::string> path, binary;
    // Builds a field reader that fills its slot once. The slot is held by reference, so it must
    // outlive the read_struct call.
    auto once = [](std::optional<std::string>& slot, std::string_view key) {
      return [&slot, key](const json::Value& x) {
        if (slot)
          throw json::ReadError(json::ReadError::Kind::DuplicateField, "duplicate field `" + std::string(key) + "`");
        slot = json::read_string(x);
      };
    };
    if (v.is_array()) {
      json::read_struct(v, "WorkspaceConfig",
                        {{"tamsuRuntimePath", json::Required, once(path, "tamsuRuntimePath")},
                         {"tamsuRuntimeBinary", json::Required, once(binary, "tamsuRuntimeBinary")}},
                        {.positional = true});
    } else {
      // Old and new key names share a slot, so a file that gives both tamsuRuntimePath and
      // ovraAgentPath is a duplicate and is rejected whole.
      json::read_struct(v, "WorkspaceConfig",
                        {{"tamsuRuntimePath", json::Optional, once(path, "tamsuRuntimePath")},
                         {"ovraAgentPath", json::Optional, once(path, "tamsuRuntimePath")},
                         {"tamsuRuntimeBinary", json::Optional, once(binary, "tamsuRuntimeBinary")},
                         {"ovraAgentBinary", json::Optional, once(binary, "tamsuRuntimeBinary")}});
    }
    // The object form marks its fields optional because either name may supply a value; this is
    // where a field given under neither name is caught.
    if (!path || !binary) return std::nullopt;
    return WorkspaceConfig{std::move(*path), std::move(*binary)};
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
}

// Falls back as a unit: a file with a good path but no binary yields both defaults, never a mix.
// No error reaches the caller, not even for an unreadable file.
WorkspaceConfig load_workspace_config(const fs::path& source_root) {
  const WorkspaceConfig defaults{std::string(kDefaultRuntimePath), std::string(kDefaultRuntimeBinary)};
  std::string content;
  try {
    content = read_whole(source_root / kWorkspaceFileName);
  } catch (const WorkspaceError&) {
    return defaults;
  }
  if (!text::is_valid_utf8(content)) return defaults;
  return parse_workspace_config(content).value_or(defaults);
}

std::string desktop_workspace_status(const WorkspaceLayout& layout) {
  const WorkspaceConfig config = load_workspace_config(layout.source_root);
  // Joining with an absolute runtime_path replaces the source root, so a configured /opt/rt is
  // used as it stands, and the manifest and binary are then sought beneath it.
  const fs::path runtime_dir = layout.source_root / config.runtime_path;
  const fs::path manifest = runtime_dir / kBuildManifest;
  const fs::path binary = runtime_dir / config.runtime_binary;
  const fs::path carried = layout.source_root / "backend" / "binaries" / ("tamsu-" + layout.target_triple);

  std::string out;
  json::Writer w(out);
  w.begin_object().key("appRoot").string(display_path(layout.source_root));
  w.key("workspaceFile").string(display_path(layout.source_root / kWorkspaceFileName));
  w.key("tamsuRuntime").begin_object().key("label").string("Tamsu runtime");
  w.key("repoPath").string(display_path(runtime_dir)).key("exists").boolean(path_exists(runtime_dir)).end_object();
  // The tamsuRuntime object was closed on the line before, so these keys sit beside it at the top
  // level.
  w.key("buildManifestExists").boolean(path_exists(manifest));
  w.key("expectedBinaryPath").string(display_path(binary)).key("binaryExists").boolean(path_exists(binary));
  w.key("sidecars").begin_array().begin_object().key("label").string("Tamsu runtime");
  w.key("bundledPath").string(display_path(carried)).key("exists").boolean(path_exists(carried));
  w.end_object().end_array().end_object();
  return out;
}

// Checks run from cheap to costly: text and name first, then the file system. The write flag only
// picks the refusal message; the rules are the same for reading and writing.
fs::path resolve_allowed_workspace_text_path(const WorkspaceLayout& layout, std::string_view path, bool write) {
  std::string_view trimmed = text::trim(path);
  if (trimmed.empty()) throw WorkspaceError("Path is required");
  const fs::path relative{std::string(trimmed)};
  if (relative.is_absolute()) throw WorkspaceError("Path must be repo-relative");
  // A path without a file name gives no value here and is refused like a name off the list.
  auto name = runtime::desktop::path_file_name(trimmed);
  const bool allowed = name && std::find(kAllowedNames.begin(), kAllowedNames.end(), *name) != kAllowedNames.end();
  if (!allowed) {
    throw WorkspaceError(write ? "Writing is only allowed for repo-relative agent identity and config files"
                               : "Reading is only allowed for agent identity and config files");
  }
  const fs::path root = repository_root(layout);
  const fs::path candidate = root / relative;
  // An existing file is resolved through its links before the containment test, so a link inside
  // the repository that leads outside is refused. The resolved path is returned, and a write
  // therefore goes to the link's target.
  if (path_exists(candidate)) {
    fs::path resolved = canonical_or_fail(candidate);
    if (!inside(resolved, root)) throw WorkspaceError("Path must stay inside the repo");
    return resolved;
  }
  if (!candidate.has_parent_path()) {
    throw WorkspaceError("Path must have a parent directory");
  }
  // A file that doesn't exist yet can't be made canonical, so its parent is tested instead. For
  // ../other/config.json the parent resolves outside the root and is refused; a missing parent
  // fails in canonical_or_fail.
  fs::path parent = canonical_or_fail(candidate.parent_path());
  if (!inside(parent, root)) throw WorkspaceError("Path must stay inside the repo");
  return candidate;
}

std::string desktop_read_workspace_text_file(const WorkspaceLayout& layout, std::string_view path) {
  // A missing file can pass the path check; the open in read_whole then reports it.
  const fs::path file = resolve_allowed_workspace_text_path(layout, path, false);
  std::string content = read_whole(file);
  // The content goes into a JSON string, which has to be valid text, so other bytes are refused
  // rather than replaced.
  if (!text::is_valid_utf8(content)) throw WorkspaceError("stream did not contain valid UTF-8");
  return content;
}

std::string desktop_write_workspace_text_file(const WorkspaceLayout& layout, std::string_view path,
                                              std::string_view contents) {
  const fs::path file = resolve_allowed_workspace_text_path(layout, path, true);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) fail_with(ec);
  try {
    // A failed write leaves the old file whole.
    core::fs::write_file_atomically(file, contents, {.mode = 0644, .keep_existing_mode = true});
  } catch (const std::exception& e) {
    throw WorkspaceError(e.what());
  }
  // Names the file actually written, which can differ from the requested path when a link was
  // followed.
  return display_path(file);
}

// Each handler holds its own copy of the layout, so the commands don't depend on the caller's
// object after registration.
void register_commands(shell::CommandRegistry& registry, WorkspaceLayout layout) {
  using shell::CommandCall;
  using shell::CommandOwner;
  using shell::CommandReply;
  // The pool reply expects finished JSON. File text and paths must be quoted and escaped first,
  // whereas the status is already a JSON object.
  auto quoted = [](const std::string& value) {
    std::string out;
    json::append_quoted(out, value);
    return out;
  };
  registry.add_sync(
      CommandOwner::Workspace, "desktop_workspace_status", [layout](const CommandCall&, CommandReply reply) {
        shell::answer_json_from_pool(std::move(reply), [layout] { return desktop_workspace_status(layout); });
      });
  registry.add_sync(CommandOwner::Workspace, "desktop_read_workspace_text_file",
                    [layout, quoted](const CommandCall& call, CommandReply reply) {
                      // Arguments are taken out before the work is posted: the job runs later on
                      // the pool and must not hold on to the call.
                      std::string path = call.args().string("path");
                      shell::answer_json_from_pool(std::move(reply), [layout, quoted, path] {
                        return quoted(desktop_read_workspace_text_file(layout, path));
                      });
                    });
  registry.add_sync(CommandOwner::Workspace, "desktop_write_workspace_text_file",
                    [layout, quoted](const CommandCall& call, CommandReply reply) {
                      auto args = call.args();
                      std::string path = args.string("path"), contents = args.string("contents");
                      shell::answer_json_from_pool(std::move(reply), [layout, quoted, path, contents] {
                        return quoted(desktop_write_workspace_text_file(layout, path, contents));
                      });
                    });
}

void register_commands(shell::CommandRegistry& registry) { register_commands(registry, built_layout()); }

}  // namespace tamsu::desktop::workspace
