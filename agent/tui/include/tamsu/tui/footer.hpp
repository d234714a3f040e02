#pragma once
// The chrome around the transcript: the header with the title and key hints,
// the status rows with the spinner or the idle hint, and the footer with the
// session's context (or the open menu in its place). Every line returned is
// cut and padded to the width; a width or height of 0 gives no lines.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/cancel.hpp"

namespace tamsu::tui {

class TuiState;

std::vector<std::string> render_header(const TuiState& state, std::size_t width);
std::vector<std::string> render_status_lines(const TuiState& state, std::size_t width, std::size_t height);
std::vector<std::string> render_footer(const TuiState& state, std::size_t width, std::size_t height);

std::vector<std::string> pad_footer_lines(std::vector<std::string> lines, std::size_t width, std::size_t height);
// The context-usage figure ("85%/200k") turns yellow above 70 and red above 90.
std::string style_footer_left(std::string_view text);
// The execution-mode label ("mode ...") bold, in accent for yolo.
std::string style_footer_right(std::string_view text);
std::string format_plain_status_line(std::string_view status);
std::optional<std::string> queued_preview_status_text(const TuiState& state);

// The checked-out branch ("detached" for a detached HEAD git reports without
// a name); nothing when git is missing, fails, has not answered within
// `limit` or before `cancel`. It waits for git: run it off the event loop.
inline constexpr std::chrono::milliseconds kGitBranchLimit{2000};
std::optional<std::string> detect_git_branch(const std::filesystem::path& directory,
                                             std::chrono::milliseconds limit = kGitBranchLimit,
                                             std::optional<core::CancellationToken> cancel = std::nullopt);

}  // namespace tamsu::tui
