#pragma once
// The block that replaces one reference to an existing path.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tamsu::runtime::input_files::detail {

struct Block {
  std::string text;
  bool is_image = false;
};

// `st` is the path's metadata (links followed). None when the path is a file
// that cannot be read: not a regular file, or a failed open or read.
std::optional<Block> make_block(const std::filesystem::path& path, const struct stat& st, const std::string& display);

}  // namespace tamsu::runtime::input_files::detail
