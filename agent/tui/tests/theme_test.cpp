/*
 * Checks the colour theme and the compatibility switch against set values of the environment.
 * Scoped overrides replace NO_COLOR and TAMSU_TUI_COMPAT for one block at a time, so the settings
 * of the machine do not leak in. The switch can also be turned on by a flag that lasts as long as
 * the process, so that part runs in a forked child.
 */
#include "tamsu/tui/theme.hpp"

#include <gtest/gtest.h>

#include "tamsu/core/env.hpp"
#include "tamsu/testing/forked.hpp"

namespace tamsu::tui {
namespace {

using core::env::ScopedOverride;

TEST(Theme, DarkPaletteBuildsTrueColourEntries) {
  Theme t = Theme::dark();
  EXPECT_EQ(t.text, "");
  EXPECT_EQ(t.dim, "\x1b[2m");
  EXPECT_EQ(t.muted, "\x1b[38;2;128;128;128m");
  EXPECT_EQ(t.accent, "\x1b[38;2;138;190;183m");
  EXPECT_EQ(t.selection_bg, "\x1b[48;2;58;58;74m");
  EXPECT_EQ(t.heading, "\x1b[38;2;240;198;116m");
  EXPECT_EQ(t.ansi_cyan, "\x1b[36m");
  EXPECT_EQ(t.reset, "\x1b[0m");
}

TEST(Theme, ParseHexReadsPairsAndZeroesBadOnes) {
  using Rgb = std::array<std::uint8_t, 3>;
  // The leading # is optional, and a bad pair zeroes only its own channel: "zz" gives 0 while 10
  // and 20 are still read.
  EXPECT_EQ(parse_hex("#8abeb7"), (Rgb{0x8a, 0xbe, 0xb7}));
  EXPECT_EQ(parse_hex("FFfF00"), (Rgb{255, 255, 0}));
  EXPECT_EQ(parse_hex("#zz1020"), (Rgb{0, 0x10, 0x20}));
}

TEST(Theme, NoColorEmptiesEveryEntryEvenWhenEmpty) {
  for (const char* value : {"", "1"}) {
    ScopedOverride no_color("NO_COLOR", value);
    Theme t = theme_for_environment();
    EXPECT_EQ(t.reset, "") << value;
    EXPECT_EQ(t.accent, "") << value;
    EXPECT_EQ(t.bold, "") << value;
  }
  ScopedOverride unset("NO_COLOR", std::nullopt);
  EXPECT_EQ(theme_for_environment().reset, "\x1b[0m");
}

TEST(CompatibilityMode, EnvironmentIsReadAtEveryCallAndTheFlagIsOneWay) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // An unset variable is nullopt. Matching is not simply case-blind: "TRUE" and "true" switch the
  // mode on, "True" does not.
  const std::vector<Case> cases = {{std::nullopt, false}, {"True", false}, {"0", false},   {"TRUE", true}, {"1", true},
                                   {"on", true},          {"yes", true},   {"true", true}, {"\xff", false}};
  for (const auto& c : cases) {
    ScopedOverride compat("TAMSU_TUI_COMPAT", c.value);
    EXPECT_EQ(compatibility_mode_enabled(), c.on) << c.value.value_or("<unset>");
  }
  ScopedOverride compat("TAMSU_TUI_COMPAT", std::nullopt);
  // Once on, the flag stays on for the rest of the process: the cases run
  // after this one in the program must not inherit it, so a child sets it.
  pid_t child = tamsu::testing::fork_child([] {
    set_compatibility_mode(false);
    if (compatibility_mode_enabled()) return 1;
    set_compatibility_mode(true);
    set_compatibility_mode(false);
    return compatibility_mode_enabled() ? 0 : 2;
  });
  ASSERT_GT(child, 0);
  EXPECT_EQ(tamsu::testing::wait_exit(child), 0) << "1: on before it was set, 2: turned off again";
  // The child changed only its own copy of the flag, so the parent must still read it as off.
  EXPECT_FALSE(compatibility_mode_enabled());
}

}  // namespace
}  // namespace tamsu::tui
