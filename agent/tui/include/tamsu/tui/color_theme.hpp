#pragma once
// The user's colour theme: an index into the six themes of the setting.

#include <cstdint>

namespace tamsu::tui {

enum class ColorTheme : std::uint8_t { Pink = 0, Lavender = 1, Ocean = 2, Mint = 3, Sunset = 4, Slate = 5 };

}  // namespace tamsu::tui
