#pragma once
// Opening links in the user's default application and showing files in the
// file manager. Programs are started directly (an argument list, no shell),
// so every argument reaches the program whole.

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::desktop::opener {

class OpenerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How long the opener is waited for; one still running then is left to run
// (a browser it started may never end) and reaped in the background.
inline constexpr std::chrono::milliseconds kOpenerWait{5000};

struct ExternalCommand {
  std::string program;  // a name is looked up on PATH
  std::vector<std::string> args;
  // The standard streams from and to the null device instead of this process's.
  bool null_streams = false;
};

// Runs the command and waits for it (at most `wait`). Throws OpenerError with
// the system's text when it cannot start, or "External open command failed
// with status " and "exit status: N" / "signal: N (SIGNAME)" when it failed.
void run_external_command(const ExternalCommand& command, std::chrono::milliseconds wait = kOpenerWait);

// Opens an http, https or mailto link, or a local file given by its absolute
// path, with xdg-open; returns the trimmed text. A file opens only when it is
// a regular file without execute bits whose name is not a launcher's, a
// script's or a package's.
std::string desktop_open_external_url(std::string_view url, std::chrono::milliseconds wait = kOpenerWait);

// Shows the item in the file manager (org.freedesktop.FileManager1.ShowItems
// on the session bus); without one, opens the folder that holds it. Returns
// the trimmed path.
std::string desktop_reveal_in_finder(std::string_view path, std::chrono::milliseconds wait = kOpenerWait);

}  // namespace tamsu::desktop::opener
