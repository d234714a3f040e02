#pragma once
// The last component of a path as the desktop names files and folders.

#include <optional>
#include <string_view>

namespace tamsu::runtime::desktop {

// The last normal component: "." parts and trailing slashes do not count, and
// a path ending in ".." (or the root alone) has none.
inline std::optional<std::string_view> path_file_name(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") last = part;
    i = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

}  // namespace tamsu::runtime::desktop
