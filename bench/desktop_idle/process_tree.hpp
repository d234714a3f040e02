#pragma once
// The processes of a window under its program, read from /proc: each one's
// parent, processor ticks, name and memory, for the desktop benchmarks.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tamsu/core/process/child.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop {

struct Stat {
  int parent = 0;
  long ticks = 0;  // user + system
};

inline std::optional<Stat> read_stat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
  if (f.size() < 13) return std::nullopt;
  return Stat{std::stoi(f[1]), std::stol(f[11]) + std::stol(f[12])};
}

inline std::string comm(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// `root` and every process under it.
inline std::vector<int> tree(int root) {
  std::map<int, int> parents;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto s = read_stat(std::stoi(name))) parents[std::stoi(name)] = s->parent;
  }
  std::vector<int> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, parent] : parents)
      if (parent == out[i]) out.push_back(pid);
  return out;
}

inline int web_process(int root) {
  for (int pid : tree(root))
    if (comm(pid).starts_with("WebKitWebProces")) return pid;
  return -1;
}

// Threads by name, "name×count" largest first.
inline std::string threads(int pid) {
  std::map<std::string, int> names;
  std::error_code gone;  // a process that ended since the tree was read has none
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", gone))
    ++names[comm(std::stoi(task.path().filename().string()))];
  std::vector<std::pair<int, std::string>> sorted;
  int total = 0;
  for (const auto& [name, count] : names) sorted.emplace_back(-count, name), total += count;
  std::sort(sorted.begin(), sorted.end());
  std::string out = std::to_string(total) + ":";
  for (const auto& [count, name] : sorted) out += " " + name + "×" + std::to_string(-count);
  return out;
}

