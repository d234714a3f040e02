#pragma once
// A fresh folder under the system's temporary folder for one test, removed
// with everything in it afterwards, and the small file helpers tests use on it.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamsu::testing {

// The whole content of `p` ("" when it cannot be read).
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces `p` with `text`, creating the folders above it.
inline void write_text(const std::filesystem::path& p, std::string_view text) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The permission bits of `p` (0 when it does not exist).
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The names of what the folder `dir` holds (a temporary file left behind shows here).
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Sets the process's file mode mask while the object lives, so a test of the
// modes we create does not depend on the mask it was started with.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

namespace detail {

// The folders of this process's live TempDirs, each with the process that
// made it (a forked child holds copies of its parent's, which are not its
// own to remove).
struct LiveTempDirs {
  std::mutex lock;
  std::map<std::filesystem::path, pid_t> dirs;
};

void remove_live_temp_dirs();

inline LiveTempDirs& live_temp_dirs() {
  // Never destroyed: a TempDir may go after the exit handler has run.
  static LiveTempDirs* live = [] {
    std::atexit(remove_live_temp_dirs);
    return new LiveTempDirs();
  }();
  return *live;
}

}  // namespace detail

// Removes the folders this process's live TempDirs hold. Runs at exit too: a
// test process that ends with std::exit (a death test's child, a helper test)
// skips its tests' destructors. A child ending with std::_Exit, which runs no
// exit handler, calls it first.
inline void remove_temp_dirs() {
  auto& live = detail::live_temp_dirs();
  std::lock_guard<std::mutex> held(live.lock);
  for (auto it = live.dirs.begin(); it != live.dirs.end();) {
    if (it->second != ::getpid()) {
      ++it;
      continue;
    }
    std::error_code ec;
    std::filesystem::remove_all(it->first, ec);
    it = live.dirs.erase(it);
  }
}

inline void detail::remove_live_temp_dirs() { remove_temp_dirs(); }

class TempDir {
 public:
  // `tag` only names the folder, so a leftover one shows which tests made it.
  explicit TempDir(std::string_view tag = "test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("tamsu-" + std::string(tag) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(tmpl);
    auto& live = detail::live_temp_dirs();
    std::lock_guard<std::mutex> held(live.lock);
    live.dirs[path_] = ::getpid();
  }
  ~TempDir() {
    {
      auto& live = detail::live_temp_dirs();
      std::lock_guard<std::mutex> held(live.lock);
      const auto it = live.dirs.find(path_);
      // A forked child's copy of its parent's folder is the parent's to remove.
      if (it != live.dirs.end() && it->second != ::getpid()) return;
      if (it != live.dirs.end()) live.dirs.erase(it);
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

  // Writes `content` to `rel` inside the folder; `executable` makes it a
  // program its owner can run.
  std::filesystem::path write(const std::string& rel, std::string_view content, bool executable = false) const {
    auto p = path_ / rel;
    write_text(p, content);
    if (executable) {
      namespace fs = std::filesystem;
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    return p;
  }
  std::filesystem::path mkdir(const std::string& rel) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace tamsu::testing
