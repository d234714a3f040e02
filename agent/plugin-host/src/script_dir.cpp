/*
 * Writes the runtime script into a fresh temporary folder and ties the folder's life to a
 * move-only object. create() makes folder and file, a move hands over the path, and the destructor
 * of the last holder deletes the folder. An empty path means nothing is owned.
 */
#include "script_dir.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/plugin_host/error.hpp"

namespace tamsu::plugin_host::detail {

namespace {

std::string system_text(int error) { return std::generic_category().message(error); }

}  // namespace

ScriptDir ScriptDir::create(std::string_view script) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "tamsu-plugin-host-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  // mkdtemp fills in the X's in place and needs a terminated, writable string.
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw PluginHostError::io("create temp dir: " + system_text(errno));
  // Owns the folder before the file is opened, so a throw below removes the folder too.
  ScriptDir made;
  made.dir_ = buffer.data();

  core::UniqueFd fd(::open(made.script().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw PluginHostError::io("write host.js: " + system_text(errno));
  try {
    core::fs::write_all(fd.get(), script);
    fd.close();  // can report a deferred write error
  } catch (const core::IoError& e) {
    throw PluginHostError::io("write host.js: " + e.message());
  }
  return made;
}

ScriptDir& ScriptDir::operator=(ScriptDir&& other) noexcept {
  if (this != &other) {
    // Takes this object's old folder and deletes it when the block ends.
    ScriptDir dropped(std::move(*this));
    dir_ = std::move(other.dir_);
    other.dir_.clear();
  }
  return *this;
}

ScriptDir::~ScriptDir() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace tamsu::plugin_host::detail
