#pragma once
// Opening links in the user's default application and showing files in the
// file manager. Programs are started directly (an argument list, no shell),
// so every argument reaches the program whole.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::desktop::platform {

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

// What a local file is handed to: its application (xdg-open, which picks it
// by the file's name and content) or the file manager, to show it in its folder.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual void open(const std::string& path) = 0;
  virtual void reveal(const std::string& path) = 0;
};

// The kinds of content a local file is opened as: pictures, PDF, plain text,
// audio and video, office documents.
enum class Viewable { Picture, Pdf, Text, Media, Office };

// What `file` holds when it is viewable: its content, sniffed from its first
// bytes (and a zip's directory), is one of the kinds, and its name has an
// ending of that kind, or none at all when the content alone says the kind
// (never for a container such as a zip). Plain text is valid UTF-8 without
// NUL that begins neither with "#!" nor with markup ("<") and holds no
// desktop entry. Nothing for anything else: scripts, programs, launchers,
// packages, archives, markup, and names that end otherwise.
std::optional<Viewable> viewable_content(const std::filesystem::path& file);

enum class Opening { Opened, Revealed };

// A received file at `path` (absolute): opened when it is a regular file
// that no one may execute whose content is viewable, else shown in its folder.
Opening open_local_file(const std::string& path, Launcher& launcher);

// Opens an http, https or mailto link with xdg-open, or a local file given by
// its absolute path as open_local_file does; returns the trimmed text.
std::string desktop_open_external_url(std::string_view url, std::chrono::milliseconds wait = kOpenerWait);

// Shows the item in the file manager (org.freedesktop.FileManager1.ShowItems
// on the session bus); without one, opens the folder that holds it. Returns
// the trimmed path.
std::string desktop_reveal_in_finder(std::string_view path, std::chrono::milliseconds wait = kOpenerWait);

}  // namespace tamsu::desktop::platform
