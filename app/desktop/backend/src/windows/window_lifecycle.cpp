#include "tamsu/desktop/windows/window_lifecycle.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tamsu/core/env.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::windows {

bool update_relaunch_requested(std::span<const std::string> args) {
  for (const auto& arg : args) {
    if (arg == kUpdateRelaunchFlag) return true;
  }
  return false;
}

bool update_relaunch_requested() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return update_relaunch_requested(args);
}

void show_and_focus_main_window(shell::App& app) {
  shell::Window* window = app.window(kMainWindowLabel);
  if (window == nullptr) return;
  if (auto error = window->show()) fmt::print(stderr, "[tamsu] Unable to show main window: {}\n", *error);
  if (auto error = window->unminimize()) fmt::print(stderr, "[tamsu] Unable to unminimize main window: {}\n", *error);
  if (auto error = window->focus()) fmt::print(stderr, "[tamsu] Unable to focus main window: {}\n", *error);
  std::fflush(stderr);
}

namespace {

struct StartEnvironment {
  std::mutex mutex;
  std::optional<std::vector<std::string>> variables;  // "NAME=value"
};

StartEnvironment& start_environment() {
  static StartEnvironment recorded;
  return recorded;
}

}  // namespace

void record_start_environment() {
  auto variables = core::env::snapshot();
  // The launcher's start-up token belongs to this start (GTK takes it out of
  // the environment once read); a new instance must not reuse it.
  std::erase_if(variables, [](const std::string& variable) {
    return variable.starts_with("DESKTOP_STARTUP_ID=") || variable.starts_with("XDG_ACTIVATION_TOKEN=");
  });
  std::lock_guard lock(start_environment().mutex);
  start_environment().variables = std::move(variables);
}

std::optional<std::string> start_relaunch(const std::filesystem::path& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return fmt::format("{}: {}", program.string(), std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fmt::format("{} is not a regular file", program.string());

  // Everything the children touch is made before the fork: between fork and
  // exec only async-signal-safe calls run.
  const std::string path = program.string();
  const std::string flag(kUpdateRelaunchFlag);
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(flag.c_str()), nullptr};
  std::optional<std::vector<std::string>> variables;
  {
    std::lock_guard lock(start_environment().mutex);
    variables = start_environment().variables;
  }
  std::vector<char*> envp;
  if (variables) {
    for (auto& variable : *variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fmt::format("pipe: {}", std::strerror(errno));

  // The intermediate child starts the new instance and ends at once, so the
  // instance belongs to no process of ours and nothing waits for it.
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fmt::format("fork: {}", std::strerror(err));
  }
  if (child == 0) {
    ::setsid();
    const pid_t instance = ::fork();
    if (instance != 0) ::_exit(instance < 0 ? 1 : 0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (variables) {
      ::execve(argv[0], argv, envp.data());
    } else {
      ::execv(argv[0], argv);
    }
    const int err = errno;
    [[maybe_unused]] auto written = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the relaunch could not fork";
  if (got == static_cast<ssize_t>(sizeof exec_error)) return fmt::format("{}: {}", path, std::strerror(exec_error));
  return std::nullopt;
}

namespace {

// The file check and the start are blocking work: they run on the pool, and
// the answer follows from there. On success the application exits with the
// restart code, so the exit skips the offline presence.
void relaunch_after_update(const shell::CommandCall& call, shell::CommandReply reply) {
  shell::App& app = call.app();
  // The job reaches the app only from the main thread, where it runs only
  // while the app does.
  shell::MainThread& main = app.main_thread();
  tools::post_blocking([&main, &app, program = app.executable(), reply]() mutable {
    if (start_relaunch(program)) {
      reply.reject(std::string(kRelaunchFailure));
      return;
    }
    main.post([&app, reply]() mutable {
      app.request_exit(shell::kRestartExitCode);
      reply.resolve_null();
    });
  });
}

}  // namespace

void register_window_lifecycle_commands(shell::CommandRegistry& registry) {
  registry.add_sync(shell::CommandOwner::Windows, "desktop_relaunch_after_update", relaunch_after_update);
}

}  // namespace tamsu::desktop::windows
