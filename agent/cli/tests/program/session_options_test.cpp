/*
 * Checks how parsed command-line options become a tool preference, bootstrap options and
 * print-mode options. Each test fills a Cli by hand, passes it to the conversion function and
 * compares the returned fields, so no session is started. The tool test goes one step further and
 * feeds the preference, with the settings' tool list, into the runtime's resolver to check which
 * source wins.
 */
#include "tamsu/cli/program/session_options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/runtime/session_bootstrap.hpp"

namespace tamsu::cli::program {
namespace {

Cli with_tools(std::optional<std::string> tools, bool no_tools) {
  Cli cli;
  cli.tools = std::move(tools);
  cli.no_tools = no_tools;
  return cli;
}

TEST(SessionOptions, ToolPreferenceFromTheCommandLineAndTheSettings) {
  using P = runtime::ToolSelectionPreference;
  // Gives nullopt for None and Default, so an explicit but empty list can be told apart from no
  // list at all.
  auto names = [](const P& p) -> std::optional<std::vector<std::string>> {
    if (auto* e = std::get_if<P::Explicit>(&p.value)) return e->names;
    return std::nullopt;
  };
  // The no-tools flag wins even when a tool list is given with it.
  EXPECT_TRUE(std::holds_alternative<P::None>(tool_preference_from_cli(with_tools("read", true)).value));
  EXPECT_TRUE(std::holds_alternative<P::Default>(tool_preference_from_cli(with_tools(std::nullopt, false)).value));
  // The text is split at commas, trimmed, and blank pieces dropped: "read ", " " and "bash" leave
  // two names.
  EXPECT_EQ(names(tool_preference_from_cli(with_tools("read , ,bash", false))),
            (std::vector<std::string>{"read", "bash"}));
  // Duplicates are kept at this stage.
  EXPECT_EQ(names(tool_preference_from_cli(with_tools("read,read", false))),
            (std::vector<std::string>{"read", "read"}));
  // A list of blanks still counts as explicit, with zero names; it must not fall back to the
  // default tools.
  EXPECT_EQ(names(tool_preference_from_cli(with_tools(" , ,", false))), std::vector<std::string>{});

  // The command line over the settings' tool list over the built-in default.
  auto selection = [](const Cli& cli, const core::settings::Settings& settings) {
    return runtime::session_bootstrap::resolve_tool_selection_for_runtime(tool_preference_from_cli(cli),
                                                                          settings.tools);
  };
  core::settings::Settings settings;
  settings.tools = std::vector<std::string>{"grep"};
  EXPECT_EQ(selection(with_tools(std::nullopt, false), settings), (P{P::Explicit{{"grep"}}}.resolve(&*settings.tools)));
  EXPECT_EQ(selection(with_tools("bash", false), settings), (P{P::Explicit{{"bash"}}}.resolve(nullptr)));
  EXPECT_EQ(selection(with_tools(std::nullopt, false), core::settings::Settings{}), (P{P::Default{}}.resolve(nullptr)));
}

TEST(SessionOptions, BootstrapOptionsAndTheirPromptLabel) {
  Cli cli;
  EXPECT_EQ(session_bootstrap_options_from(cli).system_prompt_label, "default");
  // The same Cli is built up from here on, so each label also shows precedence: "custom" wins
  // although the appended text is still set, and the template's name then wins over both.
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

TEST(SessionOptions, PrintModeKeepsToTheFolderStoresAtOnceAndAsksNobody) {
  Cli cli;
  cli.session = "abc";
  cli.resume = true;
  cli.api_key = "key";
  cli.tools = "read";
  cli.messages = {"one", "two"};
  auto options = print_session_options_from(cli, "/work/project");
  EXPECT_EQ(options.cwd, "/work/project");
  EXPECT_EQ(options.session, "abc");
  // Neither the resume flag nor the messages set above carry over into print mode's options.
  EXPECT_FALSE(options.resume_latest);
  EXPECT_TRUE(options.messages.empty());
  EXPECT_EQ(options.api_key, "key");
  EXPECT_TRUE(options.session_in_folder_only);
  EXPECT_TRUE(options.store_new_session);
  EXPECT_FALSE(options.model_from_resumed_session);
  EXPECT_FALSE(options.describe_project_and_tools);
  EXPECT_FALSE(options.interactive);
  EXPECT_FALSE(options.no_session);

  // An in-memory conversation cannot be a chosen or continued one.
  Cli ephemeral;
  ephemeral.no_session = true;
  EXPECT_TRUE(print_session_options_from(ephemeral, "/w").no_session);
  for (bool by_id : {true, false}) {
    // A fresh copy each pass keeps the two conflicts apart: one has only the session id, the other
    // only the continue flag.
    Cli chosen = ephemeral;
    if (by_id)
      chosen.session = "abc";
    else
      chosen.continue_ = true;
    try {
      print_session_options_from(chosen, "/w");
      // Reached only if no exception was thrown, which would otherwise let the test pass
      // unnoticed.
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "--no-session cannot be combined with --session or --continue");
    }
  }
}

}  // namespace
}  // namespace tamsu::cli::program
