/*
 * Checks the menu bar item's title, tooltip and glyph, and that setting an unread count fails
 * while there is no item to show it.
 */
#include "tamsu/desktop/menu_bar.hpp"

#include <gtest/gtest.h>

#include "tamsu/testing/error_of.hpp"

namespace tamsu::desktop::menu_bar {
namespace {

using testing::error_of;

// The title stops at "99+" to stay short, while the tooltip spells out the full number up to the
// largest 64-bit count. Just 1 takes the singular, and 0 leaves the title empty.
TEST(MenuBarTexts, TitleAndTooltipFollowTheCount) {
  struct Case {
    std::uint64_t count;
    const char* title;
    const char* tooltip;
  } cases[] = {
      {0, "", "Tamsu"},
      {1, "1", "Tamsu, 1 unread message"},
      {2, "2", "Tamsu, 2 unread messages"},
      {99, "99", "Tamsu, 99 unread messages"},
      {100, "99+", "Tamsu, 100 unread messages"},
      {18446744073709551615ull, "99+", "Tamsu, 18446744073709551615 unread messages"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(title_for_count(c.count), c.title) << c.count;
    EXPECT_EQ(tooltip_for_count(c.count), c.tooltip) << c.count;
  }
}

TEST(MenuBarTexts, TheGlyphIsAShapeOnTransparency) {
  const std::string& glyph = menu_bar_glyph_rgba();
  // Four bytes a pixel make 5184 bytes 1296 pixels. The loop below starts at 3 and steps by 4, so
  // it reads the alpha bytes alone.
  ASSERT_EQ(glyph.size(), 5184u);
  std::size_t opaque = 0, clear = 0;
  for (std::size_t i = 3; i < glyph.size(); i += 4) (glyph[i] == 0 ? clear : opaque)++;
  EXPECT_GT(opaque, 200u);
  EXPECT_GT(clear, 200u);
  EXPECT_EQ(glyph[3], 0);  // the corner is outside the shape
}

// Order matters inside: the process keeps one item from the first install on.
TEST(MenuBarCount, FailsBeforeTheItemExists) {
  EXPECT_EQ(error_of<MenuBarError>([] { desktop_set_menu_bar_unread_count(3); }),
            "Tamsu menu bar item is unavailable.");
}

}  // namespace
}  // namespace tamsu::desktop::menu_bar
