/*
 * Controls an Ollama server on this machine: finds the program and its service file, asks the HTTP
 * API whether a server answers, starts one, and runs the installer or opens the download page.
 * Limits, program places and web addresses come from the one object behind ollama_system().
 * ollama_server_status builds its address with ollama_api_endpoint, which refuses hosts that are
 * not local. ensure_server_running ties the parts together: it probes, starts a server through
 * start_ollama_server and spawn_ollama_serve, then probes again until one answers or the checks
 * run out.
 */
#include "tamsu/desktop/auth/ollama/server.hpp"

#include <fmt/format.h>

#include <thread>
#include <variant>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "../cli_run.hpp"
#include "../installer.hpp"
#include "../web_get.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/http/status.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/desktop/auth/ollama/parsing.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/text.hpp"

namespace tamsu::desktop::auth::ollama {

namespace text = core::text;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kOpenLimit{60};
// The installer's system service, in the folders systemd reads, then a user's own service.
constexpr const char* kServiceLocations[] = {"/etc/systemd/system/ollama.service",
                                             "/usr/lib/systemd/system/ollama.service",
                                             "/lib/systemd/system/ollama.service"};
constexpr const char* kUserService = ".config/systemd/user/ollama.service";

// A missing port becomes kDefaultPort before the shared check, so the default passes through the
// same test as a port given by the caller.
std::uint32_t checked_port(std::optional<std::uint32_t> port) {
  return local_server::checked_port(port.value_or(kDefaultPort));
}

std::string local_base_url(std::uint32_t port) { return fmt::format("http://localhost:{}/v1", port); }

// Folds every AuthError of the status request into false: a refused connection or an unreadable
// version reply counts as not running. Exceptions of other types still reach the caller.
asio::awaitable<bool> reports_running(std::uint32_t port) {
  try {
    auto status = co_await ollama_server_status(local_base_url(port));
    co_return status.running;
  } catch (const AuthError&) {
    co_return false;
  }
}

core::process::Command open_command(const std::string& target) {
  return detail::open_command(ollama_system().opener, target);
}

}  // namespace

// One object for the whole process, created on first use and handed out by mutable reference, so a
// change made through it is seen by later calls. No lock guards it here.
OllamaSystem& ollama_system() {
  static OllamaSystem system;
  return system;
}

// The driver is static because run_program is given a reference to it and works across
// suspensions. It routes command output through clean_command_output.
const local_server::Driver& ollama_driver() {
  static const local_server::Driver driver{"Ollama", parsing::clean_command_output, local_server::plain_failure};
  return driver;
}

asio::awaitable<DesktopOllamaCommandResult> run_command(core::process::Command command, std::string label,
                                                        std::optional<std::chrono::milliseconds> limit) {
  auto capture = co_await local_server::run_program(ollama_driver(), std::move(command), std::move(label), limit);
  co_return std::move(capture.result);
}

std::optional<stdfs::path> find_ollama_service() {
  std::vector<stdfs::path> places;
  // Configured locations replace the built-in list entirely, including the one under HOME; an
  // empty configured list therefore finds nothing.
  if (ollama_system().service_locations) {
    places = *ollama_system().service_locations;
  } else {
    places.assign(std::begin(kServiceLocations), std::end(kServiceLocations));
    if (auto home = core::env::get("HOME")) places.push_back(stdfs::path(*home) / kUserService);
  }
  // The first existing path wins, so in the built-in list a system service is preferred to a
  // user's own.
  for (const auto& place : places) {
    if (local_server::path_exists(place)) return place;
  }
  return std::nullopt;
}

// Candidates are ordered by preference: the program the login shells find comes before the fixed
// places. Each is tested for existence, so a stale shell answer falls through to the next one. The
// source text travels with the path to tell the user where it was found.
std::optional<ResolvedOllamaPath> resolve_ollama_path() {
  std::vector<ResolvedOllamaPath> candidates;
  if (auto found = local_server::shell_program_path(ollama_system().login_shells, "ollama")) {
    candidates.push_back({*found, "shell PATH"});
  }
  for (const auto& fixed : ollama_system().fixed_programs) candidates.push_back({fixed, fixed.string()});
  for (auto& candidate : candidates) {
    if (local_server::path_exists(candidate.path)) return std::move(candidate);
  }
  return std::nullopt;
}

// A native path is a run of bytes that need not be UTF-8, so this form is for display and
// messages; use the path itself to open or run the file.
std::string path_to_string(const stdfs::path& path) { return tools::utf8_lossy(path.native()); }

