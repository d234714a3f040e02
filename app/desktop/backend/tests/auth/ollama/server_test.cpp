// Ollama on a machine of fakes: a fake `ollama` and opener, a fake server on
// 127.0.0.1, login shells and bundle places pointed into a temporary folder.

#include "tamsu/desktop/auth/ollama/server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include <fstream>
#include <sstream>

#include "../local_machine.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/desktop/auth/ollama/parsing.hpp"
#include "tamsu/testing/fake_bin.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/run_sync.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::auth::ollama {
namespace {

using namespace std::chrono_literals;

TEST(OllamaParsing, CleansOutputLikeTheTerminalShowedIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[1;32mok\x1b[0m\r", "ok"},
      {"pulling \u280B\n\u280B pulling\n\n\n  done  ", "\u280B pulling\n  done"},
      {"a\x01\x7f\tb\x1b", "a\tb"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parsing::clean_command_output(in), out) << in;
  EXPECT_EQ(parsing::clean_command_output(std::string(12001, 'a')),
            std::string(12000, 'a') + "\n\u2026 output truncated \u2026");
}

TEST(OllamaParsing, HtmlText) {
  const std::pair<const char*, const char*> cases[] = {
      {"<p>a &lt;b&gt; c</p>", "a <b> c"},
      {"x&nbsp;y &#39;q&quot; &apos;", "x y 'q\" '"},
      {"keep &abcdefghijklmnopq rest", "keep nopq rest"},
      {"a&lt<i>x</i>;b", "a b"},
      {"tail &amp", "tail"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(parsing::html_text(in), out) << in;
}

TEST(OllamaEndpoint, OnlyLoopbackHttpHostsPass) {
  const std::pair<const char*, const char*> pass[] = {
      {"http://LOCALHOST:11434", "http://localhost:11434/api/version"},
      {"http://[::1]:11434/", "http://[::1]:11434/api/version"},
      {"http://127.1.2.3:9/x?y=1", "http://127.1.2.3:9/api/version"},
      {" http://localhost:11434/v1/ ", "http://localhost:11434/api/version"},
      {"http://127.1:80/v1", "http://127.0.0.1/api/version"},
  };
  for (auto [in, out] : pass) EXPECT_EQ(ollama_api_endpoint(in, "/api/version").text(), out) << in;
  for (const char* bad : {"http://192.168.1.2:11434", "ftp://localhost", "localhost:11434", "http://[::2]/"}) {
    EXPECT_EQ(error_of([&] { ollama_api_endpoint(bad, "/api/version"); }),
              "Ollama controls only run against localhost endpoints.")
        << bad;
  }
  EXPECT_EQ(error_of([] { ollama_api_endpoint("not a url", "/api/version"); }), "Ollama endpoint is not a valid URL.");
}

class OllamaMachine : public LocalMachine {};

TEST_F(OllamaMachine, StatusReadsTheVersionAnswer) {
  tamsu::testing::FakeHttpServer server;
  server.enqueue(FakeResponse::text(404, ""));
  server.enqueue(FakeResponse::json(200, R"({"version":" 0.5.1 "})"));
  server.enqueue(FakeResponse::json(200, R"({"version":"  "})"));
  server.enqueue(FakeResponse::text(200, "<html>"));
  auto status = [&] { return tamsu::testing::run_sync(ollama_server_status(server.url("/v1"))); };
  EXPECT_EQ(status(), (DesktopOllamaServerStatus{false, "Ollama returned HTTP 404 Not Found.", std::nullopt}));
  EXPECT_EQ(status(), (DesktopOllamaServerStatus{true, "Ollama is running (0.5.1).", "0.5.1"}));
  EXPECT_EQ(status(), (DesktopOllamaServerStatus{true, "Ollama is running.", std::nullopt}));
  EXPECT_TRUE(error_of(status).starts_with("Unable to read Ollama version response: ")) << error_of(status);
  EXPECT_EQ(server.requests().at(0).path, "/api/version");
  EXPECT_EQ(to_json(DesktopOllamaServerStatus{true, "d", std::nullopt}).dump(),
            R"({"running":true,"detail":"d","version":null})");
  server.stop();
  EXPECT_TRUE(error_of(status).starts_with("Unable to contact Ollama: ")) << error_of(status);
}

TEST_F(OllamaMachine, RunFailuresNameTheCommand) {
  auto run = [&](std::string_view body) {
    core::process::Command c;
    c.program = bin_.script("prog", body).string();
    return error_of([&] { tamsu::testing::run_sync(run_command(c, "ollama list")); });
  };
  EXPECT_EQ(run("echo boom; exit 1"), "`ollama list` failed: boom");
  EXPECT_EQ(run("exit 1"), "`ollama list` failed");
  EXPECT_EQ(run("echo out; echo err >&2; exit 2"), "`ollama list` failed: err");
}

TEST_F(OllamaMachine, StartUsesTheRunningServerOrOllamaServe) {
  for (std::uint32_t port : {0u, 70000u}) {
    EXPECT_EQ(error_of([&] { tamsu::testing::run_sync(start_ollama_server(port)); }),
              "Port must be between 1 and 65535");
  }
  tamsu::testing::FakeHttpServer running;
  running.set_fallback(FakeResponse::json(200, R"({"version":"1"})"));
  auto already = tamsu::testing::run_sync(start_ollama_server(running.port()));
  EXPECT_EQ(already, (DesktopOllamaCommandResult{"GET /api/version", 0, "Ollama is already running.", ""}));

  EXPECT_EQ(error_of([] { tamsu::testing::run_sync(spawn_ollama_serve(11500)); }),
            "Ollama CLI was not found. Install Ollama first.");
  install_fake_ollama();
  install_ollama_service();
  tamsu::testing::FakeHttpServer stopped;  // answers, but not as a running server
  stopped.set_fallback(FakeResponse::text(503, ""));
  auto served = tamsu::testing::run_sync(start_ollama_server(stopped.port()));
  EXPECT_EQ(served.command, fmt::format("OLLAMA_HOST=127.0.0.1:{} ollama serve", stopped.port()));
  EXPECT_TRUE(served.stdout_text.starts_with("Started Ollama server process ")) << served.stdout_text;
  EXPECT_EQ(wait_for_log("ollama"), fmt::format("127.0.0.1:{} serve\n", stopped.port()));
}

TEST_F(OllamaMachine, EnsureRunningStartsOnceThenGivesUp) {
  install_fake_ollama();
  tamsu::testing::FakeHttpServer stopped;
  stopped.set_fallback(FakeResponse::text(500, ""));
  EXPECT_EQ(error_of([&] { tamsu::testing::run_sync(ensure_server_running(stopped.port())); }),
            "Ollama did not report as running after start.");
  EXPECT_EQ(wait_for_log("ollama"), fmt::format("127.0.0.1:{} serve\n", stopped.port()));
  // The first check, the start's own check and three after it.
  EXPECT_EQ(stopped.request_count(), 5u);
}

TEST_F(OllamaMachine, EnvironmentReportsWhereOllamaInstallsOnLinux) {
  auto bare = desktop_ollama_environment();
  EXPECT_EQ(to_json(bare).dump(),
            R"({"appPath":null,"appVersion":null,"cliPath":null,"cliVersion":null,"cliSource":null,)"
            R"("notes":["No systemd service of Ollama was found (ollama.service in /etc/systemd/system, )"
            R"(/usr/lib/systemd/system or ~/.config/systemd/user): start `ollama serve` to run it without one.",)"
            R"("The `ollama` program was not found on the shell's PATH, in /usr/local/bin or in /usr/bin. )"
            R"(Install Ollama to get it."]})");

  // A shell naming a missing program ends the shell lookup; the fixed place is next.
  ollama_system().login_shells = {bin_.script("shell-a", "echo /nowhere/ollama"),
                                  bin_.script("shell-b", "echo '" + (home() / "bin" / "shell-b").string() + "'")};
  install_fake_ollama();
  install_ollama_service();
  auto found = desktop_ollama_environment();
  EXPECT_EQ(found.app_path, (home() / "systemd" / "ollama.service").string());
  EXPECT_EQ(found.app_version, std::nullopt);
  EXPECT_EQ(found.cli_path, (home() / "fixed" / "ollama").string());
  EXPECT_EQ(found.cli_source, found.cli_path);
  EXPECT_EQ(found.cli_version, "ollama version is 0.5.1");
  EXPECT_TRUE(found.notes.empty());

  // The program on the shell's PATH comes first; the panel says so.
  ollama_system().login_shells = {bin_.script("shell-c", "echo '" + (home() / "fixed" / "ollama").string() + "'")};
  EXPECT_EQ(desktop_ollama_environment().cli_source, "shell PATH");
  // Nothing names a place of another system.
  for (const auto& note : bare.notes) EXPECT_EQ(note.find("Applications"), std::string::npos) << note;
}

TEST_F(OllamaMachine, OpenShowsTheDownloadPage) {
  ollama_system().web_origin = "https://ollama.example";
  install_ollama_service();
  auto page = tamsu::testing::run_sync(open_ollama_app());
  EXPECT_EQ(page.command, "open https://ollama.example/download");
  EXPECT_EQ(read_file(log("opener")), "https://ollama.example/download\n");
}

TEST_F(OllamaMachine, InstallOnlyFetchesOverHttps) {
  tamsu::testing::FakeHttpServer site;
  ollama_system().web_origin = site.base_url();
  EXPECT_EQ(error_of([] { tamsu::testing::run_sync(install_ollama()); }),
            "Unable to download " + site.base_url() + "/install.sh: not an https address");
  EXPECT_EQ(site.request_count(), 0u);
}

}  // namespace
}  // namespace tamsu::desktop::auth::ollama
