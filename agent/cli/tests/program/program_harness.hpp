#pragma once
// The real `tamsu` program run as a child process in a private home (its own
// HOME and storage root), against the fake provider server on 127.0.0.1.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "program_path.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/loopback.hpp"
#include "test_home.hpp"
#include "turn_runner/fake_provider.hpp"

namespace tamsu::cli::program::test {

using runtime::turn_runner::test::sse;
using runtime::turn_runner::test::sse_chunk;
using runtime::turn_runner::test::sse_done;
using runtime::turn_runner::test::sse_error;
using runtime::turn_runner::test::sse_text;
using runtime::turn_runner::test::text_answer;

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;
};

struct ProgramHarness : cli::test::TestHome {
  testing::FakeHttpServer server;
  // LM Studio's and Ollama's address: a port that refuses, so no run asks a
  // server of this computer's own on their default ports.
  testing::RefusingPort no_local_server;
  // The program's runtime folder (its local-model locks): without one it
  // would keep them in the shared temporary folder, where they stay.
  std::filesystem::path runtime = dir.mkdir("run");
  std::vector<std::string> extra_env;
  // A program that starts tamsu with these arguments (e.g. "nohup"), if any.
  std::optional<std::string> launcher;

  ProgramHarness() {
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    write_settings(nlohmann::json::object());
  }

  // The settings file, LM Studio and Ollama at the refusing port unless
  // `settings` names their providers.
  void write_settings(nlohmann::json settings) const {
    nlohmann::json& providers = settings["providers"];
    if (providers.is_null()) providers = nlohmann::json::array();
    for (const char* name : {"lm-studio", "ollama"}) {
      const bool named = std::any_of(providers.begin(), providers.end(),
                                     [&](const nlohmann::json& p) { return p.value("name", "") == name; });
      if (!named) providers.push_back({{"name", name}, {"base_url", no_local_server.url() + "/v1"}});
    }
    cli::test::TestHome::write_settings(settings);
  }

  // A local OpenAI-compatible server as the default provider.
  void use_local_provider(nlohmann::json more = nlohmann::json::object()) {
    nlohmann::json settings = {{"default_provider", "local"},
                               {"default_model", "m1"},
                               {"providers", {{{"name", "local"}, {"base_url", server.base_url() + "/v1"}}}},
                               {"retry", {{"enabled", false}}}};
    settings.update(more);
    write_settings(settings);
  }

  RunResult run(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt) {
    auto child = start(std::move(args), std::move(stdin_text));
    return finish(child);
  }

  core::process::Child start(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt) {
    core::process::Command command;
    command.program = ::tamsu::cli::tamsu_program_path();
    command.args = std::move(args);
    if (launcher) {
      command.args.insert(command.args.begin(), command.program);
      command.program = *launcher;
    }
    command.cwd = work;
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "NO_PROXY=127.0.0.1", "LANG=C.UTF-8"};
    for (const auto& [name, value] : variables()) env.push_back(name + "=" + value);
    env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    command.environment = env;
    command.stdin_mode = stdin_text ? core::process::Stdio::Pipe : core::process::Stdio::Null;
    auto child = core::process::Child::spawn(command);
    if (stdin_text) {
      core::fs::write_all(child.stdin_pipe().get(), *stdin_text);
      child.stdin_pipe().reset();
    }
    return child;
  }

  RunResult finish(core::process::Child& child) {
    RunResult result;
    core::process::PumpOptions options;
    options.on_output = [&](core::process::Stream stream, std::string_view chunk) {
      (stream == core::process::Stream::Stdout ? result.out : result.err).append(chunk);
    };
    options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    child.pump(options);
    child.drain(options, std::chrono::seconds(5));
    auto status = child.wait_for(std::chrono::seconds(10));
    result.status = status ? status->code_or_minus_one() : -2;
    return result;
  }

  std::vector<session::SessionRow> sessions() {
    auto conn = session::open_db(store / "sessions.db");
    return session::list_all_sessions(conn);
  }

  // The texts of the user messages stored in a session, oldest first.
  std::vector<std::string> user_texts(const std::string& session_id) {
    auto conn = session::open_db(store / "sessions.db");
    std::vector<std::string> out;
    for (const auto& row : session::get_entries(conn, session_id)) {
      auto entry = session::parse_entry(row);
      auto* message = std::get_if<session::SessionEntry::Message>(&entry.value);
      if (!message) continue;
      if (auto* user = std::get_if<core::types::UserMessage>(&message->message.value)) {
        for (const auto& block : user->content) {
          if (auto* text = std::get_if<core::types::ContentBlock::Text>(&block.value)) out.push_back(text->text);
        }
      }
    }
    return out;
  }

  nlohmann::json request_body(std::size_t i) { return nlohmann::json::parse(server.requests().at(i).body); }
};

}  // namespace tamsu::cli::program::test
