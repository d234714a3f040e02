#pragma once
// CPU time of the calling thread: what a timing test compares, since wall
// time on a loaded machine also counts the time other processes ran.

#include <time.h>

#include <chrono>

namespace tamsu::testing {

inline std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace tamsu::testing
