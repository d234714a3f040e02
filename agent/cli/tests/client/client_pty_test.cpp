// The whole terminal client as a new user meets it: the real `tamsu` on a
// pseudo-terminal, its storage root's global settings pointing a custom
// model at the fake chat-completions server on 127.0.0.1 and the update
// check off, so no request leaves the machine.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "program_path.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/testing/fake_bin.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/loopback.hpp"
#include "tamsu/testing/process_state.hpp"
#include "tamsu/testing/pty_harness.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "test_home.hpp"
#include "turn_runner/fake_provider.hpp"
#include "turn_runner/session_file.hpp"

namespace tamsu::cli::client {
namespace {

using namespace std::chrono_literals;
using runtime::turn_runner::test::sse;
using runtime::turn_runner::test::sse_chunk;
using runtime::turn_runner::test::sse_done;
using runtime::turn_runner::test::sse_text;
using runtime::turn_runner::test::sse_tool_call;
using runtime::turn_runner::test::text_answer;

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag;
}

// The terminal as it was before the client: main screen, cursor shown, the
// mouse, paste and keyboard modes off, the settings the same.
void expect_restored(const testing::PtyProcess& tamsu) {
  EXPECT_FALSE(tamsu.alternate_screen());
  EXPECT_TRUE(tamsu.cursor_visible());
  for (int mode : {1000, 1002, 1003, 1006, 1015, 2004}) EXPECT_FALSE(tamsu.mode(mode)) << mode;
  EXPECT_NE(tamsu.output().rfind("\x1b[<u"), std::string::npos);
  EXPECT_TRUE(same_settings(tamsu.slave_settings(), tamsu.initial_settings()));
}

// Leaves with "/quit": the client ends on its own with status 0.
void quit_with_status_zero(testing::PtyProcess& tamsu) {
  tamsu.write("/quit");
  tamsu.write("\r");
  auto status = tamsu.wait_exit(20s);
  ASSERT_TRUE(status) << tamsu.screen_text();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// Global settings with the custom model "m1" on the fake server and no update check.
nlohmann::json local_model_settings(const testing::FakeHttpServer& server) {
  return {{"default_provider", "local"},
          {"default_model", "m1"},
          {"providers", {{{"name", "local"}, {"base_url", server.base_url() + "/v1"}}}},
          {"update_check", {{"enabled", false}}}};
}

// The client in `work` with its storage root and home folder, 100 by 30 cells.
testing::PtyOptions client_options(const std::filesystem::path& work, const std::filesystem::path& store,
                                   const std::filesystem::path& home) {
  testing::PtyOptions options;
  options.argv = {::tamsu::cli::tamsu_program_path(), "--cwd", work.string()};
  options.env = {{"HOME", home.string()},    {"TAMSU_STORAGE_ROOT", store.string()},
                 {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"},
                 {"NO_PROXY", "127.0.0.1"},  {"LOCAL_API_KEY", "k"}};
  options.unset_env = {"TAMSU_TUI_COMPAT", "NO_COLOR"};
  options.columns = 100;
  options.rows = 30;
  return options;
}

// A client's folders and its provider server.
struct ClientWorld : cli::test::TestHome {
  testing::FakeHttpServer server;

  testing::PtyOptions options() const { return client_options(work, store, home); }
};

// Waits until no turn runs. A skill command answers "Cannot modify skills
// while a turn is running" during a turn and a note in the transcript outside
// one; enabling a skill that was never disabled changes nothing. The client
// takes submissions in order, so once the note shows every later command is
// handled outside the turn.
bool wait_until_idle(testing::PtyProcess& tamsu) {
  for (int i = 0; i < 20; ++i) {
    tamsu.write("/skill enable idle-probe");
    tamsu.write("\r");
    if (tamsu.wait_for_text("Skill 'idle-probe' is not disabled.", 1s)) return true;
  }
  return false;
}

TEST(TerminalClient, APromptAnApprovedCommandEscAndQuit) {
  testing::TempDir dir;
  auto work = dir.mkdir("work");
  auto store = dir.mkdir("store");
  auto home = dir.mkdir("home");
  testing::FakeHttpServer server;
  auto settings = local_model_settings(server);
  settings["execution_mode"] = "safety";
  std::ofstream(store / "settings.json") << settings.dump();

  // First turn: a command that needs approval, then the answer.
  server.enqueue(sse(sse_tool_call(0, "b1", "bash", R"({"command":"touch approved.txt"})") +
                     sse_chunk(nlohmann::json::object(), "tool_calls") + sse_done()));
  server.enqueue(text_answer("The file is there now."));
  // Second turn: stalls after its first words until Esc.
  server.enqueue(testing::FakeResponse::event_stream(
      {testing::BodyPart{sse_text("Counting slowly ")},
       testing::BodyPart{sse_text("never shown") + sse_chunk(nlohmann::json::object(), "stop") + sse_done(), 20s}}));

  testing::PtyProcess tamsu(client_options(work, store, home));

  ASSERT_TRUE(tamsu.wait_for_text("Tamsu v0.0.18", 20s)) << tamsu.screen_text();
  tamsu.write("make the file");
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("touch approved.txt", 20s)) << tamsu.screen_text();
  ASSERT_TRUE(tamsu.wait_for_text("Yes, proceed", 10s)) << tamsu.screen_text();
  // The dialog ignores keys for a moment after it opens: press until it takes one.
  bool approved = false;
  for (int i = 0; i < 20 && !approved; ++i) {
    tamsu.write("y");  // approve once
    approved = tamsu.wait_for_text("The file is there now.", 1s);
  }
  ASSERT_TRUE(approved) << tamsu.screen_text();
  EXPECT_TRUE(std::filesystem::exists(work / "approved.txt"));

  tamsu.write("count to a million");
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("Counting slowly", 20s)) << tamsu.screen_text();
  tamsu.write("\x1b");
  ASSERT_TRUE(tamsu.wait_for([&] { return server.request_count() == 3; }, 5s));
  // The turn ends at once; "never shown" never arrives.
  ASSERT_NO_FATAL_FAILURE(quit_with_status_zero(tamsu));
  EXPECT_EQ(tamsu.output().find("never shown"), std::string::npos);
  EXPECT_TRUE(same_settings(tamsu.slave_settings(), tamsu.initial_settings()));
}

// A stored session and a new tool call both carry terminal commands (a
// clipboard write, a window title, a carriage return over a command): none
// reaches the terminal, each shows as text, the approval dialog included.
TEST(TerminalClient, ControlSequencesOfAStoredSessionAndAToolCallShowAsText) {
  using core::types::AgentMessage;
  testing::TempDir dir;
  auto work = dir.mkdir("work");
  auto store = dir.mkdir("store");
  auto home = dir.mkdir("home");
  testing::FakeHttpServer server;
  auto settings = local_model_settings(server);
  settings["execution_mode"] = "safety";
  std::ofstream(store / "settings.json") << settings.dump();
  const std::string clip = "\x1b]52;c;SGVsbG8=\x07", title = "\x1b]0;owned\x07";
  const std::string clip_shown = "\\x1b]52;c;SGVsbG8=\\x07", title_shown = "\\x1b]0;owned\\x07";
  {
    auto conn = session::open_db(store / "sessions.db");
    const std::string id = "11111111-2222-4333-8444-555555555555";
    session::create_session_with_id(conn, id, std::filesystem::canonical(work).string());
    using runtime::turn_runner::test::append_message;
    auto at = append_message(conn, id, runtime::turn_runner::test::user_message("asked " + clip), std::nullopt);
    core::types::AssistantContent::ToolCall call{"s1", "bash", nlohmann::json{{"command", "printf " + title}}};
    auto answer = runtime::turn_runner::test::assistant_message("stored " + clip + " answer", {call});
    auto& stored = std::get<core::types::AssistantMessage>(answer.value);
    stored.provider = "local";  // resuming picks the model of the last answer
    stored.model = "m1";
    at = append_message(conn, id, std::move(answer), at);
    core::types::ToolResultMessage result{"s1", "bash", {core::types::ContentBlock::Text{"printed " + title}}, {}};
    append_message(conn, id, AgentMessage(std::move(result)), at);
  }
  server.enqueue(sse(sse_tool_call(0, "b1", "bash", nlohmann::json{{"command", "touch x " + clip + "\rls"}}.dump()) +
                     sse_chunk(nlohmann::json::object(), "tool_calls") + sse_done()));
  server.enqueue(text_answer("denied " + title));

  auto options = client_options(work, store, home);
  options.argv.push_back("--continue");
  testing::PtyProcess tamsu(options);
  ASSERT_TRUE(tamsu.wait_for_text("stored " + clip_shown + " answer", 20s)) << tamsu.screen_text();
  for (const std::string& text :
       {"asked " + clip_shown, "Bash(printf " + title_shown + ")", "printed " + title_shown}) {
    EXPECT_TRUE(tamsu.find(text)) << text << "\n" << tamsu.screen_text();
  }
  tamsu.write("go");
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("$ touch x " + clip_shown + "\\rls", 20s)) << tamsu.screen_text();
  // The dialog ignores keys for a moment after it opens: press until it takes one.
  bool deny_chosen = false;
  for (int i = 0; i < 20 && !deny_chosen; ++i) {
    tamsu.write("n");
    deny_chosen = tamsu.wait_for_text("Enter deny", 1s);
  }
  ASSERT_TRUE(deny_chosen) << tamsu.screen_text();
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("denied " + title_shown, 20s)) << tamsu.screen_text();
  EXPECT_FALSE(std::filesystem::exists(work / "x"));

  ASSERT_NO_FATAL_FAILURE(quit_with_status_zero(tamsu));
  EXPECT_EQ(tamsu.output().find("\x1b]52"), std::string::npos);
  EXPECT_EQ(tamsu.output().find("\x1b]0;owned"), std::string::npos);
  EXPECT_EQ(server.request_count(), 2u);
}

