/*
 * Builds the settings menu and the menu of values for one setting, and applies a picked value. A
 * string id ties the steps together: running_setting_value, setting_values_menu and
 * apply_setting_value each branch on the same ids, so a new setting has to be added to all three
 * and to the rows of settings_menu. RunningSettings is the caller's snapshot; apply_setting_value
 * changes it first and then writes the global settings. What the caller still has to do, such as
 * switching the thinking level or redrawing the footer, comes back in SettingOutcome.
 */
#include "tamsu/cli/client/menus/settings_menu.hpp"

#include <algorithm>
#include <limits>

#include "tamsu/core/settings/update.hpp"
#include "tamsu/provider/registry.hpp"
#include "tamsu/runtime/thinking.hpp"

namespace tamsu::cli::client::menus {

namespace ev = ::tamsu::tui::events;
namespace settings = core::settings;

namespace {

// The position of a name is its theme number. apply_setting_value casts that position to the tui's
// ColorTheme, so the order here must agree with that enum.
constexpr std::string_view kThemes[] = {"pink", "lavender", "ocean", "mint", "sunset", "slate"};
constexpr std::string_view kSafetyLabel = "Safety — current project only";
constexpr std::string_view kYoloLabel = "Yolo — full access";
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Seconds to milliseconds, stopping at the maximum instead of wrapping round. The largest input
// that is still multiplied is 18446744073709551; one more gives kU64Max.
std::uint64_t times_thousand(std::uint64_t seconds) { return seconds > kU64Max / 1000 ? kU64Max : seconds * 1000; }

// Writes the three fields together, so changing one also stores the running values of the other
// two in the global settings. Token counts are stored as at least 1.
void save_compaction(const RunningSettings& running) {
  settings::update_global_settings([&](settings::Settings& global) {
    global.compaction.enabled = static_cast<bool>(running.compaction.enabled);
    global.compaction.reserve_tokens = std::max<std::uint64_t>(running.compaction.reserve_tokens, 1);
    global.compaction.keep_recent_tokens = std::max<std::uint64_t>(running.compaction.keep_recent_tokens, 1);
    return true;
  });
}

void save_retry(const RunningSettings& running) {
  settings::update_global_settings([&](settings::Settings& global) {
    global.retry.enabled = static_cast<bool>(running.retry.enabled);
    global.retry.max_retries = std::max<std::uint32_t>(running.retry.max_retries, 1);
    global.retry.base_delay_ms = std::max<std::uint64_t>(running.retry.base_delay_ms, 1000);
    // Reads the base delay just stored, so it must follow that line. A running base of 500 and
    // maximum of 800 are both saved as 1000, which keeps the maximum from falling below the base.
    global.retry.max_delay_ms = std::max(running.retry.max_delay_ms, global.retry.base_delay_ms);
    return true;
  });
}

// Takes the form the menus use, "10s", as well as a plain "10". The result is in seconds; "s"
// alone leaves no digits and gives no value.
std::optional<std::uint64_t> read_delay_seconds(std::string_view text) {
  while (!text.empty() && text.back() == 's') text.remove_suffix(1);
  return read_setting_number(text, kU64Max);
}

}  // namespace

// Numbers past the end of the table read as the last theme, "slate".
std::string_view color_theme_name(std::uint8_t theme) {
  return theme < std::size(kThemes) ? kThemes[theme] : kThemes[5];
}

// The text serves twice: as the bracketed value in settings_menu and as the key by which
// setting_values_menu finds the current choice. It must therefore be spelled like the item values
// there. An unknown id gives an empty string.
std::string running_setting_value(const RunningSettings& running, std::string_view id) {
  const auto& c = running.compaction;
  const auto& r = running.retry;
  auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
  if (id == "color-theme") return std::string(color_theme_name(running.color_theme));
  if (id == "thinking") return running.thinking_level;
  if (id == "execution-mode") return std::string(tools::execution_policy_name(running.execution_policy));
  if (id == "compaction-enabled") return flag(c.enabled);
  if (id == "compaction-reserve") return std::to_string(c.reserve_tokens);
  if (id == "compaction-keep-recent") return std::to_string(c.keep_recent_tokens);
  if (id == "retry-enabled") return flag(r.enabled);
  if (id == "retry-max") return std::to_string(r.max_retries);
  // Whole seconds only: 1500 ms reads as "1s".
  if (id == "retry-delay") return std::to_string(r.base_delay_ms / 1000) + "s";
  if (id == "retry-max-delay") return std::to_string(r.max_delay_ms / 1000) + "s";
  return "";
}

ev::cmd::OpenSelectMenu settings_menu(const RunningSettings& running) {
  // Makes labels such as "Retry attempts [3]". The item's value is the bare setting id, which is
  // what setting_values_menu expects.
  auto row = [&running](std::string label, std::string_view id, std::string_view description) {
    return ev::SelectItem{label + " [" + running_setting_value(running, id) + "]", std::string(id),
                          std::string(description)};
  };
  ev::cmd::OpenSelectMenu menu{"settings", "Settings", {}, std::nullopt};
  menu.items = {
      row("Color theme", "color-theme", "User input block & spinner color"),
      row("Thinking level", "thinking", "Reasoning depth"),
      row("Execution mode", "execution-mode", "Safety — current project only • Yolo — full access"),
      row("Auto-compact", "compaction-enabled", "Automatically compact context when it gets too large"),
      row("Reserve tokens", "compaction-reserve", "Tokens reserved before auto-compaction triggers"),
      row("Keep recent tokens", "compaction-keep-recent", "Recent tokens kept verbatim during compaction"),
      row("Auto-retry", "retry-enabled", "Retry retryable provider errors"),
      row("Retry attempts", "retry-max", "Maximum retry attempts"),
      row("Retry base delay", "retry-delay", "Initial retry backoff"),
      row("Retry max delay", "retry-max-delay", "Maximum allowed retry delay"),
  };
  return menu;
}

// Returns nothing for an unknown id. Model and auth method are used for the thinking levels alone,
// since the levels on offer depend on them.
std::optional<ev::cmd::OpenSelectMenu> setting_values_menu(std::string_view id, const RunningSettings& running,
                                                           const provider::Model& model,
                                                           std::optional<runtime::login::ProviderAuthMethod> method) {
  auto plain = [](std::initializer_list<std::string_view> values) {
    std::vector<ev::SelectItem> items;
    for (auto v : values) items.push_back({std::string(v), std::string(v), std::nullopt});
    return items;
  };
  std::string title;
  std::vector<ev::SelectItem> items;
  if (id == "color-theme") {
    title = "Color theme";
    for (auto name : kThemes) items.push_back({std::string(name), std::string(name), std::nullopt});
  } else if (id == "thinking") {
    title = "Thinking level";
    for (auto level : runtime::thinking_levels_for_model(model, method)) {
      const std::string name(core::thinking_level_name(level));
      items.push_back({name, name, std::nullopt});
    }
  } else if (id == "execution-mode") {
    title = "Execution mode";
    // Label and value differ here: the value is the short word that apply_setting_value compares,
    // while the label is only shown.
    items = {{std::string(kSafetyLabel), "safety",
              std::string("Restrict write/edit tools to the current project directory")},
             {std::string(kYoloLabel), "yolo", std::string("Allow write/edit tools with full filesystem access")}};
  } else if (id == "compaction-enabled") {
    title = "Auto-compact";
    items = plain({"true", "false"});
  } else if (id == "compaction-reserve") {
    title = "Reserve tokens";
    items = plain({"2048", "4096", "8192", "16384", "32768", "65536"});
  } else if (id == "compaction-keep-recent") {
    title = "Keep recent tokens";
    items = plain({"4000", "8000", "12000", "20000", "32000", "50000"});
  } else if (id == "retry-enabled") {
    title = "Auto-retry";
    items = plain({"true", "false"});
  } else if (id == "retry-max") {
    title = "Retry attempts";
    items = plain({"1", "2", "3", "4", "5"});
  } else if (id == "retry-delay") {
    title = "Retry base delay";
    items = plain({"1s", "2s", "5s", "10s"});
  } else if (id == "retry-max-delay") {
    title = "Retry max delay";
    items = plain({"10s", "30s", "60s", "120s"});
  } else {
    return std::nullopt;
  }
  // Opens at the value the session runs with, when it is one of the choices.
  std::optional<std::string> current = running_setting_value(running, id);
  // A reserve of 10000 tokens is not among the listed values, so the menu then opens without a
  // current choice.
  if (std::none_of(items.begin(), items.end(), [&](const ev::SelectItem& item) { return item.value == *current; })) {
    current.reset();
  }
  // The menu id carries the setting id, as in "settings:retry-max", so a pick can be traced back
  // to its setting.
  return ev::cmd::OpenSelectMenu{"settings:" + std::string(id), std::move(title), std::move(items), std::move(current)};
}

// Accepts decimal digits with at most one leading plus sign; blanks, a minus sign or an empty text
// give no value. max must be at least 9, or the subtraction in the overflow test would wrap.
std::optional<std::uint64_t> read_setting_number(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, so value cannot overflow. With max 4294967295 and value 429496729,
    // a next digit of 5 passes because 4294967290 / 10 is 429496729; a 6 fails because the limit
    // drops to 429496728.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Changes running before saving. Apart from the color theme, a failed save throws out of here with
// running already changed, and the caller has to keep or drop that change itself.
SettingOutcome apply_setting_value(RunningSettings& running, std::string_view id, std::string_view v,
                                   const CommandSink& send) {
  SettingOutcome out;
  const std::string value(v);
  auto& c = running.compaction;
  auto& r = running.retry;
  if (id == "thinking") {
    // Nothing is saved or changed in this branch; the level goes back to the caller, which applies
    // it to the session. Text that is no known level counts as medium.
    out.thinking = core::parse_thinking_level(v).value_or(core::ThinkingLevel::Medium);
    out.publish_footer = true;
    out.status = "Thinking: " + value;
  } else if (id == "color-theme") {
    const auto* found = std::find(std::begin(kThemes), std::end(kThemes), v);
    if (found == std::end(kThemes)) {
      out.status = "Unknown color theme: " + value;
      return out;
    }
    running.color_theme = static_cast<std::uint8_t>(found - std::begin(kThemes));
    send(ev::cmd::SetColorTheme{static_cast<::tamsu::tui::ColorTheme>(running.color_theme)});
    try {
      settings::update_global_settings([&](settings::Settings& global) {
        global.color_theme = value;
        return true;
      });
      // Reached only when the write did not throw, so saved stays untouched after a failed one.
      out.saved = true;
    } catch (const std::exception&) {
      // The theme holds for this session; a file that cannot take it keeps its own.
    }
    out.status = "Color theme: " + value;
  } else if (id == "execution-mode") {
    // Any value other than "yolo" selects the safety mode.
    const bool yolo = v == "yolo";
    running.execution_policy = yolo ? tools::ToolExecutionPolicy::Yolo : tools::ToolExecutionPolicy::Safety;
    settings::update_global_settings([&](settings::Settings& global) {
      global.execution_mode = yolo ? settings::ExecutionMode::Yolo : settings::ExecutionMode::Safety;
      return true;
    });
    out.saved = true;
    out.status = "Execution mode: " + std::string(yolo ? kYoloLabel : kSafetyLabel);
  } else if (id == "compaction-enabled" || id == "compaction-reserve" || id == "compaction-keep-recent") {
    if (id == "compaction-enabled") {
      c.enabled = v == "true";
      out.publish_footer = true;
      out.status = "Auto-compact: " + value;
    } else if (id == "compaction-reserve") {
      // Text that is not a number keeps the present count, and 0 becomes 1. The status shows the
      // resulting count, not the text.
      c.reserve_tokens = std::max<std::uint64_t>(read_setting_number(v, kU64Max).value_or(c.reserve_tokens), 1);
      out.status = "Reserve tokens: " + std::to_string(c.reserve_tokens);
    } else {
      c.keep_recent_tokens = std::max<std::uint64_t>(read_setting_number(v, kU64Max).value_or(c.keep_recent_tokens), 1);
      out.status = "Keep recent tokens: " + std::to_string(c.keep_recent_tokens);
    }
    save_compaction(running);
    out.saved = true;
  } else if (id == "retry-enabled" || id == "retry-max" || id == "retry-delay" || id == "retry-max-delay") {
    if (id == "retry-enabled") {
      r.enabled = v == "true";
      out.status = "Auto-retry: " + value;
    } else if (id == "retry-max") {
      // The limit is the range of the 32-bit field, so the cast below cannot cut anything off.
      const auto n = read_setting_number(v, std::numeric_limits<std::uint32_t>::max());
      r.max_retries = std::max<std::uint32_t>(n ? static_cast<std::uint32_t>(*n) : r.max_retries, 1);
      out.status = "Retry attempts: " + std::to_string(r.max_retries);
    } else if (id == "retry-delay") {
      // "5s" becomes 5000. Unreadable text and "0s" both give one second.
      r.base_delay_ms = times_thousand(std::max<std::uint64_t>(read_delay_seconds(v).value_or(1), 1));
      // Raises the maximum along with the base: a base of "10s" with a maximum of 8000 lifts the
      // maximum to 10000.
      if (r.max_delay_ms < r.base_delay_ms) r.max_delay_ms = r.base_delay_ms;
      out.status = "Retry base delay: " + value;
    } else {
      const auto ms = times_thousand(std::max<std::uint64_t>(read_delay_seconds(v).value_or(10), 1));
      // The base delay is the floor here, so a pick of "10s" under a base of 30000 leaves the
      // maximum at 30000.
      r.max_delay_ms = std::max(ms, r.base_delay_ms);
      out.status = "Retry max delay: " + value;
    }
    save_retry(running);
    out.saved = true;
  } else {
    out.status = "Unknown setting: " + std::string(id);
  }
  return out;
}

}  // namespace tamsu::cli::client::menus
