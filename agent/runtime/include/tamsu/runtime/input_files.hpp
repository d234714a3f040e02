#pragma once
// "@path" references in a prompt: every reference that names an existing file
// or folder is replaced by a block describing it (contents, an outline, a
// directory tree, an image note or a metadata note); images are collected as
// attachments, files that exist but cannot be read become warnings.
//
// The expansion reads whatever path the text names (absolute, "~", ".."), so
// it must only see the owner's own text: under the shared execution policy
// the text comes back unchanged.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsu::tools {
enum class ToolExecutionPolicy : std::uint8_t;
}

namespace tamsu::runtime::input_files {

struct ExpandedInputFiles {
  std::string text;
  // Display path of every expanded reference, in the order met (twice when
  // referenced twice).
  std::vector<std::string> referenced_files;
  // Resolved path of every reference expanded as an image; the caller attaches them.
  std::vector<std::filesystem::path> image_paths;
  // "Could not read file {}" per reference whose file existed but could not be read.
  std::vector<std::string> warnings;
};

// What one expansion cost, for measurements.
struct ExpansionCounters {
  std::size_t stat_calls = 0;
};

// How a block names its path: relative to the working folder when the path
// lies under it (as a reference typed there reads), or by its whole path (a
// file the user attached, which the working folder says nothing about).
enum class ReferenceNames : std::uint8_t { RelativeToCwd, Whole };

// Never fails. Metadata lookups are cached for the one call, and a candidate
// path that is longer than the system's path limit, or has a component over
// the name limit, is never looked up (it cannot exist).
ExpandedInputFiles expand_at_file_references(std::string_view text, const std::filesystem::path& cwd,
                                             tools::ToolExecutionPolicy policy, ExpansionCounters* counters = nullptr,
                                             ReferenceNames names = ReferenceNames::RelativeToCwd);

// A reference may start at the start of the text, after white space, or after
// "(", "[" or "{". `at` is the position of the at sign.
bool is_at_reference_boundary(std::string_view text, std::size_t at);

// The byte position just after the reference and the path text to resolve:
// the longest run of words after the at sign naming an existing path, else a
// quoted path (backslash escapes), else the text up to the next white space.
std::optional<std::pair<std::size_t, std::string>> parse_at_reference(std::string_view text, std::size_t at,
                                                                      const std::filesystem::path& cwd);

// "file://" URLs without a host or with "localhost" give their decoded local
// path; anything else is a local path for `cwd` ("~" is the home folder, one
// leading at sign is dropped). Never fails.
std::filesystem::path resolve_reference_path(std::string_view path_text, const std::filesystem::path& cwd);

// "image/png", "image/jpeg", "image/gif" or "image/webp" by extension, else none.
std::optional<std::string> image_mime_type(const std::filesystem::path& path);

// Appends the tree lines of `dir` (two spaces per level, folders first, then
// by name byte by byte; at most 120 entries, four levels) and raises `count`.
// Never fails: what cannot be listed or read is skipped.
void collect_directory_tree(const std::filesystem::path& dir, std::size_t depth, std::size_t& count,
                            std::vector<std::string>& lines);

}  // namespace tamsu::runtime::input_files
