#pragma once
// Which shell command lines may run without the user's approval.
//
// A command is read-only when it is a single line whose pipeline segments
// each start with a program from a short allow-list and use none of the
// allowed programs' options that write files or run other programs. Any
// other command needs approval in safety mode. Pure functions of the text.

#include <string>
#include <string_view>
#include <vector>

namespace tamsu::tools::bash_policy {

struct BashCommandClassification {
  std::string title;
  std::string reason;
  bool approval_required = false;

  // Title "Read-only bash command", no approval.
  static BashCommandClassification safe(std::string reason);
  static BashCommandClassification needs_approval(std::string title, std::string reason);

  bool operator==(const BashCommandClassification&) const = default;
};

// Never fails: every text has a classification.
BashCommandClassification classify_bash_command(std::string_view command);

// True for the git subcommands that read state ("log", "diff", "show", "grep",
// "status", "branch", "remote", "config", "ls-files", "rev-parse"); only the
// first word counts. Their write forms are refused by classify_bash_command.
bool is_safe_git_subcommand(const std::vector<std::string>& words_after_git);

}  // namespace tamsu::tools::bash_policy
