#include "tamsu/desktop/platform/opener.hpp"

#include <string.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "platform/file_manager_dbus.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::desktop::opener {

namespace fs = std::filesystem;

namespace {

std::string status_text(const core::process::ExitStatus& status) {
  if (status.code) return "exit status: " + std::to_string(*status.code);
  int signal = status.signal.value_or(0);
  const char* name = ::sigabbrev_np(signal);
  return "signal: " + std::to_string(signal) + (name != nullptr ? " (SIG" + std::string(name) + ")" : "");
}

// The link's scheme in lower case, when it has one.
std::optional<std::string> scheme_of(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme.front())) return std::nullopt;
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return core::text::ascii_lower(scheme);
}

// Names the system would run rather than show: launchers, scripts, packages
// and self-running images.
bool runnable_name(const fs::path& path) {
  static constexpr std::string_view kRunnable[] = {
      ".desktop",    ".sh",      ".bash", ".zsh", ".fish", ".csh", ".ksh", ".command", ".run", ".bin", ".appimage",
      ".flatpakref", ".flatpak", ".snap", ".deb", ".rpm",  ".py",  ".pl",  ".rb",      ".jar", ".exe", ".msi"};
  const std::string extension = core::text::ascii_lower(path.extension().string());
  for (std::string_view e : kRunnable)
    if (extension == e) return true;
  return false;
}

// A local file the system may open: a regular file (also behind links) that
// no one may execute and whose names do not say it runs.
bool openable_file(const fs::path& path) {
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  if (ec) return false;
  const fs::file_status status = fs::status(target, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  constexpr fs::perms exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  if ((status.permissions() & exec) != fs::perms::none) return false;
  return !runnable_name(path) && !runnable_name(target);
}

}  // namespace

void run_external_command(const ExternalCommand& command, std::chrono::milliseconds wait) {
  core::process::Command spawn;
  spawn.program = command.program;
  spawn.args = command.args;
  auto mode = command.null_streams ? core::process::Stdio::Null : core::process::Stdio::Inherit;
  spawn.stdin_mode = mode;
  spawn.stdout_mode = mode;
  spawn.stderr_mode = mode;
  core::process::Child child;
  try {
    child = core::process::Child::spawn(spawn);
  } catch (const core::IoError& e) {
    throw OpenerError(e.message());
  }
  std::optional<core::process::ExitStatus> status;
  try {
    status = child.wait_for(wait);
  } catch (const core::IoError& e) {
    throw OpenerError(e.message());
  }
  if (!status) {
    // Still running: leave it (and whatever it started) to run, and reap it once it ends.
    std::thread([child = std::move(child)]() mutable {
      try {
        child.wait_and_release();
      } catch (const core::IoError&) {
        // Dropping the child reaps it all the same.
      }
    }).detach();
    return;
  }
  if (!status->success()) throw OpenerError("External open command failed with status " + status_text(*status));
}

std::string desktop_open_external_url(std::string_view url, std::chrono::milliseconds wait) {
  std::string trimmed(core::text::trim(url));
  if (trimmed.empty()) throw OpenerError("URL is required");
  if (trimmed.starts_with('/')) {
    // A received file opens in its application, never as a program.
    if (!openable_file(trimmed)) throw OpenerError("Only files that cannot run as programs can be opened");
    // An absolute path never begins with "-", so it cannot be taken for an option.
    run_external_command({"xdg-open", {trimmed}}, wait);
    return trimmed;
  }
  auto scheme = scheme_of(trimmed);
  if (!scheme || (*scheme != "http" && *scheme != "https" && *scheme != "mailto")) {
    throw OpenerError("Only http, https and mailto links can be opened");
  }
  // The URL begins with its scheme, so xdg-open can never take it for an option.
  run_external_command({"xdg-open", {trimmed}}, wait);
  return trimmed;
}

std::string desktop_reveal_in_finder(std::string_view path, std::chrono::milliseconds wait) {
  std::string trimmed(core::text::trim(path));
  if (trimmed.empty()) throw OpenerError("Path is required");
  std::error_code ec;
  fs::path absolute = fs::absolute(trimmed, ec);
  if (ec) absolute = trimmed;
  bool exists = fs::exists(fs::symlink_status(absolute, ec));
  if (exists && show_items_in_file_manager(absolute, wait)) return trimmed;
  // xdg-open reports a missing item through its status. An absolute path
  // never begins with "-", so it cannot be taken for an option.
  fs::path target = exists ? absolute.parent_path() : absolute;
  run_external_command({"xdg-open", {target.string()}}, wait);
  return trimmed;
}

}  // namespace tamsu::desktop::opener
