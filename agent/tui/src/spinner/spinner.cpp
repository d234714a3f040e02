/*
 * Animates a one-line progress indicator: a bouncing glyph, an optional message with a light band
 * sweeping over it, and a playful word that changes every few seconds. Each tick advances the
 * counters by a fixed 80 ms, and rendering derives glyph, band and colours from them without
 * changing them, so the two can run at different rates. As the quiet period grows, the colours
 * drift towards a stall colour and the sweep stops.
 */
#include "tamsu/tui/spinner/spinner.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/core/text/width.hpp"
#include "tamsu/tui/theme.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::tui::spinner {
namespace {

constexpr std::uint32_t kTickMs = 80;
constexpr std::string_view kReset = "\x1b[0m";

std::uint8_t channel(float v) {
  long r = std::lround(v);
  return static_cast<std::uint8_t>(std::clamp<long>(r, 0, 255));
}

Rgb mix(Rgb a, Rgb b, float t) {
  return {channel(a.r + (static_cast<float>(b.r) - a.r) * t), channel(a.g + (static_cast<float>(b.g) - a.g) * t),
          channel(a.b + (static_cast<float>(b.b) - a.b) * t)};
}

void append_fg(std::string& out, Rgb c) {
  fmt::format_to(std::back_inserter(out), "\x1b[38;2;{};{};{}m", c.r, c.g, c.b);
}

std::string fg(Rgb c) {
  std::string out;
  append_fg(out, c);
  return out;
}

Rgb stall_blend(Rgb primary, float intensity) {
  if (intensity <= 0.0f) return primary;
  return mix(primary, kStallColour, std::min(intensity, 1.0f));
}

std::size_t cluster_width(std::string_view cluster) {
  std::size_t w = 0;
  std::size_t i = 0;
  while (i < cluster.size()) w += char_width(core::text::next_char(cluster, i));
  return w;
}

// 1 - d/3 inside three columns of the band's centre, else 0.
float band(float distance) {
  distance = std::fabs(distance);
  return distance <= 3.0f ? 1.0f - distance / 3.0f : 0.0f;
}

}  // namespace

ThemeColours theme_colours(ColorTheme theme) {
  switch (theme) {
    case ColorTheme::Pink: return {{0xff, 0xb6, 0xc1}, {0xff, 0xda, 0xe9}};
    case ColorTheme::Lavender: return {{0xc8, 0xb4, 0xe6}, {0xe6, 0xd7, 0xff}};
    case ColorTheme::Ocean: return {{0x82, 0xbe, 0xdc}, {0xb4, 0xdc, 0xf5}};
    case ColorTheme::Mint: return {{0x96, 0xdc, 0xc8}, {0xc8, 0xf5, 0xe6}};
    case ColorTheme::Sunset: return {{0xf0, 0xb4, 0x8c}, {0xff, 0xdc, 0xc3}};
    case ColorTheme::Slate: break;
  }
  return {{0x8a, 0xbe, 0xb7}, {0x00, 0xd7, 0xff}};
}

Rgb border_colour(ColorTheme theme) {
  auto c = theme_colours(theme);
  // For Slate this mixes (138, 190, 183) with (0, 215, 255): 138 - 138 * 0.45 = 75.9, and after
  // rounding the result is (76, 201, 215).
  return mix(c.primary, c.secondary, 0.45f);
}

std::string title_escape(ColorTheme theme) {
  if (tui::theme().reset.empty()) return {};
  return fg(theme_colours(theme).primary);
}

std::string border_escape(ColorTheme theme) {
  if (tui::theme().reset.empty()) return {};
  return fg(border_colour(theme));
}

