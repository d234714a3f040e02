/*
 * Holds the table of shared slash commands and recognises them in typed text.
 * matches_shared_local_slash_submission cuts out the first word and looks it up with
 * find_shared_slash_command, then checks whether the command accepts what follows. Nothing here
 * runs a command.
 */
#include "tamsu/core/slash_commands.hpp"

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::core::slash_commands {

// Names include the slash, because lookups compare the whole word. The closing flag of a row is
// takes_args, which decides whether text after the name still counts as the command. Keep
// kSharedSlashCommandCount equal to the number of rows: extra rows do not compile, and missing
// ones leave blank entries at the end.
const std::array<SlashCommandSpec, kSharedSlashCommandCount> SHARED_SLASH_COMMANDS{{
    {"/settings", "Open settings menu", "/settings", "Open settings menu", false},
    {"/model", "Select model", "/model [name]", "Select model (opens selector)", true},
    {"/export", "Export session (JSONL)", "/export [path]",
     "Write the session as JSON lines (\"session-export.jsonl\" by default)", true},
    {"/import", "Import session (not supported yet)", "/import <path>", "", true},
    {"/copy", "Copy last response to clipboard", "/copy", "Copy last agent message to clipboard", false},
    {"/name", "Set session display name", "/name <name>", "Set session display name", true},
    {"/session", "Show session info and stats", "/session", "Show session info and stats", false},
    {"/hotkeys", "Show keyboard shortcuts", "/hotkeys", "Show all keyboard shortcuts", false},
    {"/fork", "Fork from a previous message", "/fork", "Create a new fork from a previous message", false},
    {"/tree", "Navigate session tree", "/tree", "Navigate session tree (switch branches)", false},
    {"/login", "Login with OAuth provider", "/login", "Login with OAuth provider", false},
    {"/logout", "Logout from OAuth provider", "/logout", "Logout from OAuth provider", false},
    {"/new", "Start a new session", "/new", "Start a new session", false},
    {"/compact", "Compact the session context", "/compact [instructions]", "Manually compact the session context",
     true},
    {"/resume", "Resume a different session", "/resume", "Resume a different session", false},
    {"/reload", "Reload extensions, skills, and prompts", "/reload", "Reload keybindings, extensions, skills, prompts",
     false},
    {"/install", "Install package source: npm:pkg, git:repo, path, or URL", "/install [-l|--local] <source>",
     "Install a package source and auto-reload skills/extensions/prompts. Sources can be npm:pkg, "
     "git:repo/url, a local path, or an archive URL. Use -l/--local for project-only install.",
     true},
    {"/skill", "Enable/disable skills without deleting files", "/skill [list|disable <name>|enable <name>]",
     "Manage which skills are loaded this session. `disable` keeps the source file on disk but stops "
     "loading the skill; `enable` puts it back. Persists to global settings.",
     true},
    {"/update", "Check for a newer Tamsu version", "/update", "Check for updates now", false},
    {"/image", "Attach image to next prompt", "/image <path>",
     "Attach an image file to the next message sent to the model", true},
    {"/help", "Show help", "/help", "Show this help", false},
    {"/quit", "Quit", "/quit", "Quit tamsu", false},
    {"/exit", "Quit (alias)", "/exit", "Quit tamsu (alias for /quit)", false},
}};

// The match is exact and case-sensitive, so "model" and "/Model" both give null. The pointer
// refers to the table itself and is not the caller's to free.
const SlashCommandSpec* find_shared_slash_command(std::string_view word) {
  for (const auto& row : SHARED_SLASH_COMMANDS) {
    if (row.name == word) return &row;
  }
  return nullptr;
}

// " /model fast " matches because /model takes arguments, and so does a bare "/model". "/quit now"
// does not, since /quit takes none, and "/modelx" fails the lookup.
bool matches_shared_local_slash_submission(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty() || trimmed.front() != '/') return false;
  std::size_t end = 0;
  while (end < trimmed.size()) {
    // next_char moves next past a whole character, which may be several bytes. Working on a copy
    // leaves end at the start of the white space when the loop breaks.
    std::size_t next = end;
    if (text::is_white_space(text::next_char(trimmed, next))) break;
    end = next;
  }
  const SlashCommandSpec* row = find_shared_slash_command(trimmed.substr(0, end));
  if (row == nullptr) return false;
  // The text was trimmed, so an end short of its size means that something other than white space
  // follows the word.
  return end == trimmed.size() || row->takes_args;
}

}  // namespace tamsu::core::slash_commands
