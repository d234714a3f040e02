#include "tamsu/runtime/credentials/browser.hpp"

#include <mutex>
#include <thread>
#include <utility>

#include "tamsu/core/error.hpp"
#include "tamsu/core/process/child.hpp"

namespace tamsu::runtime::login {

namespace {

std::mutex& opener_mutex() {
  static std::mutex m;
  return m;
}

std::string& opener() {
  static std::string program = "xdg-open";
  return program;
}

}  // namespace

bool try_open_browser(std::string_view url) {
  core::process::Command command;
  {
    std::lock_guard lock(opener_mutex());
    command.program = opener();
  }
  // xdg-open takes no "--" and refuses any argument that begins with "-",
  // so the address can never become one of its options.
  command.args = {std::string(url)};
  command.stdin_mode = core::process::Stdio::Null;
  command.stdout_mode = core::process::Stdio::Null;
  command.stderr_mode = core::process::Stdio::Null;
  core::process::Child child;
  try {
    child = core::process::Child::spawn(command);
  } catch (const core::IoError&) {
    return false;
  }
  std::thread([child = std::move(child)]() mutable {
    try {
      child.wait_and_release();
    } catch (const core::IoError&) {
      // Waiting failed; dropping the child still reaps it.
    }
  }).detach();
  return true;
}

ScopedBrowserOpener::ScopedBrowserOpener(std::string program) {
  std::lock_guard lock(opener_mutex());
  previous_ = std::exchange(opener(), std::move(program));
}

ScopedBrowserOpener::~ScopedBrowserOpener() {
  std::lock_guard lock(opener_mutex());
  opener() = std::move(previous_);
}

}  // namespace tamsu::runtime::login
