/*
 * Decides whether a write may go to a path, and reaches its folder in a way that holds up while
 * other processes change the tree. check_write_target works on names: it resolves the target to a
 * canonical path and compares that with the workspace root. open_beneath takes the resulting root
 * and relative path and repeats the rule on open folder descriptors, first with a single kernel
 * call and otherwise one component at a time. Its result names an entry relative to an open
 * folder, so later work need not resolve the full path again.
 */
#include "workspace_io.hpp"
#include "tamsu/core/text/utf8.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <system_error>
#include <vector>

namespace tamsu::tools::detail {

namespace stdfs = std::filesystem;
using core::IoError;
using core::TamsuError;

namespace {

// Limits both the dangling links in canonical_write_target and the links of one walk: 40 are
// followed, the next one fails with ELOOP. This is what ends a cycle of links.
constexpr int kMaxLinks = 40;

std::string outside_message(std::string_view label, const stdfs::path& where, const stdfs::path& root) {
  return std::string(label) + " is restricted to the workspace in safety mode: " + where.string() + " is outside " +
         root.string();
}

TamsuError git_folder_refusal(std::string_view label, const stdfs::path& where) {
  return TamsuError::tool(std::string(label) + " is refused in safety mode: " + where.string() +
                          " is inside a .git folder, whose settings and hooks git runs as code");
}

}  // namespace

// Comparing components rather than text keeps "/work/app2" from passing as a path below
// "/work/app".
bool starts_with_components(const stdfs::path& path, const stdfs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator of the root shows up as an empty last component.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool is_git_folder_name(std::string_view name) { return core::text::ascii_iequals(name, ".git"); }

// Climbs from the target to the nearest ancestor that exists and puts the names passed on the way
// back afterwards. For "/w/new/a.txt" with only "/w" present, `missing` becomes {"a.txt", "new"},
// and the result is the canonical "/w" plus "new/a.txt".
stdfs::path canonical_write_target(const stdfs::path& target) {
  std::error_code ec;
  std::vector<stdfs::path> missing;
  stdfs::path current = target;
  int hops = 0;
  for (;;) {
    // exists() follows links, so a dangling link counts as missing here and is caught by the next
    // test.
    if (stdfs::exists(current, ec)) break;
    if (stdfs::is_symlink(current, ec)) {
      // A dangling link is written through, so it is judged by where it points.
      if (++hops > kMaxLinks) throw TamsuError::io(IoError::from_errno(ELOOP));
      stdfs::path link = stdfs::read_symlink(current, ec);
      if (ec) throw TamsuError::io(IoError::from_error_code(ec));
      // A relative link is read from the folder that holds the link.
      current = link.is_absolute() ? link : current.parent_path() / link;
      continue;
    }
    stdfs::path last = current.filename();
    if (last == "." ||
        (last.empty() && !current.native().empty() && current.native().back() == '/' && current.has_relative_path())) {
      // "a/." and "a/" name "a".
      current = current.parent_path();
      continue;
    }
    // ".." after a missing folder has no real parent to look up, so it is refused instead of being
    // cancelled out as text. An empty name means that nothing is left to climb.
    if (last.empty() || last == "..") {
      throw TamsuError::tool("Cannot resolve write target outside filesystem root: " + target.string());
    }
    missing.push_back(last);
    // A missing relative name without a folder, such as "a.txt", ends here too, so targets should
    // be absolute.
    if (!current.has_parent_path() || current.parent_path() == current) {
      throw TamsuError::tool("Cannot resolve write target parent for " + target.string());
    }
    current = current.parent_path();
  }
  stdfs::path base = stdfs::canonical(current, ec);
  if (ec) throw TamsuError::io(IoError::from_error_code(ec));
  // Names were collected from the leaf upwards, hence the reverse order.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) base /= *it;
  return base;
}

WriteTarget check_write_target(const ToolContext& ctx, const stdfs::path& target, std::string_view label,
                               bool refuse_git) {
  WriteTarget out{target, std::nullopt, {}};
  // Without a root in the result, the write is not confined.
  if (ctx.execution_policy == ToolExecutionPolicy::Yolo) return out;
  std::error_code ec;
  stdfs::path root = stdfs::canonical(ctx.cwd, ec);
  if (ec) root = ctx.cwd;
  stdfs::path canonical = canonical_write_target(target);
  if (!starts_with_components(canonical, root)) throw TamsuError::tool(outside_message(label, canonical, root));
  // Both paths are canonical at this point, so the difference has no ".." in it. A target that is
  // the root itself gives ".", which is cleared; open_beneath reports an empty path as EISDIR.
  out.relative = canonical.lexically_relative(root);
  if (out.relative == ".") out.relative.clear();
  if (refuse_git) {
    // Looks only at components below the root, so a workspace that itself lies inside a .git
    // folder is not refused for that.
    for (const auto& part : out.relative) {
      if (is_git_folder_name(part.native())) throw git_folder_refusal(label, canonical);
    }
  }
  out.root = std::move(root);
  return out;
}

namespace {

// O_PATH yields a handle for further *at calls without needing read permission on the folder. With
// O_NOFOLLOW a link fails to open, which the walk relies on to notice it.
core::UniqueFd open_folder_at(int dir, const std::string& name) {
  return core::UniqueFd(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Also false when the entry is missing or cannot be examined.
bool is_link_at(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::string read_link_at(int dir, const std::string& name) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
    if (n < 0) throw IoError::from_errno(errno);
    // readlinkat cuts a long target without an error, so a completely filled buffer may be
    // incomplete. A 300-byte target fills the 256 bytes first and is read whole on the second try
    // with 512.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// One call for the usual case: every folder on the way exists and none is a
// link. Anything else (a link, a missing folder, a kernel without openat2)
// is left to the walk.
std::optional<core::UniqueFd> open_folder_directly(int root_fd, const stdfs::path& folder) {
  // Shared by all calls: once the kernel has refused, later calls skip the attempt. Relaxed order
  // is enough, as the flag guards no other data and a late reader merely tries once more.
  static std::atomic<bool> unavailable{false};
  if (unavailable.load(std::memory_order_relaxed)) return std::nullopt;
  struct open_how how = {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // An empty folder means that the file lies directly in the root, but the system call does not
  // accept an empty path.
  const char* path = folder.empty() ? "." : folder.c_str();
  long fd = ::syscall(SYS_openat2, root_fd, path, &how, sizeof how);
  if (fd >= 0) return core::UniqueFd(static_cast<int>(fd));
  // ENOSYS before Linux 5.6; EPERM where a seccomp filter refuses the call.
  if (errno == ENOSYS || errno == EPERM) unavailable.store(true, std::memory_order_relaxed);
  return std::nullopt;
}

}  // namespace

BeneathEntry open_beneath(const stdfs::path& root, const stdfs::path& relative, bool create_folders,
                          std::string_view label) {
  // The descriptor pins the root: later steps start from this folder even if its path is renamed
  // meanwhile.
  core::UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) throw IoError::from_errno(errno);

  std::deque<std::string> pending;
  bool plain = true;  // no ".", "..", or .git: the direct open may serve
  for (const auto& part : relative) {
    const std::string& name = part.native();
    if (name.empty() || name == "." || name == ".." || is_git_folder_name(name)) plain = false;
    pending.push_back(name);
  }
  if (pending.empty()) throw IoError::from_errno(EISDIR);

  if (plain) {
    if (auto dir = open_folder_directly(root_fd.get(), relative.parent_path())) {
      std::string name = pending.back();
      // The direct open covered only the parent folder, so the last component is tested
      // separately. If it is a link, the walk starts from the root with `pending` still complete.
      if (!is_link_at(dir->get(), name)) return {std::move(*dir), name, root / relative};
    }
  }

  // The walk: the folders entered below the root, each held open.
  struct Level {
    core::UniqueFd fd;
    std::string name;
  };
  // Keeping each folder open lets ".." return to the one the walk came from, by dropping the last
  // level. Asking the kernel for ".." could lead elsewhere if a folder was moved.
  std::vector<Level> levels;
  auto top = [&] { return levels.empty() ? root_fd.get() : levels.back().fd.get(); };
  auto here = [&] {
    stdfs::path p = root;
    for (const auto& level : levels) p /= level.name;
    return p;
  };
  const auto root_depth = static_cast<std::size_t>(std::distance(root.begin(), root.end()));
  // Where the rest of the walk would lead from `base`, for the refusal.
  auto leads_to = [&](stdfs::path base) {
    for (const auto& name : pending) base /= name;
    return base.lexically_normal();
  };
  int links = 0;
  // Puts the components of the link `name` in `top()` in front of the rest.
  auto follow = [&](const std::string& name) {
    if (++links > kMaxLinks) throw IoError::from_errno(ELOOP);
    stdfs::path target = read_link_at(top(), name);
    std::vector<std::string> parts;
    if (target.is_absolute()) {
      // An absolute target restarts the walk at the root. With root "/w", a link to "/w/b/c"
      // clears the levels and leaves "b" and "c" to walk, each checked like any other component.
      if (!starts_with_components(target, root)) throw TamsuError::tool(outside_message(label, leads_to(target), root));
      levels.clear();
      std::size_t skipped = 0;
      for (const auto& part : target) {
        if (skipped++ >= root_depth) parts.push_back(part.native());
      }
    } else {
      for (const auto& part : target) parts.push_back(part.native());
    }
    // With "x" still pending, a link to "b/c" makes the rest "b", "c", "x". A relative target
    // starts at top(), because the link itself was not entered as a level.
    pending.insert(pending.begin(), parts.begin(), parts.end());
  };

  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    const bool last = pending.empty();
    if (name.empty() || name == "." || name == "..") {
      if (name == "..") {
        // At the root, ".." would leave the workspace, so it is refused before anything is opened.
        if (levels.empty()) throw TamsuError::tool(outside_message(label, leads_to(root.parent_path()), root));
        levels.pop_back();
      }
      // The path ends in a folder, not a file.
      if (last) throw IoError::from_errno(EISDIR);
      continue;
    }
    // Checked during the walk as well, since names may come from a link target and not just from
    // the path that was checked earlier.
    if (is_git_folder_name(name)) throw git_folder_refusal(label, here() / name);
    if (last) {
      // A link as last component is resolved too, so the returned entry names the file behind it.
      // Its target may add components, in which case the walk goes on.
      if (is_link_at(top(), name)) {
        follow(name);
        continue;
      }
      // Hands the open folder to the caller. here() uses only the level names, so it still works
      // after the descriptor was moved out.
      core::UniqueFd dir = levels.empty() ? std::move(root_fd) : std::move(levels.back().fd);
      return {std::move(dir), name, here() / name};
    }
    // After creating a folder the loop opens it like an existing one, which also detects a link
    // put there meanwhile. If the folder keeps vanishing, three creations are tried, then ENOENT
    // is thrown.
    for (int attempt = 0;; ++attempt) {
      core::UniqueFd dir = open_folder_at(top(), name);
      if (dir.get() >= 0) {
        levels.push_back({std::move(dir), name});
        break;
      }
      // Saved at once, because the calls below overwrite errno.
      const int error = errno;
      if (error == ENOENT && create_folders && attempt < 3) {
        // Another process may create it meanwhile; then it is opened as found.
        if (::mkdirat(top(), name.c_str(), 0777) != 0 && errno != EEXIST) throw IoError::from_errno(errno);
        continue;
      }
      // Opening a link with O_NOFOLLOW fails with one of these codes, but so does a regular file
      // in the place of a folder (ENOTDIR). is_link_at tells them apart, and the file case is
      // thrown as it is.
      if ((error == ENOTDIR || error == ELOOP) && is_link_at(top(), name)) {
        follow(name);
        break;
      }
      throw IoError::from_errno(error);
    }
  }
  // A link's target ended the path with a folder.
  throw IoError::from_errno(EISDIR);
}

}  // namespace tamsu::tools::detail
