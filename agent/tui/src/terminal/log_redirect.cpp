#include "tamsu/tui/terminal/log_redirect.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include <spdlog/spdlog.h>

namespace tamsu::tui::terminal {

LogRedirect::LogRedirect(const std::filesystem::path& path, int fd)
    : fd_(fd), saved_(::fcntl(fd, F_DUPFD_CLOEXEC, 3)) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  core::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!file) file.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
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
