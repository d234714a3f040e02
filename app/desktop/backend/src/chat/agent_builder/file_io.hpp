#pragma once
// The builder's small file helpers: whole-file reads that report the
// system's error text, and folder creation with private modes.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tamsu::desktop::chat::agent_builder::file_io {

// A failed call, its text the system's ("No such file or directory").
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole file (following links); FileError on failure.
std::string read_bytes(const std::filesystem::path& path);
// The whole file as UTF-8 text; FileError also for bytes that are not UTF-8.
std::string read_text(const std::filesystem::path& path);
// Replaces the file atomically (0600 when new, an existing file keeps its mode).
void replace_file(const std::filesystem::path& path, std::string_view bytes);
// `dir` and its missing parents (0700); the error code's text on failure.
void create_directories(const std::filesystem::path& dir);
// The names in `dir`, sorted byte by byte; FileError when it cannot be listed.
std::vector<std::string> sorted_names(const std::filesystem::path& dir);
// Whether the metadata of `path` can be read, following links.
bool exists(const std::filesystem::path& path);

std::string error_text(const std::error_code& ec);

}  // namespace tamsu::desktop::chat::agent_builder::file_io
