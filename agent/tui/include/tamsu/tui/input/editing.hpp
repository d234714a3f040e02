#pragma once
// Character steps through the input text and the display text of a
// submitted prompt. Cursors are byte offsets on UTF-8 character boundaries.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::tui::input {

std::size_t next_boundary(std::string_view text, std::size_t position);
std::size_t previous_boundary(std::string_view text, std::size_t position);
// The chip labels of the images, then the text, one per line.
std::string format_submitted_user_message(std::string_view text, const std::vector<std::string>& image_paths);

}  // namespace tamsu::tui::input
