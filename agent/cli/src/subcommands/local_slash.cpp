/*
 * Recognizes slash commands typed by the user, runs them on a LocalSlashCommandHost, and builds
 * the help texts. dispatch_local_slash_command first selects a call from its tables and runs it
 * only afterwards, so text that matches nothing can be told apart from a command that failed. The
 * general help lists the shared command table, while the install guide exists as lines and as one
 * joined string.
 */
#include "tamsu/cli/local_slash.hpp"

#include <functional>

#include "tamsu/core/slash_commands.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::cli {

namespace {

constexpr std::string_view kGitExample = "https://github.com/tamsu-dev/example-skill.git";
constexpr std::string_view kArchiveExample = "https://example.com/tamsu/skills/package.tar.gz";
constexpr std::size_t kUsageColumn = 42;

// The argument of "<word> <argument>", trimmed; none when `text` is not of that form.
std::optional<std::string> argument_of(std::string_view text, std::string_view word) {
  // The space after the word keeps "/models" from matching "/model". The size check comes first,
  // so the index is in range.
  if (text.size() <= word.size() || !text.starts_with(word) || text[word.size()] != ' ') return std::nullopt;
  return std::string(core::text::trim(text.substr(word.size() + 1)));
}

std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  // The width counts bytes, and text that is already wide enough is returned uncut.
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

LocalSlashResult dispatch_local_slash_command(LocalSlashCommandHost& host, std::string_view text) {
  // Trimming first makes "/model " equal to "/model", so it takes the branch without an argument
  // rather than passing an empty one.
  const std::string_view t = core::text::trim(text);
  // Stays empty until a table entry matches; the later steps test it to see whether the text is
  // still unclaimed.
  std::function<void()> call;
  using H = LocalSlashCommandHost;
  struct Plain {
    std::string_view word;
    void (H::*op)();
  };
  static constexpr Plain kPlain[] = {
      {"/new", &H::slash_new_session},   {"/help", &H::slash_help},
      {"/quit", &H::request_quit},       {"/exit", &H::request_quit},
      {"/login", &H::slash_login},       {"/logout", &H::slash_logout},
      {"/resume", &H::slash_resume},     {"/reload", &H::slash_reload},
      {"/settings", &H::slash_settings}, {"/session", &H::slash_session_info},
      {"/hotkeys", &H::slash_hotkeys},   {"/tree", &H::slash_tree},
      {"/fork", &H::slash_fork},         {"/copy", &H::slash_copy},
  };
  struct WithOptional {
    std::string_view word;
    void (H::*op)(std::optional<std::string>);
  };
  static constexpr WithOptional kOptional[] = {
      {"/compact", &H::slash_compact}, {"/model", &H::slash_model_select}, {"/name", &H::slash_name},
      {"/export", &H::slash_export},   {"/import", &H::slash_import},
  };
  for (const auto& p : kPlain) {
    // These words must match exactly: "/new abc" is not accepted here and ends up unhandled.
    if (t == p.word) call = [&host, op = p.op] { (host.*op)(); };
  }
  for (const auto& o : kOptional) {
    if (call) break;
    if (t == o.word) {
      // The bare word passes nullopt, which lets the host tell "no argument given" from a given
      // value.
      call = [&host, op = o.op] { (host.*op)(std::nullopt); };
    } else if (auto arg = argument_of(t, o.word)) {
      // The closure owns its argument, and the host is held by reference because the call runs
      // before this function returns.
      call = [&host, op = o.op, arg = std::move(*arg)] { (host.*op)(arg); };
    }
  }
  if (!call) {
    // The path is required: a bare "/image" gives no argument and so counts as unhandled.
    if (auto path = argument_of(t, "/image")) call = [&host, path = std::move(*path)] { host.slash_image(path); };
  }
  // The default result tells the caller that no local command matched and the host was not called.
  if (!call) return {};
  // A throwing command does not unwind into the caller; its exception travels in the result, to be
  // rethrown or shown there.
  try {
    call();
  } catch (...) {
    return {LocalSlashResult::Kind::Failed, std::current_exception()};
  }
  return {LocalSlashResult::Kind::Handled, nullptr};
}

std::vector<std::string> shared_slash_command_help_lines() {
  std::vector<std::string> lines{"  Available commands:"};
  for (const auto& row : core::slash_commands::SHARED_SLASH_COMMANDS) {
    // An entry with no help text is left out of the listing.
    if (row.help.empty()) continue;
    // "/new" is padded with 38 spaces to 42, so with the indent of four and the gap of two the
    // help starts after 48 characters.
    lines.push_back("    " + padded(row.usage, kUsageColumn) + "  " + std::string(row.help));
  }
  lines.insert(lines.end(),
               {"", "  Install examples:", "    /install npm:tamsu-example-skill", "    /install -l ./my-skill",
                "    /install git:" + std::string(kGitExample), "    /install " + std::string(kArchiveExample),
                "    /install --help", "", "  Shortcuts:", "    Ctrl+C         Abort / clear",
                "    Ctrl+D         Exit (empty editor)", "    !command       Run bash directly"});
  return lines;
}

std::vector<std::string> install_help_lines() {
  return {"Usage:",
          "  /install [-l|--local] <source>",
          "",
          "Description:",
          "  Install a package source and auto-reload skills, extensions, and prompts.",
          "  Use /install --help to show this guide again.",
          "",
          "Supported source forms:",
          "  npm:<package>                       Install from npm",
          "  git:<repo-or-url>                  Install from git",
          "  ./path or /absolute/path           Install from a local directory",
          "  https://...                        Install from a remote archive/repo URL",
          "",
          "Options:",
          "  -l, --local                        Install into the detected project root only",
          "",
          "Examples:",
          "  /install npm:tamsu-example-skill",
          "  /install -l npm:my-project-skill",
          "  /install -l ./my-skill",
          "  /install git:" + std::string(kGitExample),
          "  /install " + std::string(kArchiveExample)};
}

std::string install_help_text() {
  std::string out;
  const auto lines = install_help_lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The newline goes between lines only, so the text does not end with one.
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace tamsu::cli
