/*
 * Looks after the local LM Studio install: it finds the app and its lms command, reports on both,
 * puts the command's folder on the shell PATH and runs the installer script. A refresh ties these
 * together: it stops running processes, deletes old key files, reinstalls and then opens the app
 * again. The shell's answer about where lms lies is remembered between calls, so code that may
 * change it has to call forget_shell_command_path afterwards. The coroutines hand process scans,
 * pauses and app lookups to the run_blocking helpers.
 */
#include "tamsu/desktop/auth/lm_studio/environment.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../cli_run.hpp"
#include "../installer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/desktop/auth/lm_studio/parsing.hpp"
#include "tamsu/desktop/auth/lm_studio/server.hpp"
#include "tamsu/desktop/auth/local_server/flow.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/text.hpp"

namespace tamsu::desktop::auth::lm_studio {

namespace stdfs = std::filesystem;
namespace text = core::text;

namespace {

constexpr const char* kStartupFiles[] = {".zshrc", ".bash_profile", ".bashrc", ".profile"};
// Where the AppImage is looked for, as the panel's notes name them.
constexpr const char* kAppPlaces = "~/Applications, ~/.local/bin or /opt";

std::optional<std::string> read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  // An empty file yields an empty string, not nullopt: inserting an empty buffer marks only `s` as
  // failed, and `in` is what gets tested.
  if (in.bad()) return std::nullopt;
  return tools::utf8_lossy(s.str());
}

std::string path_text(const stdfs::path& p) { return tools::utf8_lossy(p.native()); }

// Escapes the characters that keep a meaning inside double quotes, so `/a$b` becomes `/a\$b`. The
// result is meant to stand between double quotes.
std::string shell_quoted_path(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string errno_text(int error) { return std::strerror(error); }

// Writes all of `bytes`; the error number of a failed write, else 0.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take only a part: of 10 bytes with 4 taken, 6 remain for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The user's own processes whose program file lies inside one of `roots`,
// with that file's path.
std::vector<std::pair<pid_t, stdfs::path>> processes_inside(const std::vector<stdfs::path>& roots) {
  std::vector<std::pair<pid_t, stdfs::path>> found;
  std::error_code ec;
  stdfs::directory_iterator it("/proc", ec), end;
  const uid_t me = ::getuid();
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), text::is_ascii_digit)) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    struct stat info {};
    // A process may end between the listing and this call; the failed lookup then skips it.
    if (::stat(it->path().c_str(), &info) != 0 || info.st_uid != me) continue;
    std::error_code link_error;
    stdfs::path exe = stdfs::read_symlink(it->path() / "exe", link_error);
    if (link_error) continue;
    for (const auto& root : roots) {
      // Compares whole path components, so the root `/opt/a` matches `/opt/a/bin/x` but not
      // `/opt/ab/x`.
      auto [r, e] = std::mismatch(root.begin(), root.end(), exe.begin(), exe.end());
      // Inside a folder, or the AppImage itself.
      if (r == root.end()) {
        found.emplace_back(pid, exe);
        break;
      }
    }
  }
  return found;
}

