#pragma once
// While the UI owns the terminal nothing else may write to it: the standard
// error stream, where the loggers write, goes to a file instead (the
// storage's "tui-debug.log") until the redirect ends. Switching the
// descriptor rather than the loggers' sinks is safe while other threads log,
// and children started meanwhile inherit the file, not the terminal.

#include <filesystem>

#include "tamsu/core/fs/unique_fd.hpp"

namespace tamsu::tui::terminal {

class LogRedirect {
 public:
  // Appends to `path` (its folder is made when missing); when it cannot be
  // opened, the records go to the null device: the terminal still gets none.
  explicit LogRedirect(const std::filesystem::path& path, int fd = 2);
  ~LogRedirect();
  LogRedirect(const LogRedirect&) = delete;
  LogRedirect& operator=(const LogRedirect&) = delete;

 private:
  int fd_;
  core::UniqueFd saved_;
};

}  // namespace tamsu::tui::terminal
