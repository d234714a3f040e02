#pragma once
// Whether a process a test started (or saw started) still runs, and what it has mapped.

#include <fstream>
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

}  // namespace tamsu::testing
