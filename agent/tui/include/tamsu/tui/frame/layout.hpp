#pragma once
// The five regions of the screen, stacked from the top without gaps.

#include <cstdint>

namespace tamsu::tui::frame {

struct LayoutRect {
  std::uint16_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const LayoutRect&) const = default;
};

struct FrameLayout {
  LayoutRect header, transcript, status, input, bottom;
  bool operator==(const FrameLayout&) const = default;
};

}  // namespace tamsu::tui::frame
