#pragma once
// The animated activity line of the status row: a cycling glyph, the activity
// text with a light band sweeping across it, and a playful activity word that
// changes every few seconds; the whole line reddens when the model has been
// quiet for a while. Colours come from the user's colour theme.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/tui/color_theme.hpp"

namespace tamsu::tui::spinner {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct ThemeColours {
  Rgb primary, secondary;
};

ThemeColours theme_colours(ColorTheme theme);
// Each component primary + (secondary - primary) * 0.45, rounded.
Rgb border_colour(ColorTheme theme);
inline constexpr Rgb kStallColour{171, 43, 63};

// "\x1b[38;2;r;g;bm" of the primary (title) or border colour; empty when the
// process-wide theme has no colours.
std::string title_escape(ColorTheme theme);
std::string border_escape(ColorTheme theme);

enum class Season : std::uint8_t { Flowers = 0, Snow = 1 };
// The base frames forward and back again (11 frames, 9 in compatibility mode).
std::vector<std::string> bounce(Season season);

// A uniform whole number in [0, bound); bound >= 1.
using RandomSource = std::function<std::uint32_t(std::uint32_t bound)>;
// A generator seeded from the system's entropy.
RandomSource default_random_source();

const std::array<std::string_view, 30>& vibe_words();
std::string_view random_vibe(const RandomSource& random);
// Never the current word when the list holds it.
std::string_view random_vibe_excluding(std::string_view current, const RandomSource& random);

inline constexpr std::uint32_t kWordFadeMs = 320;

class SpinnerState {
 public:
  explicit SpinnerState(Season season, RandomSource random = default_random_source());

  // One 80 ms tick.
  void tick();
  std::string render(std::string_view message, std::size_t width) const;

  // Switches the animation (frames rebuilt, step clock cleared) when it differs.
  void set_season(Season season);
  // A model event arrived: the line stops reddening.
  void note_model_event() { quiet_ticks = 0; }

  std::vector<std::string> frames;
  std::string word;
  std::uint64_t total_ticks = 0;
  std::uint64_t quiet_ticks = 0;
  std::uint32_t step_clock = 0;
  std::uint32_t step_count = 0;
  std::uint32_t word_duration = 0;
  std::uint32_t word_age = 0;
  std::uint32_t word_fade = kWordFadeMs;
  float stall_intensity = 0.0f;
  Season season = Season::Flowers;
  ColorTheme color_theme = ColorTheme::Slate;

 private:
  std::uint32_t draw_word_duration();
  RandomSource random_;
};

// Appends the activity word, cluster by cluster, stopping before the first
// that would pass `budget` columns (no ellipsis).
void render_vibe_segment(std::uint32_t word_fade, std::string& out, std::string_view word, std::size_t budget,
                         const ThemeColours& colours, float stall_intensity);

}  // namespace tamsu::tui::spinner
