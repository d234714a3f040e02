// The "/skill" command of a desktop session.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/desktop/session.hpp"
#include "tamsu/runtime/skills/library.hpp"
#include "tamsu/runtime/slash.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::runtime::desktop {

namespace {

namespace text = core::text;
using core::settings::Settings;

constexpr std::string_view kSkillPrefix = "/skill:";

// An empty list prints "(none)", so a heading is never left without a line below it.
void append_names(std::string& out, const std::vector<std::string>& names) {
  if (names.empty()) {
    out += "\n  (none)";
    return;
  }
  for (const auto& name : names) out += "\n  \u2022 " + name;
}

// The two lists have different sources: loaded skills come from the session's slash items, where
// "/skill:notes" is listed as "notes", and disabled ones from the merged settings, with blank
// entries left out.
std::string skill_list_reply(const session_bootstrap::SessionRuntimeSetup& setup, const Settings& merged) {
  std::vector<std::string> loaded;
  for (const auto& item : setup.slash_items) {
    if (item.label.starts_with(kSkillPrefix)) loaded.push_back(item.label.substr(kSkillPrefix.size()));
  }
  std::vector<std::string> disabled;
  for (const auto& entry : merged.disabled_skills) {
    std::string_view trimmed = text::trim(entry);
    if (!trimmed.empty()) disabled.emplace_back(trimmed);
  }
  std::string out = "Loaded skills:";
  append_names(out, loaded);
  out += "\n\nDisabled skills (source kept on disk):";
  append_names(out, disabled);
  return out;
}

}  // namespace

// Returns nullopt when the input is not a skill command, which sets it apart from a reply. The
// input is taken by value because a coroutine can outlive its caller's string; the session is a
// reference and must live until the coroutine ends.
asio::awaitable<std::optional<std::string>> DesktopRuntimeSession::run_skill_command(DesktopRuntimeSession& session,
                                                                                     std::string input) {
  auto command = slash::parse_skill_command(input);
  if (!command) co_return std::nullopt;
  if (std::holds_alternative<slash::SkillHelp>(*command)) co_return slash::skill_help_text();
  if (std::holds_alternative<slash::SkillList>(*command)) {
    auto list = [&session] {
      return skill_list_reply(session.setup, Settings::load_merged(session.setup.tool_context.cwd));
    };
    co_return co_await tools::run_blocking_as_thrown(std::move(list));
  }
  // Help and list have returned by now, so std::get on the disable alternative holds whenever this
  // is false.
  const bool enable = std::holds_alternative<slash::SkillEnable>(*command);
  const std::string name(
      text::trim(enable ? std::get<slash::SkillEnable>(*command).name : std::get<slash::SkillDisable>(*command).name));
  auto change = [name, enable] { return skills::set_skill_enabled(name, enable); };
  const bool changed = co_await tools::run_blocking_as_thrown(std::move(change));
  // Nothing changed, so the reply goes out without a reload.
  if (!changed) {
    co_return enable ? "Skill '" + name + "' is not disabled." : "Skill '" + name + "' is already disabled.";
  }
  // Awaited before the reply, so the user reads of the change only after the reload has finished.
  co_await reload_resources(session);
  co_return (enable ? "Enabled skill: " : "Disabled skill: ") + name;
}

}  // namespace tamsu::runtime::desktop
