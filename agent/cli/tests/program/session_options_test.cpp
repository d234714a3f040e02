#include "tamsu/cli/program/session_options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::cli::program {
namespace {

using ::testing::HasSubstr;

Cli with_tools(std::optional<std::string> tools, bool no_tools) {
  Cli cli;
  cli.tools = std::move(tools);
  cli.no_tools = no_tools;
  return cli;
}

TEST(SessionOptions, ToolPreferenceFromTheCommandLineAndTheSettings) {
  using P = runtime::ToolSelectionPreference;
  auto names = [](const P& p) -> std::optional<std::vector<std::string>> {
    if (auto* e = std::get_if<P::Explicit>(&p.value)) return e->names;
    return std::nullopt;
  };
  EXPECT_TRUE(std::holds_alternative<P::None>(tool_preference_from_cli(with_tools("read", true)).value));
  EXPECT_TRUE(std::holds_alternative<P::Default>(tool_preference_from_cli(with_tools(std::nullopt, false)).value));
  EXPECT_EQ(names(tool_preference_from_cli(with_tools("read , ,bash", false))),
            (std::vector<std::string>{"read", "bash"}));
  EXPECT_EQ(names(tool_preference_from_cli(with_tools("read,read", false))), (std::vector<std::string>{"read", "read"}));
  EXPECT_EQ(names(tool_preference_from_cli(with_tools(" , ,", false))), std::vector<std::string>{});

  core::settings::Settings settings;
  settings.tools = std::vector<std::string>{"grep"};
  EXPECT_EQ(tool_selection_from_cli_and_settings(with_tools(std::nullopt, false), settings),
            (P{P::Explicit{{"grep"}}}.resolve(&*settings.tools)));
  EXPECT_EQ(tool_selection_from_cli_and_settings(with_tools("bash", false), settings),
            (P{P::Explicit{{"bash"}}}.resolve(nullptr)));
  EXPECT_EQ(tool_selection_from_cli_and_settings(with_tools(std::nullopt, false), core::settings::Settings{}),
            (P{P::Default{}}.resolve(nullptr)));
}

TEST(SessionOptions, BootstrapOptionsAndTheirPromptLabel) {
  Cli cli;
  EXPECT_EQ(session_bootstrap_options_from(cli).system_prompt_label, "default");
  cli.append_system_prompt = "more";
  EXPECT_EQ(session_bootstrap_options_from(cli).system_prompt_label, "default+append");
  cli.system_prompt = "text";
  EXPECT_EQ(session_bootstrap_options_from(cli).system_prompt_label, "custom");
  cli.system_prompt_template = "reviewer";
  cli.messages = {"a", "b"};
  cli.extensions = {"x.js"};
  cli.continue_ = true;
  cli.session = "abc";
  cli.api_key = "secret";
  auto options = session_bootstrap_options_from(cli);
  EXPECT_EQ(options.system_prompt_label, "reviewer");
  EXPECT_EQ(options.messages, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(options.extension_sources, std::vector<std::string>{"x.js"});
  EXPECT_TRUE(options.continue_latest);
  EXPECT_EQ(options.session, "abc");
}

TEST(SessionOptions, SessionIdByExactIdPrefixContinueOrANewRow) {
  testing::TempDir dir;
  auto conn = session::open_db(dir / "sessions.db");
  const std::string cwd = "/work/project";
  session::create_session_with_id(conn, "abc-1", cwd);
  session::create_session_with_id(conn, "abc-12", cwd);
  session::create_session_with_id(conn, "xyz-9", "/elsewhere");

  Cli cli;
  cli.session = "abc-1";
  EXPECT_EQ(resolve_session_id(conn, cwd, cli), "abc-1");
  cli.continue_ = true;
  cli.session = "abc-12";
  EXPECT_EQ(resolve_session_id(conn, cwd, cli), "abc-12");
  cli.session = "abc";
  try {
    resolve_session_id(conn, cwd, cli);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "2 sessions match 'abc', be more specific");
  }
  cli.session = "xyz";  // another folder's session is not offered
  try {
    resolve_session_id(conn, cwd, cli);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No session matching 'xyz'");
  }

  cli.session.reset();
  const std::string newest = resolve_session_id(conn, cwd, cli);
  EXPECT_TRUE(newest == "abc-1" || newest == "abc-12");
  EXPECT_EQ(session::list_all_sessions(conn).size(), 3u);

  cli.continue_ = true;
  const std::string created = resolve_session_id(conn, "/empty", cli);
  EXPECT_EQ(session::get_session(conn, created)->cwd, "/empty");
  cli.continue_ = false;
  const std::string another = resolve_session_id(conn, cwd, cli);
  EXPECT_NE(another, created);
  EXPECT_EQ(session::list_all_sessions(conn).size(), 5u);
}

TEST(SessionOptions, ImagesByExtensionAfterEachFileIsRead) {
  testing::TempDir dir;
  auto png = dir.write("a.PNG", "abc");
  auto txt = dir.write("notes.txt", "hello");
  auto jpeg = dir.write("b.jpeg", "xy");
  auto images = load_images_from_paths({png, txt, jpeg});
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].mime_type, "image/png");
  EXPECT_EQ(images[0].data, "YWJj");
  EXPECT_EQ(images[1].mime_type, "image/jpeg");
  EXPECT_EQ(images[1].data, "eHk=");

  try {
    load_images_from_paths({png, dir / "missing.txt"});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Could not read image " + (dir / "missing.txt").string() + ": "));
  }
}

}  // namespace
}  // namespace tamsu::cli::program