std::vector<std::string> bounce(Season season) {
  std::vector<std::string> base;
  if (compatibility_mode_enabled()) {
    base = season == Season::Snow ? std::vector<std::string>{".", "*", "+", "*", "."}
                                  : std::vector<std::string>{".", "o", "O", "o", "."};
  } else {
    base = season == Season::Snow ? std::vector<std::string>{"·", "❅", "❆", "❄", "❆", "❅"}
                                  : std::vector<std::string>{"·", "❀", "❁", "✿", "❁", "❀"};
  }
  std::vector<std::string> frames = base;
  // Appends the way back without repeating the last glyph: i is already lowered when the body
  // runs, so it starts at size - 2 and ends at 0. Six glyphs give 6 + 5 = 11 frames.
  for (std::size_t i = base.size() - 1; i-- > 0;) frames.push_back(base[i]);
  return frames;
}

RandomSource default_random_source() {
  // Copies of the returned function share one engine, so they continue one sequence instead of
  // repeating it. Results run from 0 to bound - 1, and a bound of 0 is treated as 1 to avoid
  // wrapping.
  auto engine = std::make_shared<std::mt19937>(std::random_device{}());
  return [engine](std::uint32_t bound) {
    return std::uniform_int_distribution<std::uint32_t>(0, std::max<std::uint32_t>(bound, 1) - 1)(*engine);
  };
}

const std::array<std::string_view, 30>& vibe_words() {
  static constexpr std::array<std::string_view, 30> words{
      "Thinking",           "Inferring",    "Processing",      "Generating",    "Composing",    "Considering",
      "Contemplating",      "Deliberating", "Determining",     "Imagining",     "Musing",       "Pondering",
      "Puzzling",           "Synthesizing", "Working",         "Computing",     "Creating",     "Crafting",
      "Tinkering",          "Vibing",       "Beboppin'",       "Booping",       "Canoodling",   "Dilly-dallying",
      "Flibbertigibbeting", "Lollygagging", "Razzle-dazzling", "Shenaniganing", "Tomfoolering", "Whatchamacalliting"};
  return words;
}

std::string_view random_vibe(const RandomSource& random) {
  const auto& words = vibe_words();
  return words[random(static_cast<std::uint32_t>(words.size())) % words.size()];
}

std::string_view random_vibe_excluding(std::string_view current, const RandomSource& random) {
  // The tries are bounded because a source that keeps giving one number would loop forever. After
  // five repeats the next word in the list is taken: a source stuck on 0 while "Thinking" is shown
  // yields "Inferring".
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto word = random_vibe(random);
    if (word != current) return word;
  }
  const auto& words = vibe_words();
  auto it = std::find(words.begin(), words.end(), current);
  if (it == words.end()) return words[1];
  return ++it == words.end() ? words.front() : *it;
}

SpinnerState::SpinnerState(Season s, RandomSource random) : season(s), random_(std::move(random)) {
  frames = bounce(season);
  word = std::string(random_vibe(random_));
  word_duration = draw_word_duration();
}

// Gives 3000 to 5000 ms, as long as the source stays below its bound.
std::uint32_t SpinnerState::draw_word_duration() { return 3000 + random_(2001); }

void SpinnerState::set_season(Season s) {
  if (s == season) return;
  season = s;
  frames = bounce(season);
  step_clock = 0;
}

void SpinnerState::tick() {
  ++total_ticks;
  ++quiet_ticks;
  const std::uint32_t interval = season == Season::Snow ? 50 : 200;
  step_clock += kTickMs;
  // Leftover time carries over, so the speed holds on average although 80 is no multiple of 50: in
  // snow, five ticks make 1, 2, 1, 2 and 2 steps, which is 8 in 400 ms.
  while (step_clock >= interval) {
    step_clock -= interval;
    ++step_count;
  }
  word_age = word_age > UINT32_MAX - kTickMs ? UINT32_MAX : word_age + kTickMs;
  word_fade = std::min(word_fade + kTickMs, kWordFadeMs);
  if (word_age >= word_duration) {
    word = std::string(random_vibe_excluding(word, random_));
    word_age = 0;
    word_fade = 0;
    word_duration = draw_word_duration();
  }
  const double quiet_ms = static_cast<double>(quiet_ticks) * kTickMs;
  // The target is 0 up to 3 s of quiet, 0.5 at 4 s and 1 from 5 s on. The intensity closes a tenth
  // of the gap per tick, so the colour eases in and out.
  const float target = quiet_ms <= 3000.0 ? 0.0f : static_cast<float>(std::min((quiet_ms - 3000.0) / 2000.0, 1.0));
  stall_intensity += (target - stall_intensity) * 0.1f;
  // Snaps to exactly 0, because rendering treats any intensity above 0 as stalled and would
  // otherwise keep the sweep off long after recovery.
  if (stall_intensity < 0.001f) stall_intensity = 0.0f;
}

