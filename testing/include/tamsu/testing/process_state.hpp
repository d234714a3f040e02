#pragma once
// Whether a process a test started (or saw started) still runs, and what it has mapped.

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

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

// KiB resident in `pid`'s mappings whose name (a file's path, "[heap]", empty for none) `counts`.
inline long resident_kib(int pid, bool (*counts)(const std::string& name)) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  long kib = 0;
  bool counted = false;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string first, perms, offset, device, inode, name;
    fields >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      fields >> perms >> offset >> device >> inode >> name;
      counted = counts(name);
    } else if (counted && first == "Rss:") {
      long rss = 0;
      fields >> rss;
      kib += rss;
    }
  }
  return kib;
}

// KiB resident in `pid`'s C heap (its brk segment).
inline long c_heap_kib(int pid) {
  return resident_kib(pid, [](const std::string& name) { return name == "[heap]"; });
}

}  // namespace tamsu::testing
