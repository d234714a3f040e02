#pragma once
// Whether a process a test started (or saw started) still runs.

#include <fstream>
#include <string>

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

}  // namespace tamsu::testing
