#pragma once
// Reading the system clipboard (text and images) through its programs, the
// clipboard's temporary image files, pasted paths and pasted text.
//
// Every program is looked up on PATH and skipped when missing; each runs
// with standard input from the null device and a limit (2 s unless the caller
// gives another), so a clipboard program waiting on an unresponsive display
// cannot freeze typing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::tui::events::clipboard {

struct ClipboardImage {
  std::string path;
  std::uint64_t size = 0;
};

// The limit of each clipboard program.
inline constexpr std::chrono::milliseconds kProgramLimit{2000};

std::optional<std::string> try_read_clipboard_text(std::chrono::milliseconds limit = kProgramLimit);
std::optional<std::string> read_clipboard_text_command(const std::string& program, const std::vector<std::string>& args,
                                                       std::chrono::milliseconds limit = kProgramLimit);
std::optional<ClipboardImage> try_read_clipboard_image(std::chrono::milliseconds limit = kProgramLimit);
bool try_clipboard_command(const std::string& program, const std::vector<std::string>& args,
                           const std::filesystem::path& file, std::chrono::milliseconds limit = kProgramLimit);
// "<temp>/tamsu-clipboard-<pid>-<nanoseconds>.png".
std::filesystem::path clipboard_image_path();

std::string sanitize_pasted_text(std::string_view text);
std::vector<std::string> parse_pasted_local_paths(std::string_view text);
std::optional<std::string> normalize_local_path_candidate(std::string_view text);
bool is_image_path(std::string_view path);
std::string format_at_file_reference(std::string_view path);
bool should_insert_leading_space(std::string_view text, std::size_t cursor);
bool should_insert_trailing_space(std::string_view text, std::size_t cursor);
void cleanup_managed_clipboard_temp_image(const std::string& path);

}  // namespace tamsu::tui::events::clipboard
