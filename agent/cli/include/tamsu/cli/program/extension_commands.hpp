#pragma once
// Plugin commands in the terminal program: a typed "/name args" split into
// its name and argument text, the command run through the session's plugin
// host under its 10-second limit, and the command's JSON result read into one
// of six outcomes with a plain-text form for print mode.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace tamsu::runtime::extensions {
class ExtensionCommandRegistry;
}

namespace tamsu::cli::program {

struct ExtensionMenuItem {
  std::string label;
  std::string value;
  std::optional<std::string> detail;
  bool operator==(const ExtensionMenuItem&) const = default;
};

struct ExtensionPromptSpec {
  std::string command;
  std::string title;
  std::vector<std::string> lines;
  std::string resume;
  std::optional<std::string> input_label;
  std::optional<std::string> input_placeholder;
  bool operator==(const ExtensionPromptSpec&) const = default;
};

namespace outcome {
struct Nothing {
  bool operator==(const Nothing&) const = default;
};
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Menu {
  std::string command;
  std::string title;
  std::vector<ExtensionMenuItem> items;
  bool operator==(const Menu&) const = default;
};
struct Prompt {
  ExtensionPromptSpec spec;
  bool operator==(const Prompt&) const = default;
};
struct Dispatch {
  std::string prompt;
  std::optional<std::string> note;
  bool operator==(const Dispatch&) const = default;
};
struct ActivateAgent {
  std::string agent_id;
  std::optional<std::string> note;
  bool operator==(const ActivateAgent&) const = default;
};
}  // namespace outcome

struct ExtensionCommandOutcome {
  std::variant<outcome::Nothing, outcome::Text, outcome::Menu, outcome::Prompt, outcome::Dispatch,
               outcome::ActivateAgent>
      value;
  bool operator==(const ExtensionCommandOutcome&) const = default;

  // The plain-text form; none for Nothing.
  std::optional<std::string> into_text() &&;
};

// "/name args" (trimmed; split at the first white-space character) as the
// name and the argument text (absent when empty).
std::optional<std::pair<std::string, std::optional<std::string>>> parse_command_invocation(std::string_view text);

std::optional<outcome::Menu> parse_command_menu_result(std::string_view command, const nlohmann::json& result);
std::optional<outcome::Prompt> parse_command_prompt_result(std::string_view command, const nlohmann::json& result);
std::optional<outcome::Dispatch> parse_command_dispatch_result(const nlohmann::json& result);
std::optional<outcome::ActivateAgent> parse_command_activate_agent_result(const nlohmann::json& result);
std::optional<std::string> render_command_result(const nlohmann::json& result);

// The readers in their fixed order (menu, prompt, dispatch, activate agent),
// else the rendered text, else Nothing.
ExtensionCommandOutcome command_outcome_from_result(std::string_view command, const nlohmann::json& result);

inline constexpr std::chrono::seconds kExtensionCommandTimeLimit{10};

// Whether the text invokes a command the registry's plugins registered.
bool is_registered(const runtime::extensions::ExtensionCommandRegistry& registry, std::string_view text);

// Nothing when the text is not a registered command. Throws
// std::runtime_error "extension command runtime is not available", "extension
// command timed out after 10s" or "extension command failed: {}".
asio::awaitable<std::optional<ExtensionCommandOutcome>> execute_text_structured(
    const runtime::extensions::ExtensionCommandRegistry& registry, std::string text,
    std::chrono::milliseconds limit = kExtensionCommandTimeLimit);

}  // namespace tamsu::cli::program
