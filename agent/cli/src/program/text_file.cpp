/*
 * Reads a whole file into a string; a failed open or read becomes a runtime_error carrying only
 * the cause, so a caller who wants the path shown must add it.
 */
#include "tamsu/cli/program/text_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/unique_fd.hpp"

namespace tamsu::cli::program {

std::string read_text_file(const std::filesystem::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::runtime_error(std::strerror(errno));
  try {
    return core::fs::read_all(fd.get());
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace tamsu::cli::program