inline long kib(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == field) {
      in >> value;
      return value;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

// A process's memory mappings counted by what they hold, from the text of
// its /proc/<pid>/smaps. WebKit's allocator gives a free run of pages back
// by marking it "not in core dumps" (VmFlags "dd"), which splits the run off
// its region until the pages are taken again, so the runs it gave back and
// the pieces in use between them count apart; its regions are mapped
// without reserve ("nr"). Each thread's stack comes with a guard page that
// no one may touch ("---p").
struct Mappings {
  int all = 0;
  int libraries = 0, fonts = 0, other_files = 0, shared_memory = 0;
  int heap_in_use = 0, heap_given_back = 0, compiled_code = 0, guards = 0, other_anonymous = 0;
};

inline void count_mapping(Mappings& out, const std::string& perms, const std::string& path, const std::string& flags) {
  ++out.all;
  const std::string file = path.substr(0, path.find(" (deleted)"));
  const std::string name = std::filesystem::path(file).filename().string();
  const auto has_flag = [&](const char* flag) {
    return (" " + flags + " ").find(std::string(" ") + flag + " ") != std::string::npos;
  };
  if (path.starts_with("/memfd:") || path.starts_with("/dev/shm/") || path.starts_with("/SYSV")) {
    ++out.shared_memory;
  } else if (path.starts_with("/")) {
    if (name.find(".so") != std::string::npos)
      ++out.libraries;
    else if (file.find("/fonts/") != std::string::npos || name.ends_with(".ttf") || name.ends_with(".otf"))
      ++out.fonts;
    else
      ++out.other_files;
  } else if (!path.empty()) {
    ++out.other_anonymous;  // [heap], [stack], [vdso], …
  } else if (perms.find('x') != std::string::npos) {
    ++out.compiled_code;  // JavaScriptCore's is the only anonymous memory that runs
  } else if (perms.starts_with("---")) {
    ++out.guards;  // a guard page, or address space reserved and not yet used
  } else if (perms.starts_with("rw") && has_flag("dd")) {
    ++out.heap_given_back;
  } else if (perms.starts_with("rw") && has_flag("nr")) {
    ++out.heap_in_use;
  } else {
    ++out.other_anonymous;
  }
}

inline Mappings count_mappings(std::istream& smaps) {
  Mappings out;
  std::string line, perms, path, flags;
  bool open = false;  // a mapping's head was read and it is not counted yet
  while (std::getline(smaps, line)) {
    const auto colon = line.find(':');
    if (colon != std::string::npos && line.find(' ') > colon) {
      // A field of the mapping above; its flags come last.
      if (line.starts_with("VmFlags:")) flags = line.substr(colon + 1);
      continue;
    }
    if (open) count_mapping(out, perms, path, flags);
    // A mapping's head: "start-end perms offset dev inode [path]".
    std::istringstream head(line);
    std::string range, offset, dev, inode;
    open = static_cast<bool>(head >> range >> perms >> offset >> dev >> inode);
    path.clear();
    flags.clear();
    std::getline(head >> std::ws, path);
  }
  if (open) count_mapping(out, perms, path, flags);
  return out;
}

inline Mappings mappings(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  return count_mappings(in);
}

inline std::string describe(const Mappings& m) {
  return std::to_string(m.all) + ": heap in use " + std::to_string(m.heap_in_use) + ", heap given back " +
         std::to_string(m.heap_given_back) + ", other anonymous " + std::to_string(m.other_anonymous) +
         ", compiled code " + std::to_string(m.compiled_code) + ", guards " + std::to_string(m.guards) +
         ", libraries " + std::to_string(m.libraries) + ", fonts " + std::to_string(m.fonts) + ", other files " +
         std::to_string(m.other_files) + ", shared memory " + std::to_string(m.shared_memory);
}

// A process's processor time in ms (its threads' that ended included), and its main thread's alone.
inline std::pair<double, double> processor_ms(int pid) {
  const auto stat = read_stat(pid);
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
  double main_ns = 0;
  in >> main_ns;
  return {stat ? static_cast<double>(stat->ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) : 0,
          main_ns / 1e6};
}

// A bare window's own home and data folders, removed with it. A window
// session names its folders in the run's environment and removes them when
// it ends, so a bare window started after it would make them again there.
class BareHome {
 public:
  void apply(core::process::Command& command) const {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
      command.env_changes.emplace_back(name, (dir_.path() / name).string());
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  testing::TempDir dir_{"bare-window-home"};
};

// The environments to run the window under, one after another in the same
// run: `TAMSU_BENCH_WINDOW_ENVS` lists them apart by spaces, each's variables
// apart by commas ("JSC_useDFGJIT=1 JSC_useDFGJIT=0,JSC_useFTLJIT=0"), "-"
// for none of its own; unset, one window with none.
inline std::vector<std::vector<std::pair<std::string, std::string>>> window_envs() {
  std::vector<std::vector<std::pair<std::string, std::string>>> out;
  const char* listed = std::getenv("TAMSU_BENCH_WINDOW_ENVS");
  std::istringstream words(listed != nullptr ? listed : "-");
  for (std::string word; words >> word;) {
    auto& env = out.emplace_back();
    std::istringstream vars(word);
    for (std::string var; std::getline(vars, var, ',');)
      if (const auto eq = var.find('='); eq != std::string::npos)
        env.emplace_back(var.substr(0, eq), var.substr(eq + 1));
  }
  if (out.empty()) out.emplace_back();
  return out;
}

inline std::string env_name(const std::vector<std::pair<std::string, std::string>>& env) {
  std::string out;
  for (const auto& [name, value] : env) out += (out.empty() ? "" : ",") + name + "=" + value;
  return out.empty() ? "-" : out;
}

// The variables of a process's environment that start with `prefix`, as "NAME=value" apart by spaces.
inline std::string environment(int pid, const std::string& prefix) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::string out;
  for (std::string var; std::getline(in, var, '\0');)
    if (var.starts_with(prefix)) out += (out.empty() ? "" : " ") + var;
  return out.empty() ? "none" : out;
}

// Rss and Pss of `root` and every process under it, in MiB.
inline std::pair<double, double> summed_memory(int root) {
  long rss = 0, pss = 0;
  for (int pid : tree(root)) {
    rss += kib(pid, "Rss:");
    pss += kib(pid, "Pss:");
  }
  return {rss / 1024.0, pss / 1024.0};
}

}  // namespace tamsu::desktop
