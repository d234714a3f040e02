// The settings menus: the rows with their current values, the value menus,
// and applied values read back from the global settings.json of a temporary
// storage root.

#include "tamsu/cli/client/menus/settings_menu.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_log.hpp"
#include "support/credential_fixture.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/provider/registry.hpp"

namespace tamsu::cli::client::menus {
namespace {

using testing::CommandLog;
namespace ev = ::tamsu::tui::events;

// Checks the settings menus and the effect of a chosen value without a running controller. The
// SettingsRows tests build menus straight from a RunningSettings and write no file. The tests on
// this fixture choose values through apply, which changes running_, and then compare running_, the
// returned outcome, the commands in log_ and the file parsed by saved. Within one test the calls
// build on each other, so their order matters; assignments to running_ between them make the
// session differ from the file.
class SettingsMenuTest : public runtime::testing::CredentialTest {
 protected:
  // Reads the file afresh on each call, so a check sees the latest save. Text that is not JSON
  // makes the parse throw, which fails the test.
  nlohmann::json saved() const {
    return nlohmann::json::parse(runtime::testing::read_text(core::config::global_settings_path()));
  }
  SettingOutcome apply(std::string_view id, std::string_view value) {
    return apply_setting_value(running_, id, value, log_.sink());
  }
  RunningSettings running_;
  CommandLog log_;
};

TEST(SettingsRows, TenRowsShowTheRunningValues) {
  RunningSettings running;
  running.color_theme = 2;
  running.thinking_level = "high";
  running.execution_policy = tools::ToolExecutionPolicy::Shared;
  // Neither delay is a whole number of seconds. The labels below drop the remainder: 2500 ms reads
  // 2s and 999 ms reads 0s.
  running.retry.base_delay_ms = 2500;
  running.retry.max_delay_ms = 999;
  running.compaction.enabled = false;
  const auto menu = settings_menu(running);
  EXPECT_EQ(menu.menu_id, "settings");
  ASSERT_EQ(menu.items.size(), 10u);
  std::vector<std::string> labels, values;
  for (const auto& item : menu.items) {
    labels.push_back(item.label);
    values.push_back(item.value);
  }
  // Fields not set above show their defaults here: 16384 and 20000 tokens, retry on, 3 attempts.
  EXPECT_EQ(labels, (std::vector<std::string>{"Color theme [ocean]", "Thinking level [high]", "Execution mode [shared]",
                                              "Auto-compact [false]", "Reserve tokens [16384]",
                                              "Keep recent tokens [20000]", "Auto-retry [true]", "Retry attempts [3]",
                                              "Retry base delay [2s]", "Retry max delay [0s]"}));
  // These ids come back when a row is chosen and must stay the ones setting_values_menu and
  // apply_setting_value accept.
  EXPECT_EQ(values, (std::vector<std::string>{"color-theme", "thinking", "execution-mode", "compaction-enabled",
                                              "compaction-reserve", "compaction-keep-recent", "retry-enabled",
                                              "retry-max", "retry-delay", "retry-max-delay"}));
  // The description names two modes only, although the row's label can show a third, "shared".
  EXPECT_EQ(menu.items[2].description, "Safety — current project only • Yolo — full access");
}

TEST(SettingsRows, ValueMenusAndUnknownIds) {
  provider::Model model;
  model.id = "m";
  model.provider = "openai";
  const RunningSettings running;
  // The lambda has the name of the function it wraps, so the call inside needs the menus::
  // qualifier to reach the function.
  auto setting_values_menu = [&](std::string_view id, const provider::Model& m, auto method) {
    return menus::setting_values_menu(id, running, m, method);
  };
  const auto delays = setting_values_menu("retry-max-delay", model, std::nullopt);
  ASSERT_TRUE(delays);
  EXPECT_EQ(delays->menu_id, "settings:retry-max-delay");
  EXPECT_EQ(delays->title, "Retry max delay");
  ASSERT_EQ(delays->items.size(), 4u);
  EXPECT_EQ(delays->items[3], (ev::SelectItem{"120s", "120s", std::nullopt}));
  const auto modes = setting_values_menu("execution-mode", model, std::nullopt);
  ASSERT_TRUE(modes);
  EXPECT_EQ(modes->items[1].value, "yolo");
  const auto thinking = setting_values_menu("thinking", model, std::nullopt);
  ASSERT_TRUE(thinking);
  EXPECT_FALSE(thinking->items.empty());
  // No menu at all, rather than an empty one, is the answer to an unknown id. Ids are
  // case-sensitive: "Color-Theme" is not "color-theme".
  EXPECT_FALSE(setting_values_menu("", model, std::nullopt));
  EXPECT_FALSE(setting_values_menu("Color-Theme", model, std::nullopt));
}

TEST(SettingsRows, ValueMenusOpenAtTheRunningValue) {
  provider::Model model;
  model.id = "m";
  model.provider = "house";  // a reasoning model of no known family: off to high
  model.reasoning = true;
  // The token counts, the retry switch and the attempts differ from the defaults the rows test
  // shows, so a menu that opened at a default would fail.
  RunningSettings running;
  running.color_theme = 3;
  running.thinking_level = "high";
  running.execution_policy = tools::ToolExecutionPolicy::Yolo;
  running.compaction.enabled = false;
  running.compaction.reserve_tokens = 65536;
  running.compaction.keep_recent_tokens = 8000;
  running.retry.enabled = false;
  running.retry.max_retries = 5;
  running.retry.base_delay_ms = 10000;
  running.retry.max_delay_ms = 30000;
  RunningSettings off_the_list;
  // 10000 tokens, 999 ms and the shared mode can all be running values, yet none of them is a
  // choice in its menu.
  off_the_list.compaction.reserve_tokens = 10000;
  off_the_list.retry.max_delay_ms = 999;
  off_the_list.execution_policy = tools::ToolExecutionPolicy::Shared;
  struct Case {
    std::string_view id;
    const RunningSettings& running;
    std::optional<std::string> selected;  // none: a value that is not among the choices
  };
  const Case cases[] = {
      {"color-theme", running, "mint"},
      {"thinking", running, "high"},
      {"execution-mode", running, "yolo"},
      {"compaction-enabled", running, "false"},
      {"compaction-reserve", running, "65536"},
      {"compaction-keep-recent", running, "8000"},
      {"retry-enabled", running, "false"},
      {"retry-max", running, "5"},
      {"retry-delay", running, "10s"},
      {"retry-max-delay", running, "30s"},
      {"compaction-reserve", off_the_list, std::nullopt},
      {"retry-max-delay", off_the_list, std::nullopt},
      {"execution-mode", off_the_list, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto menu = setting_values_menu(c.id, c.running, model, std::nullopt);
    ASSERT_TRUE(menu) << c.id;
    // A running value off the list still gives a menu; only its preselection is empty.
    EXPECT_EQ(menu->selected_value, c.selected) << c.id;
  }
}

TEST(SettingsRows, NumberReading) {
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  // One leading plus is accepted, but no minus, space or fraction. The limit is inclusive:
  // 4294967295 passes with itself as maximum and 4294967296 does not. The last row is one more
  // than 64 bits hold and must be refused, not wrapped to 0.
  const Case cases[] = {
      {"42", 100, 42},
      {"+7", 100, 7},
      {"", 100, std::nullopt},
      {"+", 100, std::nullopt},
      {"++1", 100, std::nullopt},
      {"-1", 100, std::nullopt},
      {" 1", 100, std::nullopt},
      {"1.5", 100, std::nullopt},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 4294967295u, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_setting_number(c.text, c.max), c.value) << c.text;
}

TEST_F(SettingsMenuTest, RetryDelaysKeepTheirOrderWhenSaved) {
  running_.retry.base_delay_ms = 1000;
  auto out = apply("retry-max-delay", "120s");
  EXPECT_TRUE(out.saved);
  EXPECT_EQ(out.status, "Retry max delay: 120s");
  EXPECT_EQ(saved()["retry"]["max_delay_ms"], 120000);
  EXPECT_EQ(saved()["retry"]["base_delay_ms"], 1000);
  // 10 s is below the 120 s maximum, so only the base delay moves.
  out = apply("retry-delay", "10s");
  EXPECT_EQ(out.status, "Retry base delay: 10s");
  EXPECT_EQ(saved()["retry"]["base_delay_ms"], 10000);
  EXPECT_EQ(saved()["retry"]["max_delay_ms"], 120000);

  // A base delay above the maximum raises the maximum too.
  running_.retry.max_delay_ms = 5000;
  apply("retry-delay", "10s");
  EXPECT_EQ(running_.retry.max_delay_ms, 10000u);
  EXPECT_EQ(saved()["retry"]["max_delay_ms"], 10000);

  // The running session's short base delay is saved as one second.
  running_.retry.base_delay_ms = 200;
  // Both delays are under a second. In the file the base rises from 200 to 1000, and the maximum
  // of 300 follows it to 1000 so that it is not the smaller one.
  running_.retry.max_delay_ms = 300;
  // Unreadable text keeps the running count, 3 here. The choice saves the whole retry group, which
  // is why the delays reach the file too.
  out = apply("retry-max", "junk");
  EXPECT_EQ(out.status, "Retry attempts: 3");
  EXPECT_EQ(saved()["retry"]["base_delay_ms"], 1000);
  EXPECT_EQ(saved()["retry"]["max_delay_ms"], 1000);
  EXPECT_EQ(running_.retry.base_delay_ms, 200u);
  // Unreadable delays fall back to one and ten seconds.
  apply("retry-delay", "soon");
  EXPECT_EQ(running_.retry.base_delay_ms, 1000u);
  // Zero seconds ends at 1000, equal to the running base delay, so the maximum does not drop below
  // it.
  apply("retry-max-delay", "0s");
  EXPECT_EQ(running_.retry.max_delay_ms, 1000u);
  apply("retry-max-delay", "later");
  EXPECT_EQ(running_.retry.max_delay_ms, 10000u);
  out = apply("retry-enabled", "no");
  EXPECT_EQ(saved()["retry"]["enabled"], false);
  // The status repeats the text as chosen, while the file gets the boolean false.
  EXPECT_EQ(out.status, "Auto-retry: no");
}

TEST_F(SettingsMenuTest, CompactionModeAndThemeChanges) {
  // Zero is raised to 1, and the status names the number kept, not the one typed.
  auto out = apply("compaction-reserve", "0");
  EXPECT_EQ(out.status, "Reserve tokens: 1");
  EXPECT_EQ(saved()["compaction"]["reserve_tokens"], 1);
  out = apply("compaction-keep-recent", "+8000");
  EXPECT_EQ(out.status, "Keep recent tokens: 8000");
  out = apply("compaction-enabled", "false");
  EXPECT_TRUE(out.publish_footer);
  // Comparing the whole object shows that the three values are saved together with no further
  // keys.
  EXPECT_EQ(saved()["compaction"],
            (nlohmann::json{{"enabled", false}, {"reserve_tokens", 1}, {"keep_recent_tokens", 8000}}));

  // Choosing "shared" is taken as safety, in the file and in the running policy. It comes last in
  // the loop, so the policy checked afterwards is Safety.
  for (auto [value, mode, status] : {std::tuple{"yolo", "yolo", "Execution mode: Yolo — full access"},
                                     {"shared", "safety", "Execution mode: Safety — current project only"}}) {
    out = apply("execution-mode", value);
    EXPECT_EQ(saved()["execution_mode"], mode);
    EXPECT_EQ(out.status, status);
  }
  EXPECT_EQ(running_.execution_policy, tools::ToolExecutionPolicy::Safety);

  out = apply("color-theme", "Mint");
  EXPECT_EQ(out.status, "Unknown color theme: Mint");
  EXPECT_FALSE(out.saved);
  // Still empty after all the changes above: neither they nor the refused theme sent a command.
  EXPECT_EQ(log_.size(), 0u);
  out = apply("color-theme", "mint");
  EXPECT_EQ(running_.color_theme, 3);
  EXPECT_EQ(saved()["color_theme"], "mint");
  ASSERT_EQ(log_.of<ev::cmd::SetColorTheme>().size(), 1u);
  EXPECT_EQ(log_.of<ev::cmd::SetColorTheme>()[0].theme, ::tamsu::tui::ColorTheme::Mint);
  // The other keys of the file survive each save.
  EXPECT_EQ(saved()["compaction"]["keep_recent_tokens"], 8000);
}

TEST_F(SettingsMenuTest, ThinkingIsLeftToTheSessionAndUnknownIdsChangeNothing) {
  // The level is read ignoring case and handed back in the outcome for the caller to apply; the
  // status keeps the typed spelling.
  auto out = apply("thinking", "HIGH");
  EXPECT_EQ(out.thinking, core::ThinkingLevel::High);
  EXPECT_EQ(out.status, "Thinking: HIGH");
  EXPECT_FALSE(out.saved);
  // Text that names no level gives Medium.
  EXPECT_EQ(apply("thinking", "???").thinking, core::ThinkingLevel::Medium);
  out = apply("", "x");
  EXPECT_EQ(out.status, "Unknown setting: ");
  EXPECT_FALSE(out.thinking);
  // Holds for the thinking choices as well as the unknown id, since no call in this test may
  // create the file.
  EXPECT_FALSE(std::filesystem::exists(core::config::global_settings_path()));
}

TEST_F(SettingsMenuTest, AGlobalFileThatFailedToLoadIsNotOverwritten) {
  runtime::testing::write_text(core::config::global_settings_path(), "{ broken");
  // A save has to keep the file's other keys, so a file that cannot be parsed makes it throw
  // instead of writing a new one.
  EXPECT_THROW(apply("retry-max", "5"), std::exception);
  // The running value changed; the user's file is kept.
  EXPECT_EQ(running_.retry.max_retries, 5u);
  EXPECT_EQ(runtime::testing::read_text(core::config::global_settings_path()), "{ broken");
  // The theme's save failure is dropped.
  const auto out = apply("color-theme", "pink");
  EXPECT_FALSE(out.saved);
  EXPECT_EQ(out.status, "Color theme: pink");
}

}  // namespace
}  // namespace tamsu::cli::client::menus
