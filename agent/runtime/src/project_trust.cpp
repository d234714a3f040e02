/*
 * Remembers which projects the user trusts, as a JSON list of project roots in the global settings
 * folder. Checking and adding both reduce the working folder to the same key and compare it as an
 * exact string with the stored ones. They differ on a damaged list: checking answers no, while
 * adding lets the error through and leaves the file as it was.
 */
#include "tamsu/runtime/project_trust.hpp"

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/atomic_file.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/storage/config.hpp"

namespace tamsu::runtime {

namespace fs = std::filesystem;
namespace config = core::config;

namespace {

constexpr const char* kFileName = "trusted-projects.json";

std::string read_file_bytes(const fs::path& file) {
  const core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw core::IoError::from_errno(errno);
  return core::fs::read_all(fd.get());
}

// The stored roots; a missing file is an empty list, anything unreadable throws IoError.
std::vector<std::string> read_trusted(const fs::path& file) {
  // Most projects have no list: answered without raising and catching an error.
  std::error_code missing;
  // Only a clear "does not exist" gives an empty list here. If the check itself fails, for example
  // for lack of permission, the read below is tried and reports the real error.
  if (!fs::exists(file, missing) && !missing) return {};
  std::string text;
  try {
    text = read_file_bytes(file);
  } catch (const core::IoError& e) {
    // The file can vanish between the check and the open, which still counts as having no list.
    if (e.kind() == core::IoError::Kind::NotFound) return {};
    throw;
  }
  try {
    const auto tree = core::json::parse_tree(text);
    const auto& list = tree.at("projects");
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.get<std::string>());
    return out;
  } catch (const std::exception& e) {
    // Broken JSON, a missing "projects" key or an entry that is not a string all become one
    // IoError, the type that is_project_trusted catches.
    throw core::IoError(core::IoError::Kind::InvalidData,
                        "unreadable trust list " + core::json::sanitize_utf8(file.native()) + ": " + e.what());
  }
}

}  // namespace

fs::path trust_list_path() { return config::preferred_global_settings_dir() / kFileName; }

fs::path trusted_project_key(const fs::path& cwd) {
  // The project base is the parent of the project's settings folder.
  return config::normalize_path(config::preferred_project_settings_dir(cwd).parent_path());
}

bool is_project_trusted(const fs::path& cwd) {
  const std::string key = trusted_project_key(cwd).native();
  try {
    const auto roots = read_trusted(trust_list_path());
    return std::find(roots.begin(), roots.end(), key) != roots.end();
  } catch (const core::IoError&) {
    // In doubt a project is not trusted, so a list that cannot be read never grants anything.
    return false;
  }
}

void trust_project(const fs::path& cwd) {
  const std::string key = trusted_project_key(cwd).native();
  const fs::path file = trust_list_path();
  // Read before anything is written: if this throws, the existing list is not replaced by one
  // holding just the new project.
  auto roots = read_trusted(file);
  // Trusting a project twice changes nothing and does not rewrite the file.
  if (std::find(roots.begin(), roots.end(), key) != roots.end()) return;
  roots.push_back(key);
  // The folder may not exist before the first project is trusted, and the file cannot be written
  // without it.
  core::fs::create_private_directories(file.parent_path());
  std::string text;
  core::json::Writer w(text, 2);
  w.begin_object().key("projects").begin_array();
  for (const auto& root : roots) w.string(root);
  w.end_array().end_object();
  text.push_back('\n');
  core::fs::write_file_atomically(file, text, {.mode = 0600});
}

}  // namespace tamsu::runtime
