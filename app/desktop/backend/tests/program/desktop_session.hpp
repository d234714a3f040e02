#pragma once
// One WebDriver session over a desktop program: WebKitWebDriver on
// 127.0.0.1 starts it with --automation on the private display, inside a
// private HOME that is also its working folder; the tests drive its page and
// its command bridge.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/core/env.hpp"
#include "tamsu/core/http/client.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/desktop/shell/page_bridge_names.hpp"
#include "tamsu/testing/loopback.hpp"
#include "tamsu/testing/private_display.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::program::test {

using nlohmann::json;
using namespace std::chrono_literals;

// One WebDriver session over the program: one window session for the one flow.
class DesktopSession {
 public:
  // `program` places the program inside the private HOME (an install folder, say); `args` follow
  // "--automation" on its command line.
  explicit DesktopSession(const std::filesystem::path& binary = TAMSU_DESKTOP_BIN,
                          const std::vector<std::pair<std::string, std::string>>& env = {},
                          const std::filesystem::path& program = "tamsu-desktop",
                          const std::vector<std::string>& args = {}) {
    testing::private_display();
    home_.emplace("desktop-home");
    client_.emplace();
    // The program's own folders and data stay inside the test's folder.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      const auto folder = home_->path() / name;
      std::filesystem::create_directories(folder);
      core::env::set(name, name == std::string("HOME") ? home_->path().string() : folder.string());
    }
    core::env::set("TAMSU_EDITION", "local");
    // The end-to-end program takes LM Studio and Ollama to be at a port that
    // refuses, unless the test names servers of its own: no window asks a
    // server of this computer's own on their default ports.
    core::env::set("TAMSU_E2E_LM_STUDIO_BASE_URL", no_local_server_.url() + "/v1");
    core::env::set("TAMSU_E2E_OLLAMA_BASE_URL", no_local_server_.url() + "/v1");
    for (const auto& [name, value] : env) core::env::set(name, value);
    // A link of our own to the program, so a test can take the file away from under it.
    program_ = home_->path() / program;
    std::filesystem::create_directories(program_.parent_path());
    // A hard link where the file system allows one, else a copy.
    const auto place = [](const std::filesystem::path& from, const std::filesystem::path& to) {
      std::error_code ec;
      std::filesystem::create_hard_link(from, to, ec);
      if (ec) std::filesystem::copy_file(from, to);
    };
    place(binary, program_);
    // The web processes' module of the command bridge goes beside it, as it was beside the binary.
    const auto modules = binary.parent_path() / shell::kPageBridgeFolder;
    std::error_code ec;
    if (std::filesystem::is_directory(modules, ec)) {
      const auto placed = program_.parent_path() / shell::kPageBridgeFolder;
      std::filesystem::create_directories(placed);
      for (const auto& module : std::filesystem::directory_iterator(modules))
        place(module.path(), placed / module.path().filename());
    }

