/*
 * Gathers instruction text for a working directory into one string, or nullopt when no file yields
 * text. The global file comes first, then at most one file per folder from the outermost folder
 * down to cwd. The upward walk only notes which paths exist; reading happens afterwards, and a
 * file that fails its checks is skipped without an error.
 */
#include "tamsu/runtime/agents_md.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/storage/local_paths.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::runtime::agents_md {

namespace fs = std::filesystem;

namespace {

bool has_metadata(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Opened without following into a FIFO or device: O_NONBLOCK keeps open() of a
// FIFO from waiting for a writer, and fstat on the open file decides, so the
// file checked is the file read.
std::optional<std::string> read_trusted_text(const fs::path& path) {
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  // Only a regular file owned by the effective user or root is read; another user's file in a
  // shared parent folder is ignored.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != 0)) {
    return std::nullopt;
  }
  try {
    std::string data = core::fs::read_all(fd.get());
    if (core::text::is_valid_utf8(data)) return data;
  } catch (const core::IoError&) {
  }
  return std::nullopt;
}

// Compares device and inode, so a home reached through a symlink or another spelling still
// matches; a failed stat means false.
bool same_folder(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::optional<std::string> load_agents_md(const fs::path& cwd) {
  std::vector<std::string> pieces;
  const fs::path global = core::config::global_agents_md_path();
  if (has_metadata(global)) {
    if (auto text = read_trusted_text(global)) pieces.push_back(std::move(*text));
  }

  const std::optional<fs::path> home = core::local_paths::home_directory();
  std::vector<fs::path> candidates;
  fs::path dir = cwd;
  for (;;) {
    if (has_metadata(dir / "AGENTS.md")) {
      // Existence alone decides: an AGENTS.md that later proves unreadable still hides the
      // CLAUDE.md beside it.
      candidates.push_back(dir / "AGENTS.md");
    } else if (has_metadata(dir / "CLAUDE.md")) {
      candidates.push_back(dir / "CLAUDE.md");
    }
    // Tested after the folder's own file is noted, so the repository root and home still
    // contribute theirs.
    if (has_metadata(dir / ".git")) break;
    if (home && same_folder(dir, *home)) break;
    fs::path parent = dir.parent_path();
    // The parent of "/" is itself, and that of a relative "a" is empty; either ends the walk.
    if (parent.empty() || parent == dir) break;
    dir = std::move(parent);
  }
  // Candidates run from cwd upwards, so reversing turns /r/a, /r into /r, /r/a.
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    if (auto text = read_trusted_text(*it)) pieces.push_back(std::move(*text));
  }

  if (pieces.empty()) return std::nullopt;
  std::string joined = std::move(pieces.front());
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    joined += "\n\n---\n\n";
    joined += pieces[i];
  }
  return joined;
}

}  // namespace tamsu::runtime::agents_md
