#include "tamsu/cli/program/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace tamsu::cli::program {
namespace {

using ::testing::HasSubstr;

std::vector<std::string> argv_of(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/local/bin/tamsu");
  return words;
}

struct Accepted {
  std::vector<std::string> words;
  std::function<void(Cli&)> expect;
};

TEST(CliParser, AcceptedCommandLinesFillTheRecord) {
  const std::vector<Accepted> cases = {
      {{}, [](Cli&) {}},
      {{"-p", "What is 2+2?"},
       [](Cli& c) {
         c.print = true;
         c.messages = {"What is 2+2?"};
       }},
      {{"-p", "two", "words"},
       [](Cli& c) {
         c.print = true;
         c.messages = {"two", "words"};
       }},
      // Options come before the prompt: a later -p is a prompt word.
      {{"hello", "-p"},
       [](Cli& c) {
         c.messages = {"hello", "-p"};
       }},
      {{"hello", "list", "--model", "x"},
       [](Cli& c) {
         c.messages = {"hello", "list", "--model", "x"};
       }},
      {{"-p", "--", "-x"},
       [](Cli& c) {
         c.print = true;
         c.messages = {"-x"};
       }},
      {{"--", "list"}, [](Cli& c) { c.messages = {"list"}; }},
      {{"-pc"},
       [](Cli& c) {
         c.print = true;
         c.continue_ = true;
       }},
      {{"--list-models"}, [](Cli& c) { c.list_models = std::optional<std::string>(); }},
      {{"--list-models", "sonnet"}, [](Cli& c) { c.list_models = std::optional<std::string>("sonnet"); }},
      {{"--list-models=son"}, [](Cli& c) { c.list_models = std::optional<std::string>("son"); }},
      {{"--list-models", "-p"},
       [](Cli& c) {
         c.list_models = std::optional<std::string>();
         c.print = true;
       }},
      {{"-e", "a.js", "-e", "b.js", "--extension", "c.js"},
       [](Cli& c) {
         c.extensions = {"a.js", "b.js", "c.js"};
       }},
      {{"-t", "review"}, [](Cli& c) { c.system_prompt_template = "review"; }},
      {{"--template", "review"}, [](Cli& c) { c.system_prompt_template = "review"; }},
      {{"--template=review"}, [](Cli& c) { c.system_prompt_template = "review"; }},
      {{"-treview"}, [](Cli& c) { c.system_prompt_template = "review"; }},
      // A word waiting as a value is taken even when it names a subcommand.
      {{"--model", "list"}, [](Cli& c) { c.model = "list"; }},
      {{"-C", "/tmp/x", "-p", "--no-session", "--tools", "read,bash", "--append-system-prompt", "ctx", "--", "task"},
       [](Cli& c) {
         c.cwd = "/tmp/x";
         c.print = true;
         c.no_session = true;
         c.tools = "read,bash";
         c.append_system_prompt = "ctx";
         c.messages = {"task"};
       }},
      {{"--cwd",     "d",        "--provider",      "p",   "--model",          "m",
        "--api-key", "k",        "--system-prompt", "s",   "--list-templates", "--thinking",
        "high",      "-r",       "--session",       "abc", "--no-tools",       "--models",
        "a,b",       "--verbose"},
       [](Cli& c) {
         c.cwd = "d";
         c.provider = "p";
         c.model = "m";
         c.api_key = "k";
         c.system_prompt = "s";
         c.list_templates = true;
         c.thinking = "high";
         c.resume = true;
         c.session = "abc";
         c.no_tools = true;
         c.models = "a,b";
         c.verbose = true;
       }},
      {{"login"}, [](Cli& c) { c.command = commands::Login{}; }},
      {{"login", "anthropic"}, [](Cli& c) { c.command = commands::Login{"anthropic"}; }},
      {{"logout"}, [](Cli& c) { c.command = commands::Logout{}; }},
      {{"install", "npm:x", "--local"},
       [](Cli& c) {
         c.command = commands::Install{true, "npm:x"};
       }},
      {{"install", "-l", "npm:x"},
       [](Cli& c) {
         c.command = commands::Install{true, "npm:x"};
       }},
      {{"remove", "./skill"},
       [](Cli& c) {
         c.command = commands::Remove{false, "./skill"};
       }},
      {{"install", "--", "-odd"},
       [](Cli& c) {
         c.command = commands::Install{false, "-odd"};
       }},
      {{"list", "--local", "--global"},
       [](Cli& c) {
         c.command = commands::List{true, true};
       }},
      {{"update"}, [](Cli& c) { c.command = commands::Update{}; }},
      {{"-C", "dir", "install", "src"},
       [](Cli& c) {
         c.cwd = "dir";
         c.command = commands::Install{false, "src"};
       }},
      {{"install", "src", "-C", "dir"},
       [](Cli& c) {
         c.cwd = "dir";
         c.command = commands::Install{false, "src"};
       }},
      {{"list", "--cwd=dir"},
       [](Cli& c) {
         c.cwd = "dir";
         c.command = commands::List{};
       }},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(::testing::PrintToString(item.words));
    Cli expected;
    item.expect(expected);
    ParseOutcome outcome = parse_cli(argv_of(item.words));
    ASSERT_TRUE(std::holds_alternative<Cli>(outcome)) << std::get<CliExit>(outcome).err;
    EXPECT_TRUE(std::get<Cli>(outcome) == expected);
  }
}

TEST(CliParser, RejectedCommandLinesExitWithStatusTwoAndNameTheArgument) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--model", "a", "--model", "b"}, "'--model <MODEL>' cannot be used multiple times"},
      {{"-p", "-p"}, "'--print' cannot be used multiple times"},
      {{"-pp"}, "'--print' cannot be used multiple times"},
      {{"--frobnicate"}, "unexpected argument '--frobnicate'"},
      {{"-x"}, "unexpected argument '-x'"},
      {{"--model"}, "a value is required for '--model <MODEL>'"},
      {{"--print=yes"}, "unexpected value 'yes' for '--print'"},
      {{"install"}, "<SOURCE>"},
      {{"install", "--global", "x"}, "unexpected argument '--global'"},
      {{"install", "a", "b"}, "unexpected argument 'b'"},
      {{"login", "a", "b"}, "unexpected argument 'b'"},
      {{"list", "--local", "--local"}, "'--local' cannot be used multiple times"},
      {{"help", "nosuch"}, "unrecognized subcommand 'nosuch'"},
      {{"install", "x", "--version"}, "unexpected argument '--version'"},
      {{"install", "x", "--model", "m"}, "unexpected argument '--model'"},
      {{"-C", "a", "list", "-C", "b"}, "'--cwd <CWD>' cannot be used multiple times"},
      {{"\xff\xfe"}, "invalid UTF-8"},
  };
  for (const auto& [words, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    ParseOutcome outcome = parse_cli(argv_of(words));
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    const auto& exit = std::get<CliExit>(outcome);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.out, "");
    EXPECT_THAT(exit.err, HasSubstr(message));
    EXPECT_THAT(exit.err, HasSubstr("Usage: tamsu"));
    EXPECT_THAT(exit.err, HasSubstr("try '--help'"));
  }
}