// An ordinary function, not a coroutine: its lookups run on the calling thread. A missing service
// or program is no error but adds a note, and the two are judged separately, so both notes can
// appear.
DesktopOllamaEnvironment desktop_ollama_environment() {
  DesktopOllamaEnvironment env;
  auto service = find_ollama_service();
  // app_path holds the service file found on disk, not an executable.
  if (service) env.app_path = path_to_string(*service);
  auto cli = resolve_ollama_path();
  if (cli) {
    env.cli_version = detail::lookup_output(cli->path.string(), {"--version"}, true);
    env.cli_path = path_to_string(cli->path);
    env.cli_source = cli->source;
  }
  if (!service) {
    env.notes.push_back(
        "No systemd service of Ollama was found (ollama.service in /etc/systemd/system, /usr/lib/systemd/system or "
        "~/.config/systemd/user): start `ollama serve` to run it without one.");
  }
  if (!cli) {
    env.notes.push_back(
        "The `ollama` program was not found on the shell's PATH, in /usr/local/bin or in /usr/bin. Install Ollama "
        "to get it.");
  }
  return env;
}

// Throws AuthError unless the base address parses and is a local HTTP one. The host is checked
// before the endpoint is built, so no request address for another machine leaves this function.
// For the address from local_base_url, which ends in /v1, ollama_server_status asks for
// /api/version.
tools::web::Url ollama_api_endpoint(std::string_view base_url, std::string_view path) {
  auto url = tools::web::Url::parse_whatwg(local_server::trimmed_base_url(base_url));
  if (!url) throw AuthError("Ollama endpoint is not a valid URL.");
  if (!local_server::is_local_http_url(*url)) throw AuthError("Ollama controls only run against localhost endpoints.");
  auto endpoint = url->with_path(path);
  if (!endpoint) throw AuthError("Ollama endpoint is not a valid URL.");
  return *endpoint;
}

// Failures to connect, error statuses and unreadable JSON come back as the string alternative,
// ready to show, so a caller can carry on without a catch. get_ollama_json wraps this for callers
// that prefer an AuthError.
asio::awaitable<std::variant<nlohmann::json, std::string>> read_ollama_json(
    const tools::web::Url& url, std::string label, std::optional<std::chrono::milliseconds> limit) {
  detail::WebGet get;
  get.url = url.text();
  get.limit = limit.value_or(ollama_system().json_limit);
  auto answer = co_await detail::web_get(std::move(get));
  if (auto* error = std::get_if<std::string>(&answer)) co_return fmt::format("Unable to contact {}: {}", label, *error);
  auto& got = std::get<detail::WebAnswer>(answer);
  // Only 400 and above fail here; a lower status goes on to the JSON parser. ollama_server_status
  // is stricter and accepts 200 to 299 alone.
  if (got.status >= 400) {
    co_return fmt::format("{} returned an error: {}", label, core::http::status_with_reason(got.status));
  }
  try {
    co_return nlohmann::json::parse(got.body);
  } catch (const nlohmann::json::exception& e) {
    co_return fmt::format("Unable to read {}: {}", label, e.what());
  }
}

asio::awaitable<nlohmann::json> get_ollama_json(const tools::web::Url& url, std::string label,
                                                std::optional<std::chrono::milliseconds> limit) {
  auto answer = co_await read_ollama_json(url, std::move(label), limit);
  if (auto* failure = std::get_if<std::string>(&answer)) throw AuthError(*failure);
  co_return std::move(std::get<nlohmann::json>(answer));
}

// Has three outcomes. No answer or a body that is not JSON throws AuthError; a status outside 200
// to 299 returns running as false with the reason; otherwise the server counts as running, even if
// the reply names no version.
asio::awaitable<DesktopOllamaServerStatus> ollama_server_status(std::string base_url) {
  auto endpoint = ollama_api_endpoint(base_url, "/api/version");
  detail::WebGet get;
  get.url = endpoint.text();
  get.limit = ollama_system().status_limit;
  auto answer = co_await detail::web_get(std::move(get));
  if (auto* error = std::get_if<std::string>(&answer))
    throw AuthError(fmt::format("Unable to contact Ollama: {}", *error));
  auto& got = std::get<detail::WebAnswer>(answer);
  if (got.status < 200 || got.status > 299) {
    co_return DesktopOllamaServerStatus{
        false, fmt::format("Ollama returned HTTP {}.", core::http::status_with_reason(got.status)), std::nullopt};
  }
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(got.body);
  } catch (const nlohmann::json::exception& e) {
    throw AuthError(fmt::format("Unable to read Ollama version response: {}", e.what()));
  }
  DesktopOllamaServerStatus status{true, "Ollama is running.", std::nullopt};
  // The checks must keep this order: contains and the index are meant for an object, and indexing
  // a missing key of a mutable JSON object would insert a null.
  if (value.is_object() && value.contains("version") && value["version"].is_string()) {
    // The trimmed view points into a temporary string that lives until the end of this statement,
    // so it is copied into version at once. A value of " 1.2.3 " gives "1.2.3" and the detail
    // "Ollama is running (1.2.3).".
    std::string version(text::trim(value["version"].get<std::string>()));
    if (!version.empty()) {
      status.detail = fmt::format("Ollama is running ({}).", version);
      status.version = version;
    }
  }
  co_return status;
}

