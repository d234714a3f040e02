#pragma once
// Test support for the task-operator runtime: a fake terminal program that
// stands in for a child, and watching the processes it leaves.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tamsu/testing/process_state.hpp"
#include "tamsu/testing/run_sync.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::runtime::task_operator::testing {

using ::tamsu::testing::read_text;
using ::tamsu::testing::run_sync;
using ::tamsu::testing::TempDir;

inline void write_executable(const std::filesystem::path& p, const std::string& body) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << body;
  ::chmod(p.c_str(), 0755);
}

// A stand-in for the terminal program. It records its arguments in
// "<folder>/argv.<pid>" (NUL-separated) and runs its last argument, the
// message, as shell code: the tests say in the message what the child does
// (print, write to standard error, sleep, exit with a status or a signal,
// leave a grandchild behind).
inline std::filesystem::path write_fake_child(const std::filesystem::path& folder) {
  auto program = folder / "fake-tamsu";
  write_executable(program,
                   "#!/bin/sh\n"
                   "printf '%s\\0' \"$@\" > \"$(dirname \"$0\")/argv.$$\"\n"
                   "for message; do :; done\n"
                   "eval \"$message\"\n");
  return program;
}

// The recorded argument lists, one per run.
inline std::vector<std::vector<std::string>> recorded_argvs(const std::filesystem::path& folder) {
  std::vector<std::vector<std::string>> all;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("argv.", 0) != 0) continue;
    std::string data = read_text(entry.path());
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (data[i] != '\0') continue;
      args.push_back(data.substr(start, i - start));
      start = i + 1;
    }
    all.push_back(std::move(args));
  }
  return all;
}

// A process that is gone or only a zombie counts as ended.
using tamsu::testing::process_alive;

// Waits up to `limit` for `done`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The pid a fake child wrote into `file`, once it is there.
inline pid_t pid_from(const std::filesystem::path& file) {
  pid_t pid = 0;
  eventually([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid) && pid > 0;
  });
  return pid;
}

}  // namespace tamsu::runtime::task_operator::testing