TEST(CliParser, HelpAndVersionGoToStandardOutputWithStatusZero) {
  struct Case {
    std::vector<std::string> words;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {{"--version"}, "tamsu 0.0.18\n"},
      {{"-V"}, "tamsu 0.0.18\n"},
      {{"-h"}, "Usage: tamsu [OPTIONS] [MESSAGES]... [COMMAND]"},
      {{"--help"}, "  -e, --extension <EXTENSIONS>"},
      {{"help"}, "Print this message or the help of the given subcommand(s)"},
      {{"help", "install"}, "Usage: tamsu install [OPTIONS] <SOURCE>"},
      {{"install", "--help"}, "Source forms:"},
      {{"login", "-h"}, "[PROVIDER]"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(::testing::PrintToString(item.words));
    ParseOutcome outcome = parse_cli(argv_of(item.words));
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    const auto& exit = std::get<CliExit>(outcome);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    EXPECT_THAT(exit.out, HasSubstr(item.contains));
  }
}

TEST(CliParser, HelpTextsHoldTheirExactLayout) {
  const std::string top = top_level_help("tamsu");
  EXPECT_THAT(top, HasSubstr("      --list-models [<LIST_MODELS>]"));
  EXPECT_THAT(top, HasSubstr("  -C, --cwd <CWD>"));
  // Example descriptions start in column 39.
  EXPECT_THAT(top, HasSubstr("\n  tamsu -c                            Continue previous session\n"));
  EXPECT_THAT(top, HasSubstr("\n  tamsu --model anthropic/claude-sonnet-4-20250514\n"));
  EXPECT_TRUE(top.ends_with("  tamsu update                        Update installed package sources\n"));

  const std::string install = *subcommand_help("tamsu", "install");
  EXPECT_THAT(install, HasSubstr("\n  npm:<package>             Install from npm\n"));
  EXPECT_THAT(install, HasSubstr("-C, --cwd <CWD>"));
  EXPECT_TRUE(install.ends_with("Without --local, installs go into ~/.tamsu and are available globally.\n"));
  EXPECT_FALSE(subcommand_help("tamsu", "nosuch").has_value());
}

}  // namespace
}  // namespace tamsu::cli::program
