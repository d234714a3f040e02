#pragma once
// Ollama on this machine: where its program is, the environment report, the
// runs of the program, the local server's endpoints and status, and the
// start of a server when none answers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tamsu/core/process/child.hpp"
#include "tamsu/desktop/auth/local_server/flow.hpp"
#include "tamsu/tools/web/url.hpp"

namespace tamsu::desktop::auth::ollama {

// The shape every local server's commands answer with.
using DesktopOllamaCommandResult = local_server::CommandResult;

struct DesktopOllamaServerStatus {
  bool running = false;
  std::string detail;
  std::optional<std::string> version;
  bool operator==(const DesktopOllamaServerStatus&) const = default;
};
nlohmann::ordered_json to_json(const DesktopOllamaServerStatus& status);

struct DesktopOllamaEnvironment {
  std::optional<std::string> app_path, app_version, cli_path, cli_version, cli_source;
  std::vector<std::string> notes;
  bool operator==(const DesktopOllamaEnvironment&) const = default;
};
nlohmann::ordered_json to_json(const DesktopOllamaEnvironment& environment);

struct ResolvedOllamaPath {
  std::filesystem::path path;
  std::string source;  // "shell PATH" or the fixed path
};

// Where this machine's Ollama is looked for and reached; tests replace it.
struct OllamaSystem {
  // /bin/zsh is not asked on this system.
  std::vector<std::filesystem::path> login_shells{"/bin/bash", "/bin/sh"};
  // Where the installer's systemd service may lie. None: ollama.service in
  // /etc/systemd/system, /usr/lib/systemd/system and /lib/systemd/system,
  // then $HOME/.config/systemd/user/ollama.service.
  std::optional<std::vector<std::filesystem::path>> service_locations;
  // Where the installer puts the program, after the shells' PATH.
  std::vector<std::filesystem::path> fixed_programs{"/usr/local/bin/ollama", "/usr/bin/ollama", "/bin/ollama"};
  std::string opener = "xdg-open";
  std::string web_origin = "https://ollama.com";
  int start_checks = 20;
  std::chrono::milliseconds check_interval{500};
  std::chrono::milliseconds status_limit{2000};
  std::chrono::milliseconds json_limit{4000};
  std::chrono::milliseconds installer_limit{15 * 60 * 1000};
};
OllamaSystem& ollama_system();

inline constexpr std::uint32_t kDefaultPort = 11434;

// Ollama's part of the runs: its name, its output rules, the plain failure sentence.
const local_server::Driver& ollama_driver();

// AuthError: "Unable to run `{label}`: …", "`{label}` failed[: detail]".
asio::awaitable<DesktopOllamaCommandResult> run_command(core::process::Command command, std::string label,
                                                        std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The unit file of Ollama's systemd service (the environment's "app" here).
std::optional<std::filesystem::path> find_ollama_service();
// Blocks: asks the login shells.
std::optional<ResolvedOllamaPath> resolve_ollama_path();
std::string path_to_string(const std::filesystem::path& path);
// Blocks: runs `ollama --version`.
DesktopOllamaEnvironment desktop_ollama_environment();

// The base URL with `path` in place of its path; AuthError unless it is an
// http(s) URL of a loopback host.
tools::web::Url ollama_api_endpoint(std::string_view base_url, std::string_view path);
// The JSON at `url`, or the sentence "Unable to contact {label}: …", "{label}
// returned an error: …", "Unable to read {label}: …" (no server listening is
// the usual answer without Ollama). Within `limit`, else the system's `json_limit`.
asio::awaitable<std::variant<nlohmann::json, std::string>> read_ollama_json(
    const tools::web::Url& url, std::string label, std::optional<std::chrono::milliseconds> limit = std::nullopt);
// read_ollama_json(); AuthError with the sentence.
asio::awaitable<nlohmann::json> get_ollama_json(const tools::web::Url& url, std::string label,
                                                std::optional<std::chrono::milliseconds> limit = std::nullopt);
asio::awaitable<DesktopOllamaServerStatus> ollama_server_status(std::string base_url);

asio::awaitable<DesktopOllamaCommandResult> spawn_ollama_serve(std::uint32_t port);
asio::awaitable<DesktopOllamaCommandResult> start_ollama_server(std::optional<std::uint32_t> port);
asio::awaitable<void> ensure_server_running(std::optional<std::uint32_t> port);
asio::awaitable<DesktopOllamaCommandResult> open_ollama_app();
// Only on the user's command: the vendor's script, fetched over verified
// https into a private folder, run whole by bash with no terminal input.
asio::awaitable<DesktopOllamaCommandResult> install_ollama();

}  // namespace tamsu::desktop::auth::ollama
