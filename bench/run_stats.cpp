// Runs one command many times and prints the medians of its wall time, its
// CPU time (user plus system, from wait4) and its peak resident set, and the
// largest peak seen:
//
//   tamsu_bench_run_stats [--runs N] [--warmup N] [--label TEXT] -- PROGRAM ARGS...
//
// The child's standard output goes to the null device; its standard error
// stays, so a failing run shows why. A run that exits non-zero ends the
// measurement with status 1. Kernel accounting has microsecond resolution,
// which the 10 ms of `/usr/bin/time -f %e` lacks for runs this short.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Sample {
  double wall_ms;
  double cpu_ms;
  double rss_mib;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double ms_of(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

bool run_once(char** argv, Sample& out) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
    ::execvp(argv[0], argv);
    std::perror(argv[0]);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return false;
  const auto end = std::chrono::steady_clock::now();
  out.wall_ms = std::chrono::duration<double, std::milli>(end - start).count();
  out.cpu_ms = ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
  out.rss_mib = usage.ru_maxrss / 1024.0;  // KiB on Linux
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  int warmup = 3;
  std::string label;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) break;
    if (arg == "--runs")
      runs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--warmup")
      warmup = std::max(0, std::atoi(argv[++i]));
    else if (arg == "--label")
      label = argv[++i];
    else
      break;
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: %s [--runs N] [--warmup N] [--label TEXT] -- PROGRAM ARGS...\n", argv[0]);
    return 2;
  }
  char** command = argv + i;
  if (label.empty()) label = command[0];

  std::vector<double> wall, cpu, rss;
  for (int n = 0; n < warmup + runs; ++n) {
    Sample s{};
    if (!run_once(command, s)) {
      std::fprintf(stderr, "%s: run %d failed\n", label.c_str(), n + 1);
      return 1;
    }
    if (n < warmup) continue;
    wall.push_back(s.wall_ms);
    cpu.push_back(s.cpu_ms);
    rss.push_back(s.rss_mib);
  }
  std::printf("%-8s wall %7.1f ms   cpu %7.1f ms   peak rss %6.1f MiB (max %.1f)   median of %d\n", label.c_str(),
              median(wall), median(cpu), median(rss), *std::max_element(rss.begin(), rss.end()), runs);
  return 0;
}