// A stored session of more rows than the client keeps rendered: paging up
// reaches its first prompt, a narrower window re-wraps it in place, and
// paging down brings back the last answer.
TEST(TerminalClient, ALongStoredSessionPagesToItsFirstPromptAndBackAcrossAResize) {
  ClientWorld world;
  std::ofstream(world.store / "settings.json") << local_model_settings(world.server).dump();
  const std::string first = "the very first question, long enough to wrap onto a second row at sixty columns wide";
  {
    auto conn = session::open_db(world.store / "sessions.db");
    const std::string id = "11111111-2222-4333-8444-555555555555";
    session::create_session_with_id(conn, id, std::filesystem::canonical(world.work).string());
    using runtime::turn_runner::test::append_message;
    conn.exec("BEGIN;");
    auto at = append_message(conn, id, runtime::turn_runner::test::user_message(first), std::nullopt);
    for (int n = 1; n < 5000; ++n) {
      auto message = n % 2 ? runtime::turn_runner::test::assistant_message("answer " + std::to_string(n))
                           : runtime::turn_runner::test::user_message("question " + std::to_string(n));
      if (auto* answer = std::get_if<core::types::AssistantMessage>(&message.value)) {
        answer->provider = "local";
        answer->model = "m1";
      }
      at = append_message(conn, id, std::move(message), at);
    }
    conn.exec("COMMIT;");
  }
  auto options = world.options();
  options.argv.push_back("--continue");
  testing::PtyProcess tamsu(options);
  ASSERT_TRUE(tamsu.wait_for_text("answer 4999", 30s)) << tamsu.screen_text();
  // More pages than the history has, either way.
  std::string up, down;
  for (int i = 0; i < 2500; ++i) {
    up += "\x1b[5~";
    down += "\x1b[6~";
  }
  tamsu.write(up);
  ASSERT_TRUE(tamsu.wait_for_text(first, 30s)) << tamsu.screen_text();

  tamsu.resize(60, 20);
  const auto wrapped = [&] {
    bool head = false, tail = false;
    for (int r = 0; r < tamsu.screen().rows(); ++r) {
      const auto row = tamsu.screen().row_text(r);
      head = head || row.find("the very first question") != std::string::npos;
      tail = tail || (row.find("columns wide") != std::string::npos && row.find("first") == std::string::npos);
    }
    return head && tail;
  };
  ASSERT_TRUE(tamsu.wait_for(wrapped, 20s)) << tamsu.screen_text();

  tamsu.write(down);
  ASSERT_TRUE(tamsu.wait_for_text("answer 4999", 30s)) << tamsu.screen_text();
  ASSERT_NO_FATAL_FAILURE(quit_with_status_zero(tamsu));
}

