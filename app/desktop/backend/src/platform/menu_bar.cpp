#include "tamsu/desktop/platform/menu_bar.hpp"

#include <mutex>

namespace tamsu::desktop::platform {

namespace {

struct Registry {
  std::mutex mutex;
  std::unique_ptr<StatusItem> item;
  std::uint64_t count = 0;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::string title_for_count(std::uint64_t count) {
  if (count == 0) return "";
  if (count > 99) return "99+";
  return std::to_string(count);
}

std::string tooltip_for_count(std::uint64_t count) {
  if (count == 0) return "Tamsu";
  if (count == 1) return "Tamsu, 1 unread message";
  return "Tamsu, " + std::to_string(count) + " unread messages";
}

const std::string& menu_bar_glyph_rgba() {
  // A rounded square with a "T" cut out of it, drawn once.
  static const std::string glyph = [] {
    constexpr int kSize = 36;
    std::string pixels(kSize * kSize * 4, '\0');
    auto inside_rounded = [](int x, int y) {
      constexpr int kMin = 3, kMax = 32, kRadius = 7;
      if (x < kMin || x > kMax || y < kMin || y > kMax) return false;
      int cx = x < kMin + kRadius ? kMin + kRadius : (x > kMax - kRadius ? kMax - kRadius : x);
      int cy = y < kMin + kRadius ? kMin + kRadius : (y > kMax - kRadius ? kMax - kRadius : y);
      return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= kRadius * kRadius;
    };
    auto in_letter = [](int x, int y) {
      return (y >= 10 && y <= 14 && x >= 10 && x <= 25) || (x >= 16 && x <= 19 && y >= 10 && y <= 27);
    };
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        std::size_t at = static_cast<std::size_t>((y * kSize + x) * 4);
        bool on = inside_rounded(x, y) && !in_letter(x, y);
        // Light grey reads on the dark panels desktops use and on light ones.
        pixels[at] = pixels[at + 1] = pixels[at + 2] = static_cast<char>(0xE0);
        pixels[at + 3] = static_cast<char>(on ? 0xFF : 0x00);
      }
    }
    return pixels;
  }();
  return glyph;
}

void install_menu_bar_item(std::unique_ptr<StatusItem> item) {
  std::lock_guard lock(registry().mutex);
  registry().item = std::move(item);
  if (!registry().item) {
    registry().count = 0;
    return;
  }
  if (registry().count != 0) registry().item->set_title(title_for_count(registry().count));
  registry().item->set_tooltip(tooltip_for_count(registry().count));
}

void setup_menu_bar(const StatusItemActions& actions) { install_menu_bar_item(make_indicator_item(actions)); }

bool desktop_set_menu_bar_unread_count(std::uint64_t count) {
  std::lock_guard lock(registry().mutex);
  registry().count = count;
  if (!registry().item) return false;
  registry().item->set_title(title_for_count(count));
  registry().item->set_tooltip(tooltip_for_count(count));
  return true;
}

}  // namespace tamsu::desktop::platform