void render_vibe_segment(std::uint32_t fade, std::string& out, std::string_view word, std::size_t budget,
                         const ThemeColours& colours, float intensity) {
  const float word_width = static_cast<float>(visible_width(word));
  // Runs the band's centre from -2 to the word's width + 2 as the fade completes. For an 11-column
  // word it ends at 13, three columns past the last one, where the band is 0.
  const float centre = static_cast<float>(fade) / kWordFadeMs * (word_width + 4.0f) - 2.0f;
  std::size_t column = 0;
  for (auto cluster : core::text::graphemes(word)) {
    const std::size_t w = cluster_width(cluster);
    if (column + w > budget) break;
    Rgb colour = colours.primary;
    if (intensity > 0.0f) {
      colour = stall_blend(colours.primary, intensity);
    } else if (fade < kWordFadeMs) {
      colour = mix(colours.primary, colours.secondary, band(static_cast<float>(column) - centre));
    }
    append_fg(out, colour);
    out += cluster;
    column += w;
  }
}

std::string SpinnerState::render(std::string_view message, std::size_t width) const {
  const auto colours = theme_colours(color_theme);
  const Rgb glyph_colour = stall_blend(colours.primary, stall_intensity);
  std::string out;
  append_fg(out, glyph_colour);
  if (!frames.empty()) out += frames[(total_ticks * kTickMs / 120) % frames.size()];
  out += kReset;
  out += ' ';
  // Three columns are held back: the glyph, the space and the ellipsis that may follow a full
  // message.
  const std::size_t budget = width >= 3 ? width - 3 : 0;
  const std::string word_text = word + "...";
  if (core::text::is_blank(message)) {
    render_vibe_segment(word_fade, out, word_text, budget, colours, stall_intensity);
    out += kReset;
    return out;
  }
  const std::size_t word_width = visible_width(word_text);
  // The separator takes 5 columns and the message must keep more than 12, so with the 11-column
  // "Thinking..." the budget has to be at least 29.
  const bool show_word = budget > word_width + 5 + 12;
  const std::size_t message_budget = show_word ? budget - (word_width + 5) : budget;
  const std::size_t message_width = visible_width(message);
  // The centre runs from -10 to the message width + 9, so the band leaves the text fully at both
  // ends before it starts again. The added 20 also keeps the divisor above 0.
  const auto sweep = static_cast<float>(step_count % (message_width + 20)) - 10.0f;
  std::size_t column = 0;
  for (auto cluster : core::text::graphemes(message)) {
    const std::size_t w = cluster_width(cluster);
    if (column + w > message_budget) {
      append_fg(out, glyph_colour);
      out += "…";
      out += kReset;
      break;
    }
    append_fg(out, stall_intensity > 0.0f
                       ? glyph_colour
                       : mix(colours.primary, colours.secondary, band(static_cast<float>(column) - sweep)));
    out += cluster;
    column += w;
  }
  out += kReset;
  if (show_word) {
    append_fg(out, colours.primary);
    out += "  ·  ";
    out += kReset;
    render_vibe_segment(word_fade, out, word_text, word_width, colours, stall_intensity);
    out += kReset;
  }
  return out;
}

}  // namespace tamsu::tui::spinner
