#pragma once
// The built-in slash commands both front ends offer: one table feeds the
// slash menu, the help texts and the terminal's local-command matcher.

#include <array>
#include <string_view>

namespace tamsu::core::slash_commands {

struct SlashCommandSpec {
  std::string_view name;  // with its leading "/"
  std::string_view description;
  std::string_view usage;
  std::string_view help;  // empty: the command only says it is not supported, so "/help" leaves it out
  bool takes_args;
};

inline constexpr std::size_t kSharedSlashCommandCount = 23;
extern const std::array<SlashCommandSpec, kSharedSlashCommandCount> SHARED_SLASH_COMMANDS;

// The row whose name equals `word` exactly, or nullptr.
const SlashCommandSpec* find_shared_slash_command(std::string_view word);

// Whether a submitted text is one of the shared commands: its first word
// (up to any Unicode white space) names a row, and either nothing follows or
// the row takes arguments.
bool matches_shared_local_slash_submission(std::string_view text);

}  // namespace tamsu::core::slash_commands
