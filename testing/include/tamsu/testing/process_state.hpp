#pragma once
// Whether a process a test started (or saw started) still runs, and what it has mapped.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::testing {

// True while `pid` exists and is not a zombie: a process that has exited but
// waits for a parent that never reaps it (as in containers without an init)
// counts as ended.
inline bool process_alive(int pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Whether `pid` has a library whose file name starts with `name` mapped.
inline bool maps_library(int pid, std::string_view name) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto file = line.rfind('/');
    if (file != std::string::npos && std::string_view(line).substr(file + 1).starts_with(name)) return true;
  }
  return false;
}

// The executable mappings of this program's own file, or with `library` of
// the loaded library whose file name begins so, with the KiB of each resident now.
struct CodeMapping {
  std::uintptr_t from = 0, to = 0;
  long rss_kib = 0;
};
inline std::vector<CodeMapping> code_mappings(std::string_view library = {}) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::ifstream smaps("/proc/self/smaps");
  std::vector<CodeMapping> out;
  bool code = false;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string head;
    fields >> head;
    if (head.back() != ':') {
      // A mapping's head: "from-to perms offset device inode path".
      std::string perms, offset, device, inode, path;
      fields >> perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, path);
      const std::string_view file = std::string_view(path).substr(path.rfind('/') + 1);
      code = perms == "r-xp" && (library.empty() ? path == self : file.starts_with(library));
      if (code)
        out.push_back({std::stoul(head.substr(0, head.find('-')), nullptr, 16),
                       std::stoul(head.substr(head.find('-') + 1), nullptr, 16)});
    } else if (code && head == "Rss:") {
      fields >> out.back().rss_kib;
    }
  }
  return out;
}

inline long code_rss_kib(std::string_view library = {}) {
  long kib = 0;
  for (const auto& mapping : code_mappings(library)) kib += mapping.rss_kib;
  return kib;
}

// Reads a byte of every page of that code, as a long run would have run it all.
inline void touch_code(std::string_view library = {}) {
  for (const auto& mapping : code_mappings(library)) {
    for (std::uintptr_t at = mapping.from; at < mapping.to; at += 4096)
      (void)*reinterpret_cast<const volatile char*>(at);
  }
}

}  // namespace tamsu::testing