// The `exe` links in /proc give resolved paths, so the roots need their symlinks resolved too, or
// a linked folder would match nothing. When resolving fails, the path is used as given.
stdfs::path canonical_or_same(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::weakly_canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

namespace {

// "LM-Studio-0.3.9-x64.AppImage", "lm_studio.appimage", "LM Studio.AppImage".
bool is_lm_studio_app_image(const stdfs::path& file) {
  // Dropping the separators turns `LM-Studio-0.3.9-x64.AppImage` into `lmstudio0.3.9x64.appimage`,
  // which passes both name tests below.
  std::string name;
  for (char c : text::ascii_lower(path_text(file.filename())))
    if (c != '-' && c != '_' && c != ' ') name.push_back(c);
  std::error_code ec;
  return name.starts_with("lmstudio") && name.ends_with(".appimage") && stdfs::is_regular_file(file, ec);
}

}  // namespace

// Searches the folders in order and stops at the first that holds a match, so by default a copy
// under the home directory wins over one in /opt. Configured locations replace the defaults
// entirely. A folder that can't be opened sets `ec` and counts as empty.
std::optional<stdfs::path> find_lm_studio_app_path() {
  std::vector<stdfs::path> places;
  if (lm_studio_system().app_locations) {
    places = *lm_studio_system().app_locations;
  } else {
    if (auto home = user_home_dir()) places = {*home / "Applications", *home / ".local" / "bin"};
    places.emplace_back("/opt");
  }
  for (const auto& place : places) {
    std::vector<stdfs::path> found;
    std::error_code ec;
    for (stdfs::directory_iterator it(place, ec), end; !ec && it != end; it.increment(ec))
      if (is_lm_studio_app_image(it->path())) found.push_back(it->path());
    // The same answer whatever order the folder lists its files in.
    if (!found.empty()) return *std::min_element(found.begin(), found.end());
  }
  return std::nullopt;
}

DesktopLmStudioEnvironment lm_studio_environment() {
  DesktopLmStudioEnvironment env;
  auto app = find_lm_studio_app_path();
  if (app) env.app_path = path_text(*app);
  auto home = find_lm_studio_home_dir();
  auto bin = find_lm_studio_bin_dir();
  // The report asks the shells afresh; what they answer is remembered for the rest.
  forget_shell_command_path();
  auto from_shell = remembered_shell_command_path();
  auto cli = resolve_lms_path();
  if (home) env.home_path = path_text(*home);
  if (bin) env.bin_path = path_text(*bin);
  if (auto user_home = user_home_dir(); bin && user_home) {
    const std::string folder = path_text(*bin);
    for (const char* name : kStartupFiles) {
      auto file = *user_home / name;
      auto content = read_text(file);
      if (content && content->find(folder) != std::string::npos) env.shell_config_paths.push_back(path_text(file));
    }
  }
  // True also when only a startup file names the folder, which a shell already running may not
  // have picked up. The last note below looks at the shell's answer alone, so both can appear in
  // one report.
  env.cli_in_shell_path = from_shell.has_value() || !env.shell_config_paths.empty();
  if (cli) {
    env.cli_path = path_text(cli->path);
    env.cli_source = cli->source;
    env.cli_version = detail::lookup_output(cli->path.string(), {"--version"}, true);
  }
  if (!app) env.notes.push_back(fmt::format("The LM Studio AppImage was not found in {}.", kAppPlaces));
  if (!home) env.notes.push_back("LM Studio home was not found. Open LM Studio once so it creates its CLI files.");
  if (!cli) env.notes.push_back("The lms CLI was not found. Use Add lms to PATH after opening LM Studio once.");
  if (cli && !from_shell)
    env.notes.push_back("Tamsu can use lms directly, but your shell PATH does not expose it yet.");
  return env;
}

// Appends an export line to each existing startup file that doesn't contain the folder yet, and
// returns the files it changed. If one of them fails, the call throws and those before it stay
// changed.
std::vector<stdfs::path> add_lm_studio_bin_to_shell_path(const stdfs::path& bin) {
  auto home = user_home_dir();
  if (!home) throw AuthError("Unable to locate your home directory.");
  std::vector<stdfs::path> targets;
  for (const char* name : kStartupFiles) {
    if (local_server::path_exists(*home / name)) targets.push_back(*home / name);
  }
  // With no startup file at all, this one is chosen and O_CREAT below makes it.
  if (targets.empty()) targets.push_back(*home / ".zshrc");
  const std::string folder = path_text(bin);
  // `$PATH` stays unescaped so the shell expands it at startup; only the folder is escaped. Coming
  // last, the folder doesn't hide commands of the same name found earlier.
  const std::string line = fmt::format("export PATH=\"$PATH:{}\"\n", shell_quoted_path(folder));
  std::vector<stdfs::path> changed;
  for (const auto& target : targets) {
    if (read_text(target).value_or("").find(folder) != std::string::npos) continue;
    int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw AuthError(fmt::format("Unable to update {}: {}", path_text(target), errno_text(errno)));
    // Guards against a last line without a newline, which would otherwise run into the added text.
    int error = write_all(fd, "\n");
    if (error == 0) error = write_all(fd, "# Added by Tamsu for LM Studio CLI (lms)\n");
    if (error == 0) error = write_all(fd, line);
    ::close(fd);
    if (error != 0) throw AuthError(fmt::format("Unable to update {}: {}", path_text(target), errno_text(error)));
    changed.push_back(target);
  }
  return changed;
}

DesktopLmStudioCommandResult repair_lm_studio_cli_path() {
  auto bin = find_lm_studio_bin_dir();
  if (!bin) {
    throw AuthError("LM Studio CLI files were not found. Open LM Studio once, then try adding lms to PATH again.");
  }
  auto changed = add_lm_studio_bin_to_shell_path(*bin);
  // An answer remembered from before the edit may no longer hold.
  forget_shell_command_path();
  const std::string folder = path_text(*bin);
  DesktopLmStudioCommandResult result{fmt::format("add {} to shell PATH", folder), 0, "", ""};
  if (changed.empty()) {
    result.stdout_text = fmt::format("LM Studio CLI path is already configured: {}", folder);
  } else {
    std::string files;
    for (const auto& file : changed) files += (files.empty() ? "" : "\n") + path_text(file);
    result.stdout_text = fmt::format("Added LM Studio CLI path {} to:\n{}", folder, files);
  }
  return result;
}

// The guard is set up after the download, so a failed fetch leaves the remembered lookup alone.
// `script` stays in the coroutine frame until the run ends, which keeps its folder on disk while
// bash reads it.
asio::awaitable<DesktopLmStudioCommandResult> run_lm_studio_installer() {
  std::string url = lm_studio_system().web_origin + "/install.sh";
  auto script = co_await detail::fetch_install_script(url);
  // Even a run that fails part-way may have put `lms` in place.
  struct ForgetLookup {
    ~ForgetLookup() { forget_shell_command_path(); }
  } forget_after;
  co_return co_await run_command(script.command(), "bash install.sh from " + url, kLongLimit);
}

asio::awaitable<DesktopLmStudioCommandResult> open_lm_studio_app_command() {
  auto find = [] { return find_lm_studio_app_path(); };
  auto app = co_await tools::run_blocking(std::move(find));
  if (!app) {
    throw AuthError(fmt::format(
        "The LM Studio AppImage was not found in {}. Download it from lmstudio.ai and put it in one of them.",
        kAppPlaces));
  }
  const std::string path = path_text(*app);
  auto start = [&app, &path] {
    core::process::Command command;
    command.program = app->string();
    command.stdin_mode = core::process::Stdio::Null;
    return detail::spawn_detached(std::move(command), path);
  };
  const int pid = co_await tools::run_blocking_as_thrown(std::move(start));
  co_return DesktopLmStudioCommandResult{"start " + path, 0, fmt::format("Started LM Studio, process {}.", pid), ""};
}

// Sends SIGTERM, waits for the configured pause, then sends SIGKILL to what is still there. The
// pause blocks the calling thread, so a coroutine should run this through a blocking helper. With
// neither home nor app found, the roots are empty and nothing is signalled, though the first
// progress line is still added.
std::vector<std::string> quit_lm_studio_for_refresh() {
  std::vector<stdfs::path> roots;
  std::optional<stdfs::path> home = find_lm_studio_home_dir();
  std::optional<stdfs::path> app = find_lm_studio_app_path();
  if (home) roots.push_back(canonical_or_same(*home));
  if (app) roots.push_back(canonical_or_same(*app));
  std::vector<std::string> progress;
  for (const auto& [pid, exe] : processes_inside(roots)) ::kill(pid, SIGTERM);
  progress.push_back("Asked LM Studio to quit.");
  std::this_thread::sleep_for(lm_studio_system().quit_pause);
  bool runtime = false, helpers = false, rest = false;
  // Scans afresh, since processes may have ended and others started during the pause.
  for (const auto& [pid, exe] : processes_inside(roots)) {
    if (::kill(pid, SIGKILL) != 0) continue;
    // Home is pushed first, so when it is set, roots.front() is home. The added slash keeps
    // siblings apart: with `/h/lm` as home, `/h/lm/llmster` counts as inside but `/h/lm2/llmster`
    // does not.
    bool in_home = home && !roots.empty() && exe.native().starts_with(roots.front().native() + "/");
    if (in_home && exe.filename() == "llmster") {
      runtime = true;
    } else if (in_home) {
      helpers = true;
    } else {
      rest = true;
    }
  }
  if (runtime) progress.push_back("Stopped LM Studio background runtime processes.");
  if (helpers) progress.push_back("Stopped LM Studio bundled runtime helpers.");
  if (rest) progress.push_back("Stopped remaining LM Studio app processes.");
  return progress;
}

// Lists all matching keys first and deletes afterwards, so an error while reading the folder
// removes nothing. A missing folder gives an empty list. The first failed removal throws, with the
// files before it already gone.
std::vector<stdfs::path> remove_lms_passkey_files_in_home(const stdfs::path& home) {
  const stdfs::path folder = home / ".internal";
  if (!local_server::is_folder(folder)) return {};
  std::vector<stdfs::path> keys;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_error;
    bool file = it->is_regular_file(type_error);
    if (type_error) {
      // Handed to `ec` so a failed type check ends in the same error as a failed listing.
      ec = type_error;
      break;
    }
    const std::string name = it->path().filename().string();
    if (file && text::is_valid_utf8(name) && name.starts_with("lms-key")) keys.push_back(it->path());
  }
  if (ec) throw AuthError(fmt::format("Unable to inspect {}: {}", path_text(folder), ec.message()));
  std::sort(keys.begin(), keys.end());
  std::vector<stdfs::path> removed;
  for (const auto& key : keys) {
    std::error_code remove_error;
    stdfs::remove(key, remove_error);
    if (remove_error) {
      throw AuthError(fmt::format("Unable to remove {}: {}", path_text(key), remove_error.message()));
    }
    removed.push_back(key);
  }
  return removed;
}