// A rate-limited first request shows its wait on the status row; a prompt
// typed while the answer streams is drawn after that answer.
TEST(TerminalClient, ARetryWaitShowsAndAQueuedPromptFollowsTheAnswer) {
  testing::FakeHttpServer server;
  server.enqueue(testing::FakeResponse::json(429, R"({"error":{"message":"slow down please"}})"));
  // The answer ends once the prompt typed meanwhile stands queued.
  auto queued = std::make_shared<testing::Gate>();
  server.enqueue(testing::FakeResponse::event_stream(
      {testing::BodyPart{sse_text("first reply ")},
       testing::BodyPart{sse_text("ends") + sse_chunk(nlohmann::json::object(), "stop") + sse_done(), 0ms, queued}}));
  server.enqueue(text_answer("second reply"));
  testing::TempDir dir;
  const auto store = dir.mkdir("store");
  auto settings = local_model_settings(server);
  // A short wait before the retry, still long enough to be seen.
  settings["retry"] = {{"base_delay_ms", 400}, {"max_delay_ms", 400}};
  std::ofstream(store / "settings.json") << settings.dump();

  testing::PtyProcess tamsu(client_options(dir.mkdir("work"), store, dir.mkdir("home")));
  ASSERT_TRUE(tamsu.wait_for_text("Tamsu v0.0.18", 20s)) << tamsu.screen_text();
  tamsu.write("first question");
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("Retrying (1/", 10s)) << tamsu.screen_text();
  ASSERT_TRUE(tamsu.wait_for_text("first reply", 10s)) << tamsu.screen_text();
  tamsu.write("second question");
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("Steering: second question", 10s)) << tamsu.screen_text();
  queued->open();
  ASSERT_TRUE(tamsu.wait_for_text("second reply", 10s)) << tamsu.screen_text();
  std::vector<int> rows;
  for (const char* text : {"first question", "first reply ends", "second question", "second reply"}) {
    auto at = tamsu.find(text);
    ASSERT_TRUE(at) << text << "\n" << tamsu.screen_text();
    rows.push_back(at->first);
  }
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()) && std::adjacent_find(rows.begin(), rows.end()) == rows.end())
      << tamsu.screen_text();

  ASSERT_NO_FATAL_FAILURE(quit_with_status_zero(tamsu));
}

