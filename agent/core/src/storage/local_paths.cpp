/*
 * Turns a user-written path into one usable from a base folder: a leading "~" becomes the home
 * folder from the environment, and a relative result is joined to the base.
 */
#include "tamsu/core/storage/local_paths.hpp"

#include <string>

#include "tamsu/core/env.hpp"

namespace tamsu::core::local_paths {

std::optional<std::filesystem::path> home_directory() {
  std::optional<std::string> home = env::get("HOME");
  // USERPROFILE counts only when HOME is unset; an empty HOME ends the search and yields no home.
  if (!home) home = env::get("USERPROFILE");
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home);
}

std::filesystem::path resolve_local_path(const std::filesystem::path& base, std::string_view text) {
  const std::optional<std::filesystem::path> home = home_directory();
  if (!text.empty() && text.front() == '@') text.remove_prefix(1);

  std::filesystem::path result;
  if (home && text == "~") {
    result = *home;
  } else if (home && text.substr(0, 2) == "~/") {
    // Further slashes go too, since joining an absolute path would discard the home folder: "~//x"
    // gives "x" under home.
    std::string_view rest = text.substr(2);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    result = rest.empty() ? *home : *home / std::filesystem::path(rest);
  } else {
    result = std::filesystem::path(text);
  }
  if (result.is_absolute()) return result;
  return base / result;
}

}  // namespace tamsu::core::local_paths