    json command_line = json::array({"--automation"});
    for (const auto& arg : args) command_line.push_back(arg);
    const json capabilities = {
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program_.string()}, {"args", command_line}}}}}}}};
    // WebKit's first start on a loaded machine can take longer than a page
    // call. A start that still gives no session (the driver or the program
    // hung starting) is tried once more with a driver of its own.
    for (int attempt = 0; attempt < 2 && session_.empty(); ++attempt) {
      if (attempt > 0) stop_driver();
      start_driver();
      const auto created = request("POST", "/session", capabilities, 60s);
      if (created && created->contains("value") && (*created)["value"].contains("sessionId")) {
        session_ = (*created)["value"]["sessionId"].get<std::string>();
      }
    }
  }

  ~DesktopSession() {
    if (!session_.empty()) request("DELETE", "/session/" + session_);
    stop_driver();
    client_.reset();
    home_.reset();
  }

  // The WebDriver answer's "value", or nothing when there is no answer.
  std::optional<json> request(const std::string& method, const std::string& path, const json& body = nullptr,
                              std::chrono::milliseconds timeout = 20s) {
    core::http::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    if (!body.is_null()) {
      req.body = body.dump();
      req.headers.add("Content-Type", "application/json");
    }
    req.total_timeout = timeout;
    req.no_proxy = true;
    auto sent = client_->send(std::move(req), core::CancellationToken());
    if (!sent) return std::nullopt;
    std::string text;
    sent.response().read_body([&](std::string_view data) {
      text.append(data);
      return true;
    });
    try {
      return json::parse(text);
    } catch (const json::exception&) {
      return std::nullopt;
    }
  }

  // Whether a command's answer is a success: WebDriver answers a failed
  // command as {"value": {"error": ...}}, which is an answer all the same.
  static bool succeeded(const std::optional<json>& answer) {
    if (!answer || !answer->is_object()) return false;
    const auto value = answer->find("value");
    return value == answer->end() || !value->is_object() || !value->contains("error");
  }

  // Runs `script` in the page; it ends by calling done(value).
  json run(const std::string& script) {
    const json body = {{"script", "const done = arguments[arguments.length - 1];\n" + script}, {"args", json::array()}};
    auto answer = request("POST", "/session/" + session_ + "/execute/async", body);
    return answer ? (*answer)["value"] : json("no answer");
  }

  // The command's answer as the page sees it: {"value": ...} or {"error": ...}.
  json invoke(const std::string& name, const json& args = json::object()) {
    return run("window.__TAMSU__.invoke(" + json(name).dump() + ", " + args.dump() +
               ").then((value) => done({value}), (error) => done({error}));");
  }

  bool ready() const { return !session_.empty(); }
  const std::filesystem::path& home() const { return home_->path(); }
  const std::string& session_id() const { return session_; }
  const std::filesystem::path& program() const { return program_; }

  // The process of the program the driver started; -1 when none is found.
  int program_pid() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      int parent = 0;
      rest >> state >> parent;
      if (parent == driver_.pid()) return std::stoi(entry.path().filename().string());
    }
    return -1;
  }

 private:
  void start_driver() {
    port_ = testing::free_port();
    core::process::Command driver;
    driver.program = "WebKitWebDriver";
    driver.args = {"--port=" + std::to_string(port_), "--host=127.0.0.1"};
    driver.stdout_mode = core::process::Stdio::Null;
    // The driver's and the program's complaints stay out of the test's output unless asked for
    // (TAMSU_E2E_DRIVER_STDERR=1): a benchmark's JSC_logGC=1 then prints each collection of the web process.
    driver.stderr_mode = core::env::get("TAMSU_E2E_DRIVER_STDERR").value_or("") == "1" ? core::process::Stdio::Inherit
                                                                                       : core::process::Stdio::Null;
    // The program starts in its private HOME, as from a launcher: what it writes in its working folder (an
    // agent's edit, a project-scope install) or its temporary folder goes with the rest, and two test programs
    // never share one.
    driver.cwd = home_->path();
    const auto temporary = home_->path() / "tmp";
    std::filesystem::create_directories(temporary);
    driver.env_changes = {{"TMPDIR", temporary.string()}};
    // The driver ends with the test program, and the program it started with the driver.
    driver.end_with_parent = true;
    driver_ = core::process::Child::spawn(driver);
    for (int i = 0; i < 100 && !request("GET", "/status"); ++i) std::this_thread::sleep_for(20ms);
  }

  // The driver and whatever it started end now (a Child's own end first
  // waits out a fixed grace), before their private HOME goes.
  void stop_driver() {
    driver_.signal_group(SIGKILL);
    driver_.wait();
    driver_ = {};
  }

  testing::RefusingPort no_local_server_;
  std::optional<testing::TempDir> home_;
  std::filesystem::path program_;
  std::uint16_t port_ = 0;
  core::process::Child driver_;
  std::optional<core::http::HttpClient> client_;
  std::string session_;
};

}  // namespace tamsu::desktop::program::test
