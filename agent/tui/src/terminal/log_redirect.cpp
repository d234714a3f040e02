/*
 * Points a descriptor at a log file, or at /dev/null when that cannot be opened, for the lifetime
 * of an object; the destructor puts the saved duplicate back.
 */
#include "tamsu/tui/terminal/log_redirect.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include <spdlog/spdlog.h>

#include "tamsu/core/fs/private_files.hpp"

namespace tamsu::tui::terminal {

LogRedirect::LogRedirect(const std::filesystem::path& path, int fd) : fd_(fd), saved_(::fcntl(fd, F_DUPFD_CLOEXEC, 3)) {
  std::error_code ec;
  core::fs::create_private_directories(path.parent_path(), ec);
  core::UniqueFd file = core::fs::open_private_file(path, O_WRONLY | O_APPEND);
  if (!file) file.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  // Text still buffered belongs to the old target, so it must leave before dup2() changes where
  // the descriptor leads.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stderr);
  if (file) ::dup2(file.get(), fd_);
}

LogRedirect::~LogRedirect() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stderr);
  if (saved_) ::dup2(saved_.get(), fd_);
}

}  // namespace tamsu::tui::terminal
