#pragma once
// The "/settings" menus of the terminal client: the ten settings with the
// values the session runs with, the values each one may take, and applying
// a chosen value. Every change except the thinking level is also saved to
// the global settings file (loaded, changed and written back whole); the
// thinking level belongs to the session and is recorded by the controller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/cli/client/menus/auth_menus.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/thinking_level.hpp"
#include "tamsu/runtime/credentials/auth_method.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::provider {
struct Model;
}

namespace tamsu::cli::client::menus {

// The values of the running session that the menu shows and changes.
struct RunningSettings {
  std::uint8_t color_theme = 5;  // position in the theme list
  std::string thinking_level;
  tools::ToolExecutionPolicy execution_policy = tools::ToolExecutionPolicy::Safety;
  core::settings::CompactionConfig compaction;
  core::settings::RetryConfig retry;
};

// "pink", "lavender", "ocean", "mint", "sunset", "slate"; a position past the end reads as "slate".
std::string_view color_theme_name(std::uint8_t theme);

// The value the setting runs with as its menus show it ("ocean", "true",
// "2s"); empty for an unknown id.
std::string running_setting_value(const RunningSettings& running, std::string_view setting_id);

// Menu "settings": ten rows, each showing its current value.
::tamsu::tui::events::cmd::OpenSelectMenu settings_menu(const RunningSettings& running);

// Menu "settings:{id}", with the running value selected when it is among the
// choices; none for an unknown id. The thinking levels are those the model
// accepts under the credential's method.
std::optional<::tamsu::tui::events::cmd::OpenSelectMenu> setting_values_menu(
    std::string_view setting_id, const RunningSettings& running, const provider::Model& model,
    std::optional<runtime::login::ProviderAuthMethod> method);

// An unsigned decimal that fits in `max`, with one optional leading "+".
std::optional<std::uint64_t> read_setting_number(std::string_view text, std::uint64_t max);

// What the controller does after a value was applied, in this order: a
// thinking level to record in the session (ensure the row, an entry when the
// name differs, the level set); the watch recaptured and the next reload
// skipped when the global file was written; the footer; the status.
struct SettingOutcome {
  std::optional<core::ThinkingLevel> thinking;
  bool saved = false;
  bool publish_footer = false;
  std::string status;
};

// Changes `running` and saves. A failed save throws (IoError) after the
// change, except for the colour theme, whose save failure is dropped. Sends
// only the colour theme command.
SettingOutcome apply_setting_value(RunningSettings& running, std::string_view setting_id, std::string_view value,
                                   const CommandSink& send);

}  // namespace tamsu::cli::client::menus