TEST(TerminalClient, APluginCommandReloadSkillToggleInstallAndImage) {
  testing::TempDir dir;
  auto work = dir.mkdir("work");
  auto store = dir.mkdir("store");
  auto home = dir.mkdir("home");
  testing::FakeHttpServer server;
  std::ofstream(store / "settings.json") << local_model_settings(server).dump();
  testing::write_text(store / "extensions" / "hello.js",
                      "module.exports = (api) => { api.registerCommand('hello', { description: 'Greets', "
                      "handler: (args) => 'Hello from the plugin, ' + args }); };\n");

  testing::PtyProcess tamsu(client_options(work, store, home));
  ASSERT_TRUE(tamsu.wait_for_text("Tamsu v0.0.18", 20s)) << tamsu.screen_text();

  tamsu.write("/hello Ada");
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("Hello from the plugin, Ada", 20s)) << tamsu.screen_text();

  testing::write_text(store / "skills" / "deploy" / "SKILL.md", "---\nname: deploy\ndescription: Ships\n---\nx\n");
  tamsu.write("/reload");
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("/skill:deploy", 20s)) << tamsu.screen_text();
  tamsu.write("/skill disable deploy");
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("Disabled skill: deploy", 20s)) << tamsu.screen_text();
  EXPECT_EQ(nlohmann::json::parse(testing::read_text(store / "settings.json")).at("disabled_skills"),
            nlohmann::json::array({"deploy"}));

  const auto package = dir.mkdir("pkg");
  testing::write_text(package / "prompts" / "fix.md", "Fix the failing test\n");
  tamsu.write("/install " + package.string());
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("and reloaded resources", 20s)) << tamsu.screen_text();
  EXPECT_EQ(nlohmann::json::parse(testing::read_text(store / "settings.json")).at("packages"),
            nlohmann::json::array({package.string()}));

  testing::write_text(work / "shot.png", "not really a png");
  tamsu.write("/image shot.png");
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("1 image(s) pending", 20s)) << tamsu.screen_text();

  ASSERT_NO_FATAL_FAILURE(quit_with_status_zero(tamsu));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(TerminalClient, ModelSettingsNameCopyNewAndResume) {
  testing::TempDir dir;
  auto work = dir.mkdir("work");
  auto store = dir.mkdir("store");
  auto home = dir.mkdir("home");
  testing::FakeHttpServer server;
  // The model menu lists LM Studio's and Ollama's models too: their address refuses.
  testing::RefusingPort no_local_server;
  const auto model = [&](const char* id) {
    return nlohmann::json{{"id", id}, {"provider", "local"}, {"base_url", server.base_url() + "/v1"}};
  };
  std::ofstream(store / "settings.json") << nlohmann::json{
      {"default_provider", "local"},
      {"default_model", "m1"},
      {"providers",
       {{{"name", "local"}, {"base_url", server.base_url() + "/v1"}},
        {{"name", "lm-studio"}, {"base_url", no_local_server.url() + "/v1"}},
        {{"name", "ollama"}, {"base_url", no_local_server.url() + "/v1"}}}},
      {"models", {model("m1"), model("zq-other")}},
      {"update_check", {{"enabled", false}}}}.dump();
  server.enqueue(text_answer("first answer"));

  auto options = client_options(work, store, home);
  // The local provider is the one with a credential.
  options.unset_env.insert(options.unset_env.end(), {"OPENAI_API_KEY", "ANTHROPIC_API_KEY"});
  testing::PtyProcess tamsu(options);
  const auto enter = [&](std::string_view line) {
    tamsu.write(line);
    tamsu.write("\r");
  };

  ASSERT_TRUE(tamsu.wait_for_text("Tamsu v0.0.18", 20s)) << tamsu.screen_text();
  enter("hello");
  ASSERT_TRUE(tamsu.wait_for_text("first answer", 20s)) << tamsu.screen_text();

  // The answer is on screen a moment before the turn ends, and the turn's end
  // clears the status line: wait until the client is idle before the commands.
  ASSERT_TRUE(wait_until_idle(tamsu)) << tamsu.screen_text();
  enter("/copy");
  ASSERT_TRUE(
      tamsu.wait_for([&] { return tamsu.output().find("\x1b]52;c;Zmlyc3QgYW5zd2Vy\x07") != std::string::npos; }, 10s))
      << tamsu.screen_text();

  enter("/name Demo run");
  ASSERT_TRUE(tamsu.wait_for_text("Session name: Demo run", 10s)) << tamsu.screen_text();

  enter("/model zq-other");
  ASSERT_TRUE(tamsu.wait_for_text("Model: local/zq-other", 10s)) << tamsu.screen_text();

  // The settings menu's first row, the colour theme, whose menu opens at the
  // theme in use ("slate", the last): one row up is "sunset".
  enter("/settings");
  ASSERT_TRUE(tamsu.wait_for_text("Retry attempts [", 10s)) << tamsu.screen_text();
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("lavender", 10s)) << tamsu.screen_text();
  tamsu.write("\x1b[A");
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("Color theme: sunset", 10s)) << tamsu.screen_text();
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(store / "settings.json"))["color_theme"], "sunset");

  enter("/new");
  ASSERT_TRUE(tamsu.wait_for_text("New session started", 10s)) << tamsu.screen_text();
  ASSERT_TRUE(tamsu.wait_for([&] { return !tamsu.find("first answer"); }, 5s)) << tamsu.screen_text();

  // Only the named session is stored; the new one has no entry yet.
  enter("/resume");
  ASSERT_TRUE(tamsu.wait_for_text("Resume session", 10s)) << tamsu.screen_text();
  ASSERT_TRUE(tamsu.wait_for_text("Demo run", 10s)) << tamsu.screen_text();
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("Resumed session", 10s)) << tamsu.screen_text();
  ASSERT_TRUE(tamsu.wait_for_text("first answer", 10s)) << tamsu.screen_text();

  ASSERT_NO_FATAL_FAILURE(quit_with_status_zero(tamsu));
}