asio::awaitable<DesktopOllamaCommandResult> spawn_ollama_serve(std::uint32_t port) {
  auto find = [] { return resolve_ollama_path(); };
  // The search touches the file system and the login shells, so it is handed to run_blocking and
  // does not hold up the coroutine's executor.
  auto program = co_await tools::run_blocking(std::move(find));
  if (!program) throw AuthError("Ollama CLI was not found. Install Ollama first.");
  std::string host = fmt::format("127.0.0.1:{}", port);
  std::string label = fmt::format("OLLAMA_HOST={} ollama serve", host);
  // The path and host are captured by value because the lambda is moved away to run elsewhere.
  auto start = [path = program->path, host]() -> int {
    core::process::Command command;
    command.program = path.string();
    command.args = {"serve"};
    command.env_changes.emplace_back("OLLAMA_HOST", host);
    command.stdin_mode = core::process::Stdio::Inherit;
    // The server outlives the command.
    return detail::spawn_detached(std::move(command), "ollama serve");
  };
  int pid = 0;
  try {
    pid = co_await tools::run_blocking_as_thrown(std::move(start));
  } catch (const AuthError&) {
    throw;
  } catch (const std::exception& e) {
    throw AuthError(fmt::format("Unable to join Ollama server start: {}", e.what()));
  }
  // Exit code 0 means only that the process was started. Whether it answers yet is left to a later
  // status request.
  co_return DesktopOllamaCommandResult{label, 0, fmt::format("Started Ollama server process {}.", pid), ""};
}

asio::awaitable<DesktopOllamaCommandResult> start_ollama_server(std::optional<std::uint32_t> port) {
  std::uint32_t p = checked_port(port);
  // Probing first keeps a second server from being started on a port where one already answers.
  if (co_await reports_running(p)) {
    co_return DesktopOllamaCommandResult{"GET /api/version", 0, "Ollama is already running.", ""};
  }
  co_return co_await spawn_ollama_serve(p);
}

asio::awaitable<void> ensure_server_running(std::optional<std::uint32_t> port) {
  std::uint32_t p = checked_port(port);
  if (co_await reports_running(p)) co_return;
  // start_ollama_server probes once more, so a server that came up since the check above is not
  // started twice.
  co_await start_ollama_server(port);
  auto executor = co_await asio::this_coro::executor;
  // Each round checks before it waits, so a server that is up at once costs no delay. With 3
  // checks the order is check, wait, check, wait, check, wait, then the error; the total is three
  // intervals plus the time of the requests.
  for (int i = 0; i < ollama_system().start_checks; ++i) {
    if (co_await reports_running(p)) co_return;
    // An asynchronous wait suspends this coroutine only, leaving the executor free for other work.
    asio::steady_timer wait(executor, ollama_system().check_interval);
    co_await wait.async_wait(asio::use_awaitable);
  }
  throw AuthError("Ollama did not report as running after start.");
}

// There is no application to open here: the download page says how to install and run Ollama.
asio::awaitable<DesktopOllamaCommandResult> open_ollama_app() {
  std::string page = ollama_system().web_origin + "/download";
  co_return co_await run_command(open_command(page), "open " + page, kOpenLimit);
}

asio::awaitable<DesktopOllamaCommandResult> install_ollama() {
  std::string url = ollama_system().web_origin + "/install.sh";
  // The script is fetched before anything runs, and the local variable keeps it alive in the
  // coroutine frame until the command has finished.
  auto script = co_await detail::fetch_install_script(url);
  std::string label = "bash install.sh from " + url;
  co_return co_await run_command(script.command(), label, ollama_system().installer_limit);
}

}  // namespace tamsu::desktop::auth::ollama
