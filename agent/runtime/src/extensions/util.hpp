#pragma once
// Small text and path helpers shared by discovery, packages and the skill
// library; UTF-8 text itself is core::text's.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::runtime::extensions::detail {

using Path = std::filesystem::path;

// Invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
// The path's text with invalid UTF-8 replaced.
std::string display(const Path& p);

// The canonical path's display text, or the path's own when it cannot be canonicalised.
std::string path_key(const Path& p);

// Whole file as bytes; throws IoError.
std::string read_file_bytes(const Path& p);

// The skill names a settings list disables: trimmed, in lower case, blanks dropped.
std::set<std::string> disabled_set(const std::vector<std::string>& names);

}  // namespace tamsu::runtime::extensions::detail