TEST(TerminalClient, LoginWithAnApiKeyThenLogout) {
  testing::TempDir dir;
  auto work = dir.mkdir("work");
  auto store = dir.mkdir("store");
  auto home = dir.mkdir("home");
  testing::FakeHttpServer server;
  std::ofstream(store / "settings.json") << local_model_settings(server).dump();
  const std::string key = "gsk-typed-in-the-client-41f7";
  auto options = client_options(work, store, home);
  options.unset_env.push_back("GROQ_API_KEY");
  testing::PtyProcess tamsu(options);
  ASSERT_TRUE(tamsu.wait_for_text("Tamsu v0.0.18", 20s)) << tamsu.screen_text();

  tamsu.write("/login");
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("Sign in provider", 20s)) << tamsu.screen_text();
  // Anthropic, OpenAI, GitHub Copilot, Google Gemini, then Groq.
  for (int i = 0; i < 4; ++i) tamsu.write("\x1b[B");
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("Sign in method: Groq", 20s)) << tamsu.screen_text();
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("Paste your API key to continue", 20s)) << tamsu.screen_text();
  tamsu.write(key);
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("Logged in to Groq", 20s)) << tamsu.screen_text();
  EXPECT_NE(testing::read_text(store / "auth.json").find(key), std::string::npos);

  tamsu.write("/logout");
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("Logout provider", 20s)) << tamsu.screen_text();
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("Logged out of groq", 20s)) << tamsu.screen_text();
  EXPECT_EQ(testing::read_text(store / "auth.json").find(key), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(quit_with_status_zero(tamsu));
  // The key was typed into a hidden field and went nowhere else.
  EXPECT_EQ(tamsu.output().find(key), std::string::npos);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(TerminalClient, TreeForkAndCompactOnAShortSession) {
  testing::TempDir dir;
  auto work = dir.mkdir("work");
  auto store = dir.mkdir("store");
  auto home = dir.mkdir("home");
  testing::FakeHttpServer server;
  std::ofstream(store / "settings.json") << nlohmann::json{
      {"default_provider", "local"},
      {"default_model", "m1"},
      {"providers", {{{"name", "local"}, {"base_url", server.base_url() + "/v1"}}}},
      {"update_check", {{"enabled", false}}}}.dump();
  server.enqueue(text_answer("Hello there."));
  testing::PtyProcess tamsu(client_options(work, store, home));
  auto enter = [&](std::string_view text) {
    tamsu.write(text);
    tamsu.write("\r");
  };
  ASSERT_TRUE(tamsu.wait_for_text("Tamsu v0.0.18", 20s)) << tamsu.screen_text();
  enter("/tree");
  ASSERT_TRUE(tamsu.wait_for_text("No entries in session", 10s)) << tamsu.screen_text();
  enter("hi");
  ASSERT_TRUE(tamsu.wait_for_text("Hello there.", 20s)) << tamsu.screen_text();
  // Moving in the tree is refused while the turn still runs.
  ASSERT_TRUE(wait_until_idle(tamsu)) << tamsu.screen_text();

  // The tree opens on the leaf; picking it offers the summary choices.
  enter("/tree");
  ASSERT_TRUE(tamsu.wait_for_text("Session Tree", 10s)) << tamsu.screen_text();
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("Branch summary", 10s)) << tamsu.screen_text();
  ASSERT_TRUE(tamsu.wait_for_text("No summary", 10s)) << tamsu.screen_text();
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("Navigated to selected point", 10s)) << tamsu.screen_text();

  enter("/compact");
  ASSERT_TRUE(tamsu.wait_for_text("Nothing to compact", 10s)) << tamsu.screen_text();

  enter("/fork");
  ASSERT_TRUE(tamsu.wait_for_text("Select a user message to fork from", 10s)) << tamsu.screen_text();
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("Forked — edit and send to create a new branch", 10s)) << tamsu.screen_text();
  // The prompt is back in the input box: clear it, then leave.
  tamsu.write("\x7f\x7f");
  ASSERT_NO_FATAL_FAILURE(quit_with_status_zero(tamsu));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(TerminalClient, AShrinkAHungGitAndSigtermDuringAShellCommand) {
  ClientWorld world;
  auto settings = local_model_settings(world.server);
  settings["execution_mode"] = "yolo";
  world.write_settings(settings);
  // Every git the client starts hangs until its time limit ends it.
  testing::FakeBin bin(world.dir / "bin");
  bin.script("git", "exec sleep 30");
  const auto pid_file = world.dir / "command.pid";
  world.server.enqueue(text_answer("A prompt answer."));
  const auto command = "echo $$ > '" + pid_file.string() + "'; exec sleep 30";
  world.server.enqueue(sse(sse_tool_call(0, "b1", "bash", nlohmann::json{{"command", command}}.dump()) +
                           sse_chunk(nlohmann::json::object(), "tool_calls") + sse_done()));
  auto options = world.options();
  options.env.emplace_back("PATH", bin.path() + ":" + std::getenv("PATH"));
  testing::PtyProcess tamsu(options);

  // The controller's footer replaces the start-up one ("?/" before the window
  // size); nothing changes it after that while git hangs.
  const auto last_row = [&] { return tamsu.screen().row_text(tamsu.screen().rows() - 1); };
  const auto controller_footer = [&] {
    return tamsu.find("Tamsu v0.0.18") && last_row().find("%/") != std::string::npos && !last_row().starts_with("?/");
  };
  ASSERT_TRUE(tamsu.wait_for(controller_footer, 20s)) << tamsu.screen_text();
  // After a shrink the frame for the new size keeps the footer's last row:
  // the usage on the left, the model after it.
  const std::string usage = last_row().substr(0, last_row().find("  "));
  tamsu.resize(60, 20);
  ASSERT_TRUE(tamsu.wait_for_text("resized to 60x20", 10s)) << tamsu.screen_text();
  EXPECT_TRUE(last_row().starts_with(usage) && last_row().find(" m1 ") != std::string::npos) << tamsu.screen_text();

  // The answer does not wait for git.
  const auto asked = std::chrono::steady_clock::now();
  tamsu.write("hello");
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("A prompt answer.", 10s)) << tamsu.screen_text();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);

  // SIGTERM while a command runs: the command ends, then the client, with 143.
  tamsu.write("run the command");
  tamsu.write("\r");
  int command_pid = 0;
  ASSERT_TRUE(tamsu.wait_for(
      [&] {
        std::ifstream in(pid_file);
        return static_cast<bool>(in >> command_pid);
      },
      10s))
      << tamsu.screen_text();
  ASSERT_TRUE(testing::process_alive(command_pid));
  ::kill(tamsu.pid(), SIGTERM);
  auto status = tamsu.wait_exit(10s);
  ASSERT_TRUE(status) << tamsu.screen_text();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGTERM) << *status;
  EXPECT_FALSE(testing::process_alive(command_pid));
  expect_restored(tamsu);
}