// The order matters: processes are stopped before the key files go, and the app is opened only
// after the installer has run. An exception from the first two stages leaves the call at once, so
// the app isn't reopened then.
asio::awaitable<DesktopLmStudioCommandResult> desktop_lm_studio_refresh_install() {
  auto prepare = []() {
    std::vector<std::string> lines = quit_lm_studio_for_refresh();
    auto home = find_lm_studio_home_dir();
    if (!home) {
      lines.push_back("LM Studio home was not found yet; installer will recreate it if needed.");
      return lines;
    }
    auto removed = remove_lms_passkey_files_in_home(*home);
    if (removed.empty()) {
      lines.push_back(fmt::format("No stale lms passkey files found in {}.", path_text(*home)));
    } else {
      lines.push_back(
          fmt::format("Removed {} stale lms passkey file(s). Local models were left untouched.", removed.size()));
    }
    return lines;
  };
  std::vector<std::string> lines = co_await tools::run_blocking_as_thrown(std::move(prepare));
  auto installed = co_await run_lm_studio_installer();
  lines.push_back("Ran the official LM Studio install/update helper.");
  // The installer has run by now, so an AuthError from opening the app becomes a line of the
  // report instead of discarding the result.
  try {
    co_await open_lm_studio_app_command();
    lines.push_back("Opened LM Studio so it can recreate a fresh lms CLI passkey.");
  } catch (const AuthError& e) {
    lines.push_back(
        fmt::format("Installer finished, but Tamsu could not reopen LM Studio automatically: {}", e.what()));
  }
  std::string summary = result_output_summary(installed);
  if (!summary.empty()) lines.push_back("Installer output: " + summary);
  std::string joined;
  for (const auto& line : lines) joined += (joined.empty() ? "" : "\n") + line;
  co_return DesktopLmStudioCommandResult{"refresh LM Studio lms install", 0, std::move(joined), installed.stderr_text};
}

}  // namespace tamsu::desktop::auth::lm_studio
