#pragma once
// Small text, path and digest helpers shared by discovery, packages and the
// skill library.

#include <filesystem>
#include <string>
#include <string_view>

namespace tamsu::cli::extensions::detail {

using Path = std::filesystem::path;

// Unicode White_Space at both ends removed; broken bytes count as text.
std::string_view trim_unicode(std::string_view s);
// ASCII white space (space, \t, \n, \v, \f, \r) at both ends removed.
std::string_view trim_ascii(std::string_view s);
std::string ascii_lower(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
// The path's text with invalid UTF-8 replaced.
std::string display(const Path& p);

std::string sha256_hex(std::string_view bytes);
// Random version-4 UUID, hyphenated lowercase.
std::string uuid_v4();

// True when `folder`'s components are a prefix of `path`'s (repeated
// separators and inner "." ignored).
bool path_is_under(const Path& path, const Path& folder);
// The canonical path's display text, or the path's own when it cannot be canonicalised.
std::string path_key(const Path& p);

// Whole file as bytes; throws IoError.
std::string read_file_bytes(const Path& p);

}  // namespace tamsu::cli::extensions::detail
