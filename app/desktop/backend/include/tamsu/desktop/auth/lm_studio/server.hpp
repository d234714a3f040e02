#pragma once
// LM Studio's `lms` tool on this machine and the local server it controls:
// where `lms` is, the server's status, start (loopback only) and stop, and
// the check that keeps requests on loopback hosts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/process/child.hpp"
#include "tamsu/desktop/auth/lm_studio/runner.hpp"
#include "tamsu/tools/web/url.hpp"

namespace tamsu::desktop::auth::lm_studio {

// LM Studio's web site; TAMSU_LM_STUDIO_ORIGIN may name another one on a
// loopback host (a local stand-in, as for tests), never a remote host.
std::string default_lm_studio_web_origin();

// Where this machine's LM Studio is looked for; tests replace it.
struct LmStudioSystem {
  // /bin/zsh is not asked on this system.
  std::vector<std::filesystem::path> login_shells{"/bin/bash", "/bin/sh"};
  // None: the HOME variable.
  std::optional<std::filesystem::path> home;
  // Where `lms` may be installed, after LM Studio's home and the shells' PATH.
  std::vector<std::filesystem::path> fixed_programs{"/usr/local/bin/lms", "/usr/bin/lms", "/bin/lms"};
  // The folders the AppImage is looked for in. None: ~/Applications,
  // ~/.local/bin, then /opt.
  std::optional<std::vector<std::filesystem::path>> app_locations;
  // The web site: the catalogue at /models, the install script at /install.sh.
  std::string web_origin = default_lm_studio_web_origin();
  std::chrono::milliseconds page_limit{12000};
  // Between the polite end of LM Studio's processes and the forced one.
  std::chrono::milliseconds quit_pause{1200};
  int unload_checks = 20;
  std::chrono::milliseconds unload_interval{250};
  // How long the login shells' answer about `lms` is reused (while the shells,
  // PATH and HOME stay as they were and a path answered is still a file).
  std::chrono::steady_clock::duration shell_lookup_lifetime = std::chrono::seconds(60);
};
LmStudioSystem& lm_studio_system();

// The injected home, else HOME.
std::optional<std::filesystem::path> user_home_dir();
std::optional<std::filesystem::path> find_lm_studio_home_dir();
std::optional<std::filesystem::path> find_lm_studio_bin_dir();

struct ResolvedLmsPath {
  std::filesystem::path path;
  std::string source;  // "lm-studio-home", "shell-path" or "common-path"
};
// Blocks: the first line a login shell answers "command -v lms" with (5 s each at most).
std::optional<std::string> shell_command_path();
// Blocks: shell_command_path() asked again only when its last answer is no
// longer to be trusted (see `shell_lookup_lifetime`): a login shell costs a
// tenth of a second and every listing of running models looks `lms` up.
std::optional<std::string> remembered_shell_command_path();
// After installing LM Studio or changing the shells' start-up files.
void forget_shell_command_path();
// Blocks (may ask the login shells).
std::optional<ResolvedLmsPath> resolve_lms_path();
inline constexpr const char* kLmsNotFound =
    "LM Studio CLI `lms` was not found. Open LM Studio once, then click Add lms to PATH in Tamsu.";
// Blocks: the command for `lms` with no arguments; none without LM Studio.
std::optional<core::process::Command> find_lms_command();
// find_lms_command(); AuthError kLmsNotFound when there is none.
core::process::Command lms_command();
// lms_command() looked up on the blocking pool, with `args`.
asio::awaitable<core::process::Command> lms_with(std::vector<std::string> args);

struct DesktopLmStudioServerStatus {
  bool running = false;
  std::string detail;
  bool operator==(const DesktopLmStudioServerStatus&) const = default;
};
nlohmann::ordered_json to_json(const DesktopLmStudioServerStatus& status);

DesktopLmStudioServerStatus server_status_from_output(std::string_view stdout_text, std::string_view stderr_text);
asio::awaitable<DesktopLmStudioServerStatus> desktop_lm_studio_server_status();
// `lms server start [--port N] --bind 127.0.0.1`.
asio::awaitable<DesktopLmStudioCommandResult> desktop_lm_studio_start_server(std::optional<std::uint32_t> port);
asio::awaitable<DesktopLmStudioCommandResult> desktop_lm_studio_stop_server();

// AuthError "LM Studio status checks only run against localhost endpoints."
const tools::web::Url& validate_lm_studio_local_url(const tools::web::Url& url);
bool is_lm_studio_identifier_exists_error(std::string_view text);

}  // namespace tamsu::desktop::auth::lm_studio
