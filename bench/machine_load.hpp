#pragma once
// What the benchmarks print beside their figures: the machine's load and the
// cores the run may use (pin a run with taskset to two quiet cores).

#include <sched.h>

#include <fstream>
#include <string>

namespace tamsu::bench {

// The 1, 5 and 15 minute load averages.
inline std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The cores this process may run on, "2,3".
inline std::string cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) out += (out.empty() ? "" : ",") + std::to_string(c);
  }
  return out;
}

}  // namespace tamsu::bench
