/*
 * Helpers that turn paths and names into comparable or printable text, and one that reads a file
 * whole. The path helpers build on each other: path_key normalizes and then goes through display.
 */
#include "util.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::runtime::extensions::detail {

std::string lossy_utf8(std::string_view s) { return core::json::sanitize_utf8(s); }

std::string display(const Path& p) { return lossy_utf8(p.native()); }

std::string path_key(const Path& p) { return display(core::config::normalize_path(p)); }

std::string read_file_bytes(const Path& p) {
  const core::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  // errno is taken before any other call can overwrite it.
  if (!fd) throw core::IoError::from_errno(errno);
  return core::fs::read_all(fd.get());
}

std::set<std::string> disabled_set(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const auto& name : names) {
    std::string n = core::text::ascii_lower(core::text::trim(name));
    // The set merges spellings, so " Foo " and "foo" both end up as one "foo".
    if (!n.empty()) out.insert(std::move(n));
  }
  return out;
}

}  // namespace tamsu::runtime::extensions::detail
