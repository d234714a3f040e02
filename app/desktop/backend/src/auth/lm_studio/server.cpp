/*
 * Finds the `lms` program and uses it to query, start and stop LM Studio's local server.
 * resolve_lms_path tries LM Studio's own folder, then the login shells, then a fixed list, and
 * lms_with turns the result into a command that run_command executes. The shells' answer is kept
 * in one mutex-guarded record, so they are not started for every command. Folder overrides, shells
 * and fixed paths come from the shared object behind lm_studio_system(), which is read again on
 * each lookup.
 */
#include "tamsu/desktop/auth/lm_studio/server.hpp"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "../cli_run.hpp"
#include "../web_get.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/desktop/auth/local_server/flow.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/text.hpp"

namespace tamsu::desktop::auth::lm_studio {

namespace text = core::text;
namespace stdfs = std::filesystem;

// A home folder set in lm_studio_system() wins over the HOME variable.
std::optional<stdfs::path> user_home_dir() {
  if (lm_studio_system().home) return lm_studio_system().home;
  if (auto home = core::env::get("HOME")) return stdfs::path(*home);
  return std::nullopt;
}

std::optional<std::string> shell_command_path() {
  return local_server::shell_program_path(lm_studio_system().login_shells, "lms");
}

std::string default_lm_studio_web_origin() {
  if (auto named = core::env::get("TAMSU_LM_STUDIO_ORIGIN")) {
    auto url = tools::web::Url::parse(*named);
    if (url && local_server::is_local_http_url(*url)) return std::string(local_server::trimmed_base_url(*named));
  }
  return "https://lmstudio.ai";
}

// Returns the one mutable instance, so a change made through this reference affects later lookups
// everywhere.
LmStudioSystem& lm_studio_system() {
  static LmStudioSystem system;
  return system;
}

// The pointer file wins when it names an existing folder. If it is missing, blank or stale, the
// two usual folders under home are tried in order.
std::optional<stdfs::path> find_lm_studio_home_dir() {
  auto home = user_home_dir();
  if (!home) return std::nullopt;
  std::ifstream pointer(*home / ".lmstudio-home-pointer");
  if (pointer) {
    std::stringstream s;
    s << pointer.rdbuf();
    std::string named(text::trim(s.str()));
    if (!named.empty() && local_server::is_folder(named)) return stdfs::path(named);
  }
  for (const char* sub : {".cache/lm-studio", ".lmstudio"}) {
    if (local_server::is_folder(*home / sub)) return *home / sub;
  }
  return std::nullopt;
}

std::optional<stdfs::path> find_lm_studio_bin_dir() {
  auto home = find_lm_studio_home_dir();
  if (home && local_server::is_folder(*home / "bin")) return *home / "bin";
  return std::nullopt;
}

namespace {

// The login shells' last answer and what it depended on.
struct ShellLookup {
  // Guards the fields below, and is also held while the shells run.
  std::mutex mutex;
  bool known = false;
  std::chrono::steady_clock::time_point at;
  std::string inputs;
  // Empty with `known` set means the shells were asked and found nothing, which is remembered too.
  std::optional<std::string> answer;
};

ShellLookup& shell_lookup() {
  static ShellLookup lookup;
  return lookup;
}

// The shells asked and the variables a login shell's search starts from.
std::string shell_lookup_inputs() {
  std::string inputs;
  for (const auto& shell : lm_studio_system().login_shells) inputs += shell.string() + '\n';
  // An unset variable and an empty one give the same text here, so moving between the two does not
  // force a new lookup.
  for (const char* name : {"PATH", "HOME"}) inputs += core::env::get(name).value_or("") + '\n';
  return inputs;
}

}  // namespace

std::optional<std::string> remembered_shell_command_path() {
  const std::string inputs = shell_lookup_inputs();
  const auto now = std::chrono::steady_clock::now();
  auto& lookup = shell_lookup();
  // Held while the shells run, so callers at the same time ask them once.
  std::lock_guard lock(lookup.mutex);
  // A remembered answer is reused only while the shells and variables are unchanged, its lifetime
  // has not passed and the file it names still exists. A remembered "not found" has no file to
  // check, so it lasts until the lifetime ends, the inputs change or it is forgotten.
  const bool fresh = lookup.known && lookup.inputs == inputs &&
                     now - lookup.at < lm_studio_system().shell_lookup_lifetime &&
                     (!lookup.answer || local_server::is_file(*lookup.answer));
  if (!fresh) {
    lookup.answer = shell_command_path();
    // `now` was read before the shells ran, so the lifetime counts from the start of the lookup.
    lookup.at = now;
    lookup.inputs = inputs;
    lookup.known = true;
  }
  return lookup.answer;
}

// Clearing `known` is enough, since the other fields are overwritten by the next lookup. This
// waits if a lookup is in progress.
void forget_shell_command_path() {
  auto& lookup = shell_lookup();
  std::lock_guard lock(lookup.mutex);
  lookup.known = false;
}

// The order is the preference: the copy in LM Studio's own folder beats one found through the
// shells, and the fixed paths come last. The second member records which step succeeded.
std::optional<ResolvedLmsPath> resolve_lms_path() {
  if (auto bin = find_lm_studio_bin_dir(); bin && local_server::is_file(*bin / "lms"))
    return ResolvedLmsPath{*bin / "lms", "lm-studio-home"};
  if (auto found = remembered_shell_command_path()) return ResolvedLmsPath{*found, "shell-path"};
  for (const auto& fixed : lm_studio_system().fixed_programs) {
    if (local_server::is_file(fixed)) return ResolvedLmsPath{fixed, "common-path"};
  }
  return std::nullopt;
}

std::optional<core::process::Command> find_lms_command() {
  auto path = resolve_lms_path();
  if (!path) return std::nullopt;
  core::process::Command command;
  command.program = path->path.string();
  return command;
}

// The throwing form of find_lms_command, for callers that cannot go on without the program.
core::process::Command lms_command() {
  auto command = find_lms_command();
  if (!command) throw AuthError(kLmsNotFound);
  return std::move(*command);
}

DesktopLmStudioServerStatus server_status_from_output(std::string_view stdout_text, std::string_view stderr_text) {
  std::string message(text::trim(stdout_text));
  // stderr is consulted only when stdout is blank.
  if (message.empty()) message = std::string(text::trim(stderr_text));
  if (message.empty()) return {false, "Unknown LM Studio server status."};
  std::string lower = text::to_lower_full(message);
  // "not running" contains "running", so the negative must be ruled out first: "The server is not
  // running" gives false, "Server is running on port 1234" gives true.
  bool running = lower.find("not running") == std::string::npos && lower.find("running") != std::string::npos;
  return {running, message};
}

// Finding the program can touch the disk and start login shells, so it runs as a blocking job
// instead of holding up the coroutine's executor.
asio::awaitable<core::process::Command> lms_with(std::vector<std::string> args) {
  auto resolve = [] { return lms_command(); };
  auto command = co_await tools::run_blocking_as_thrown(std::move(resolve));
  command.args = std::move(args);
  co_return command;
}

asio::awaitable<DesktopLmStudioServerStatus> desktop_lm_studio_server_status() {
  std::vector<std::string> args{"server", "status"};
  auto command = co_await lms_with(std::move(args));
  auto result = co_await run_command(std::move(command), "lms server status", kLookupLimit);
  co_return server_status_from_output(result.stdout_text, result.stderr_text);
}

asio::awaitable<DesktopLmStudioCommandResult> desktop_lm_studio_start_server(std::optional<std::uint32_t> port) {
  // Checked first, so a port of 0 or above 65535 throws before any program is looked up or
  // started.
  if (port) local_server::checked_port(*port);
  std::vector<std::string> args{"server", "start"};
  if (port) {
    args.push_back("--port");
    args.push_back(std::to_string(*port));
  }
  args.push_back("--bind");
  args.push_back("127.0.0.1");
  auto command = co_await lms_with(std::move(args));
  co_return co_await run_command(std::move(command), "lms server start");
}

asio::awaitable<DesktopLmStudioCommandResult> desktop_lm_studio_stop_server() {
  std::vector<std::string> args{"server", "stop"};
  auto command = co_await lms_with(std::move(args));
  co_return co_await run_command(std::move(command), "lms server stop");
}

// Returns the argument itself, so the result is valid only as long as `url` is.
const tools::web::Url& validate_lm_studio_local_url(const tools::web::Url& url) {
  if (!local_server::is_local_http_url(url))
    throw AuthError("LM Studio status checks only run against localhost endpoints.");
  return url;
}

// Recognises the error by its wording, ignoring case; both phrases must occur, in either order.
bool is_lm_studio_identifier_exists_error(std::string_view message) {
  std::string lower = text::to_lower_full(message);
  return lower.find("identifier") != std::string::npos && lower.find("already exists") != std::string::npos;
}

}  // namespace tamsu::desktop::auth::lm_studio