TEST(TerminalClient, AHangUpEndsTheClientWith129) {
  ClientWorld world;
  world.write_settings(local_model_settings(world.server));
  testing::PtyProcess tamsu(world.options());
  ASSERT_TRUE(tamsu.wait_for_text("Tamsu v0.0.18", 20s)) << tamsu.screen_text();
  const auto sent = std::chrono::steady_clock::now();
  ::kill(tamsu.pid(), SIGHUP);
  auto status = tamsu.wait_exit(10s);
  ASSERT_TRUE(status) << tamsu.screen_text();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGHUP) << *status;
  // The client ends by itself, well before the program's grace for work that
  // does not watch the cancellation would end it.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2500ms);
  expect_restored(tamsu);
}

// The store busy with another writer: the prompt's storing waits for it on
// the blocking pool, and meanwhile the client still draws what is typed.
TEST(TerminalClient, KeysStillShowWhileAnotherWriterHoldsTheStore) {
  ClientWorld world;
  world.write_settings(local_model_settings(world.server));
  world.server.enqueue(text_answer("Stored once the lock went."));
  world.server.enqueue(text_answer("And the typed words after it."));
  testing::PtyProcess tamsu(world.options());
  ASSERT_TRUE(tamsu.wait_for_text("Tamsu v0.0.18", 20s)) << tamsu.screen_text();

  std::optional<std::filesystem::path> db;
  for (const auto& file : std::filesystem::recursive_directory_iterator(world.store)) {
    if (file.path().filename() == "sessions.db") db = file.path();
  }
  ASSERT_TRUE(db);
  auto writer = session::open_db(*db);
  writer.exec("BEGIN IMMEDIATE");
  tamsu.write("first words");
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("first words", 5s)) << tamsu.screen_text();
  tamsu.write("typed meanwhile");
  const bool drawn = tamsu.wait_for_text("typed meanwhile", 1500ms);
  const bool answered_early = world.server.request_count() > 0;
  writer.exec("COMMIT");
  EXPECT_TRUE(drawn) << tamsu.screen_text();
  // The prompt was stored only after the lock went, so its turn came after.
  EXPECT_FALSE(answered_early);
  ASSERT_TRUE(tamsu.wait_for_text("Stored once the lock went.", 20s)) << tamsu.screen_text();
  tamsu.write("\r");
  ASSERT_TRUE(tamsu.wait_for_text("And the typed words after it.", 20s)) << tamsu.screen_text();

  ASSERT_NO_FATAL_FAILURE(quit_with_status_zero(tamsu));
}

}  // namespace
}  // namespace tamsu::cli::client
