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

// This program's own file's executable mappings, with the KiB of each resident now.
struct CodeMapping {
  std::uintptr_t from = 0, to = 0;
  long rss_kib = 0;
};
inline std::vector<CodeMapping> own_code_mappings() {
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
      code = path == self && perms == "r-xp";
      if (code)
        out.push_back({std::stoul(head.substr(0, head.find('-')), nullptr, 16),
                       std::stoul(head.substr(head.find('-') + 1), nullptr, 16)});
    } else if (code && head == "Rss:") {
      fields >> out.back().rss_kib;
    }
  }
  return out;
}

inline long own_code_rss_kib() {
  long kib = 0;
  for (const auto& mapping : own_code_mappings()) kib += mapping.rss_kib;
  return kib;
}

// Reads a byte of every page of this program's code, as a long run would have run it all.
inline void touch_own_code() {
  for (const auto& mapping : own_code_mappings()) {
    for (std::uintptr_t at = mapping.from; at < mapping.to; at += 4096)
      (void)*reinterpret_cast<const volatile char*>(at);
  }
}

}  // namespace tamsu::testing
