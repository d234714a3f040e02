// Runs one command many times and prints the medians of its wall time, its
// CPU time (user plus system, from wait4) and its peak resident set, and the
// largest peak seen:
//
//   tamsu_bench_run_stats [--runs N] [--warmup N] [--label TEXT] -- PROGRAM ARGS...
//       [--vs [--label TEXT] -- FLOOR ARGS...]
//
// With a second command after "--vs" the two run in turn (A B A B ...), both
// are reported, and then A over B: the median of the pair-by-pair ratios of
// wall and CPU time, which holds when the machine's speed drifts, and the
// ratio of the median peaks.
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

struct Command {
  std::string label;
  char** argv = nullptr;
  std::vector<double> wall, cpu, rss;
};

void report(const Command& c, int runs) {
  std::printf("%-8s wall %7.1f ms   cpu %7.1f ms   peak rss %6.1f MiB (max %.1f)   median of %d\n", c.label.c_str(),
              median(c.wall), median(c.cpu), median(c.rss), *std::max_element(c.rss.begin(), c.rss.end()), runs);
}

std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(b[i] > 0 ? a[i] / b[i] : 0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  int warmup = 3;
  std::vector<Command> commands(1);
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
      commands[0].label = argv[++i];
    else
      break;
  }
  if (i >= argc) {
    std::fprintf(stderr,
                 "usage: %s [--runs N] [--warmup N] [--label TEXT] -- PROGRAM ARGS... "
                 "[--vs [--label TEXT] -- FLOOR ARGS...]\n",
                 argv[0]);
    return 2;
  }
  commands[0].argv = argv + i;
  // A second command follows "--vs", its own "--label" and "--".
  for (int j = i; j < argc; ++j) {
    if (std::string_view(argv[j]) != "--vs") continue;
    argv[j] = nullptr;
    Command floor;
    int k = j + 1;
    if (k + 1 < argc && std::string_view(argv[k]) == "--label") {
      floor.label = argv[k + 1];
      k += 2;
    }
    if (k < argc && std::string_view(argv[k]) == "--") ++k;
    if (k >= argc) {
      std::fprintf(stderr, "%s: nothing to run after --vs\n", argv[0]);
      return 2;
    }
    floor.argv = argv + k;
    commands.push_back(std::move(floor));
    break;
  }
  for (auto& c : commands) {
    if (c.label.empty()) c.label = c.argv[0];
  }

  for (int n = 0; n < warmup + runs; ++n) {
    for (auto& c : commands) {
      Sample s{};
      if (!run_once(c.argv, s)) {
        std::fprintf(stderr, "%s: run %d failed\n", c.label.c_str(), n + 1);
        return 1;
      }
      if (n < warmup) continue;
      c.wall.push_back(s.wall_ms);
      c.cpu.push_back(s.cpu_ms);
      c.rss.push_back(s.rss_mib);
    }
  }
  for (const auto& c : commands) report(c, runs);
  if (commands.size() == 2) {
    const auto& a = commands[0];
    const auto& b = commands[1];
    std::printf("%s / %s: wall %.2fx   cpu %.2fx   peak rss %.2fx   (pair by pair, median)\n", a.label.c_str(),
                b.label.c_str(), median(ratios(a.wall, b.wall)), median(ratios(a.cpu, b.cpu)),
                median(a.rss) / median(b.rss));
  }
  return 0;
}
