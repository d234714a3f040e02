/*
 * Settles how a child agent is launched: which executable, which tools, which instructions, and
 * how its report is shortened. The executable search goes from the TAMSU_CLI_BIN variable to the
 * running program itself and then to fixed places near it, and throws when none fits. Tool list
 * and prompt both depend on the write scope and have to agree about whether the child may write.
 */
#include "tamsu/runtime/task_operator/runner.hpp"

#include <system_error>

#include "tamsu/core/env.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::runtime::task_operator {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSummaryChars = 2000;

bool regular_file_at(const fs::path& path) {
  // The error code overload turns a missing or unreadable path into false instead of an exception.
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows symbolic links
}

// "tamsu" itself, or "tamsu-…" that is not the desktop program.
bool names_terminal_program(const std::string& name) {
  return name == "tamsu" || (name.rfind("tamsu-", 0) == 0 && name.find("desktop") == std::string::npos);
}

// `TAMSU_CLI_BIN` when it is valid text naming a regular file; whether the
// file is executable is left to the start of the child.
std::optional<fs::path> cli_bin_file(const std::optional<std::string>& cli_bin) {
  // An unusable value is passed over silently, and the search goes on as if the variable were not
  // set.
  if (!cli_bin || cli_bin->empty() || !core::text::is_valid_utf8(*cli_bin) || !regular_file_at(*cli_bin)) {
    return std::nullopt;
  }
  return fs::path(*cli_bin);
}

}  // namespace

asio::awaitable<std::optional<BackgroundSessionInspection>> ChildAgentRunner::inspect(std::string /*session_id*/) {
  co_return std::nullopt;
}

SpawnedTask SpawnedTask::running_in_background_session(std::string path, std::string session_id,
                                                       std::optional<std::string> turn_id, std::string title) {
  // The state is recorded twice, as the word "running" for the tools layer and as the enum value,
  // and the two must agree.
  return {std::move(path), std::nullopt,
          tools::TaskOperatorBackgroundSession{std::move(session_id), std::move(turn_id), std::move(title), "running"},
          TaskAgentStatus::Running};
}

std::vector<std::string> managed_child_tool_names(bool has_write_scope, tools::ToolExecutionPolicy policy) {
  // The shared policy wins over the write scope: such a child gets the two web tools even when
  // scopes were granted.
  if (policy == tools::ToolExecutionPolicy::Shared) return {"web_search", "web_fetch"};
  std::vector<std::string> names = {"read",        "grep", "find", "ls", "web_search", "web_fetch", "search_sessions",
                                    "read_session"};
  // Tools that can change files, the shell among them, are added only when there is a scope to
  // write in.
  if (has_write_scope) names.insert(names.end(), {"bash", "edit", "write"});
  return names;
}

namespace child_process_policy {

std::string prompt_context(std::string_view task_path, std::string_view task_name,
                           const std::vector<std::string>& write_scope) {
  std::string scope;
  for (std::size_t i = 0; i < write_scope.size(); ++i) scope += (i ? ", " : "") + write_scope[i];
  // Matches the tool list, which leaves out bash, edit and write for the same empty scope.
  if (write_scope.empty()) scope = "read-only";
  return "You are a scoped child task agent. Task path: " + std::string(task_path) +
         ". Task name: " + std::string(task_name) + ". Write scope: " + scope +
         ". Stay within this scope and return a concise final report. Keep orchestration policy out of the visible "
         "response. When the request references a source session, use read_session or search_sessions to retrieve "
         "only the participants and messages needed for the task. If a required tool is unavailable, stop and report "
         "that limitation; never replace a missing session-observation tool with a broad filesystem search.";
}

}  // namespace child_process_policy

std::string managed_child_prompt_context(std::string_view task_path, std::string_view task_name,
                                         const std::vector<std::string>& write_scope) {
  return child_process_policy::prompt_context(task_path, task_name, write_scope);
}

std::string truncate_summary(std::string_view text) {
  std::string_view trimmed = core::text::trim(text);
  // The limit counts characters, not bytes, so the cut cannot split a multibyte character.
  if (core::text::char_count(trimmed) <= kSummaryChars) return std::string(trimmed);
  // Blanks left at the cut are removed before the ellipsis is added. A text of 2001 characters
  // keeps at most its first 2000, so the result has at most 2001 with the ellipsis.
  return std::string(core::text::trim_end(core::text::take_chars(trimmed, kSummaryChars))) + "\xE2\x80\xA6";
}

// Fixed at compile time. The architecture has to be a macro because adjacent string literals are
// joined by the compiler, as in "x86_64" and "-unknown-linux-gnu". Any platform other than Apple's
// takes the Linux suffix.
std::string_view build_target_triple() {
#if defined(__x86_64__)
#define TAMSU_ARCH "x86_64"
#elif defined(__aarch64__)
#define TAMSU_ARCH "aarch64"
#else
#define TAMSU_ARCH "unknown"
#endif
#if defined(__APPLE__)
  return TAMSU_ARCH "-apple-darwin";
#else
  return TAMSU_ARCH "-unknown-linux-gnu";
#endif
#undef TAMSU_ARCH
}

fs::path resolve_tamsu_cli_executable_from(const std::optional<std::string>& cli_bin, const fs::path& running_program) {
  if (auto file = cli_bin_file(cli_bin)) return *file;
  // Decided by file name alone. "tamsu-desktop" fails the test and goes on to the search below.
  if (names_terminal_program(running_program.filename().string())) return running_program;

  const fs::path folder = running_program.parent_path();
  // Files beside the running program come before the bundle folders, and the first match wins.
  for (const char* name : {"tamsu", "tamsu.exe"}) {
    if (regular_file_at(folder / name)) return folder / name;
  }
  // The install folder a desktop release package unpacks into.
  if (regular_file_at(folder / "binaries" / "tamsu")) return folder / "binaries" / "tamsu";
  // Only the exact names in the two bundle folders of the program's folder
  // and its parent: the terminal program carried in the desktop bundle, and
  // the one staged in a development tree.
  const std::string triple_name = "tamsu-" + std::string(build_target_triple());
  // Up to eight candidates are tried. The program's own folder comes before its parent, and within
  // one bundle folder the plain name comes before the one with the target triple.
  for (const fs::path& base : {folder, folder.parent_path()}) {
    for (const char* bundle : {"Resources/binaries", "backend/binaries"}) {
      for (const std::string& name : {std::string("tamsu"), triple_name}) {
        fs::path candidate = base / bundle / name;
        if (regular_file_at(candidate)) return candidate;
      }
    }
  }
  throw TaskOperatorError("could not locate tamsu CLI executable for task_operator child agent");
}

fs::path resolve_tamsu_cli_executable() {
  std::optional<std::string> cli_bin = core::env::get("TAMSU_CLI_BIN");
  // Tested before the link is read, so a valid override works even where /proc/self/exe cannot be
  // read. The function called below tests it again for callers that supply their own program path.
  if (auto file = cli_bin_file(cli_bin)) return *file;
  std::error_code ec;
  fs::path running = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw TaskOperatorError(ec.message());
  return resolve_tamsu_cli_executable_from(cli_bin, running);
}

}  // namespace tamsu::runtime::task_operator
