/*
 * Checks the command-line parser and its help texts in-process, without starting the program. A
 * table row holds the words typed after the program name; argv_of puts a program path before them,
 * and parse_cli answers with either a filled Cli or a CliExit that carries a status and the texts
 * for out and err. The last test takes its rows from the README instead: shell_commands splits an
 * example line into commands, readme_tamsu_command_lines keeps those that run tamsu, and each must
 * parse, so an example cannot go stale unnoticed.
 */
#include "tamsu/cli/program/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "tamsu/core/env.hpp"

namespace tamsu::cli::program {
namespace {

using ::testing::HasSubstr;

// Puts a full path in the program's place, as a shell may do. The usage texts are still expected
// to read "Usage: tamsu", so the folder must not leak into them.
std::vector<std::string> argv_of(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/local/bin/tamsu");
  return words;
}

// One row of the table: expect edits a default Cli into the wanted record, so a field it does not
// mention is expected to keep its default.
struct Accepted {
  std::vector<std::string> words;
  std::function<void(Cli&)> expect;
};

TEST(CliParser, AcceptedCommandLinesFillTheRecord) {
  const std::vector<Accepted> cases = {
      {{}, [](Cli&) {}},
      {{"-p", "What is 2+2?"},
       [](Cli& c) {
         // -p is a flag and takes no value; the word after it is already the prompt.
         c.print = true;
         c.messages = {"What is 2+2?"};
       }},
      {{"-p", "two", "words"},
       [](Cli& c) {
         c.print = true;
         // Words are not joined: two shell words stay two messages, which print mode runs as two
         // turns.
         c.messages = {"two", "words"};
       }},
      // Options come before the prompt: a later -p is a prompt word.
      {{"hello", "-p"},
       [](Cli& c) {
         c.messages = {"hello", "-p"};
       }},
      {{"hello", "list", "--model", "x"},
       [](Cli& c) {
         // After the first prompt word, neither a subcommand name nor an option is recognised any
         // more; all four words are messages.
         c.messages = {"hello", "list", "--model", "x"};
       }},
      {{"-p", "--", "-x"},
       [](Cli& c) {
         c.print = true;
         // The "--" is dropped and only what follows it is kept, even with a leading dash.
         c.messages = {"-x"};
       }},
      {{"--", "list"}, [](Cli& c) { c.messages = {"list"}; }},
      {{"-pc"},
       [](Cli& c) {
         // Short flags may share one dash: -pc means the same as -p -c.
         c.print = true;
         c.continue_ = true;
       }},
      {{"--list-models"}, [](Cli& c) { c.list_models = std::optional<std::string>(); }},
      {{"--list-models", "sonnet"}, [](Cli& c) { c.list_models = std::optional<std::string>("sonnet"); }},
      {{"--list-models=son"}, [](Cli& c) { c.list_models = std::optional<std::string>("son"); }},
      {{"--list-models", "-p"},
       [](Cli& c) {
         // The search word is optional, so an option that follows is not swallowed as one: -p is
         // parsed on its own.
         c.list_models = std::optional<std::string>();
         c.print = true;
       }},
      {{"-e", "a.js", "-e", "b.js", "--extension", "c.js"},
       [](Cli& c) {
         // --extension may be repeated, under either spelling, and keeps the order given. A
         // repeated --model is an error in the next table.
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
         // The tool list stays one string here; the parser does not split it at the comma.
         c.tools = "read,bash";
         c.append_system_prompt = "ctx";
         c.messages = {"task"};
       }},
      {{"--cwd",     "d",        "--provider",      "p",   "--model",          "m",
        "--api-key", "k",        "--system-prompt", "s",   "--list-templates", "--thinking",
        "high",      "-r",       "--session",       "abc", "--no-tools",       "--models",
        "a,b",       "--verbose"},
       [](Cli& c) {
         // Options whose value is the next word mixed with flags that take none: "high" belongs to
         // --thinking, while --list-templates and -r before their neighbours take nothing.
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
         // The first member is the --local flag, the second the source. Inside a subcommand an
         // option may still follow the positional word, unlike after a prompt word.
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
         // "--" works inside a subcommand too, so a source may begin with a dash.
         c.command = commands::Install{false, "-odd"};
       }},
      {{"list", "--local", "--global"},
       [](Cli& c) {
         // list accepts both scopes together, whereas install has no --global at all and rejects
         // it.
         c.command = commands::List{true, true};
       }},
      {{"update"}, [](Cli& c) { c.command = commands::Update{}; }},
      {{"-C", "dir", "install", "src"},
       [](Cli& c) {
         // -C is the one top-level option shown on both sides of a subcommand, and it lands in the
         // same cwd field either way. Giving it on both sides counts as a repetition and is
         // rejected.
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
    // Adds the row's words to a failure message, since the rows share the same assertions.
    SCOPED_TRACE(::testing::PrintToString(item.words));
    Cli expected;
    item.expect(expected);
    ParseOutcome outcome = parse_cli(argv_of(item.words));
    // The text after << is evaluated only on failure, when the outcome does hold a CliExit, so the
    // std::get there cannot throw on an accepted line.
    ASSERT_TRUE(std::holds_alternative<Cli>(outcome)) << std::get<CliExit>(outcome).err;
    EXPECT_TRUE(std::get<Cli>(outcome) == expected);
  }
}

// A wrong command line has to name the offending argument as the user can recognise it, show the
// usage and point to --help. Each row pairs the words with a piece of the expected message.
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
    // PrintToString also copes with the row whose bytes are not valid UTF-8.
    SCOPED_TRACE(::testing::PrintToString(words));
    ParseOutcome outcome = parse_cli(argv_of(words));
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    const auto& exit = std::get<CliExit>(outcome);
    EXPECT_EQ(exit.status, 2);
    // Nothing may go to out on an error, or a script reading the program's output would take the
    // message for a result.
    EXPECT_EQ(exit.out, "");
    EXPECT_THAT(exit.err, HasSubstr(message));
    EXPECT_THAT(exit.err, HasSubstr("Usage: tamsu"));
    EXPECT_THAT(exit.err, HasSubstr("try '--help'"));
  }
}

TEST(CliParser, HelpAndVersionGoToStandardOutputWithStatusZero) {
  // contains is a fragment only; the exact layout of the help texts is pinned in the next test.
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
    // Help and version are a CliExit like an error is; status 0 and the use of out instead of err
    // tell them apart.
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    const auto& exit = std::get<CliExit>(outcome);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    EXPECT_THAT(exit.out, HasSubstr(item.contains));
  }
}

// Compares whole lines with their padding, so a change of column width or wording in the help has
// to be made here as well.
TEST(CliParser, HelpTextsHoldTheirExactLayout) {
  const std::string top = top_level_help("tamsu");
  EXPECT_THAT(top, HasSubstr("      --list-models [<LIST_MODELS>]"));
  EXPECT_THAT(top, HasSubstr("  -C, --cwd <CWD>"));
  // Example descriptions start in column 39.
  EXPECT_THAT(top, HasSubstr("\n  tamsu -c                            Continue previous session\n"));
  // An example without a description ends right after the command, with no padding behind it.
  EXPECT_THAT(top, HasSubstr("\n  tamsu --model anthropic/claude-sonnet-4-20250514\n"));
  // ends_with pins the last line, so text added after the examples fails here.
  EXPECT_TRUE(top.ends_with("  tamsu update                        Update installed package sources\n"));

  const std::string install = *subcommand_help("tamsu", "install");
  EXPECT_THAT(install, HasSubstr("\n  npm:<package>             Install from npm\n"));
  EXPECT_THAT(install, HasSubstr("-C, --cwd <CWD>"));
  EXPECT_TRUE(install.ends_with("Without --local, installs go into ~/.tamsu and are available globally.\n"));
  // An unknown name gives an empty optional rather than an empty text.
  EXPECT_FALSE(subcommand_help("tamsu", "nosuch").has_value());
}

// The words of one line of a shell example: quotes removed, cut at a comment
// and split into the commands of a pipe or a "&&" chain.
std::vector<std::vector<std::string>> shell_commands(std::string_view line) {
  // Starts with one empty command so that back() is valid from the first word on. For example,
  // echo "a b" | tamsu -p x # note gives {echo, a b} and {tamsu, -p, x}.
  std::vector<std::vector<std::string>> commands(1);
  std::string word;
  // Kept apart from word.empty(), because a quoted empty string is a word too and must not be
  // lost.
  bool in_word = false;
  char quote = 0;
  auto end_word = [&] {
    if (in_word) commands.back().push_back(std::move(word));
    // A moved-from string has an unspecified value, so it is cleared before the next word is
    // collected.
    word.clear();
    in_word = false;
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Inside quotes only the same quote character has a meaning; spaces, #, | and the other kind
    // of quote are ordinary text.
    if (quote) {
      if (c == quote) {
        // Closing a quote does not end the word: a"b c"d becomes the single word ab cd.
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ') {
      // A run of spaces adds no empty words, since end_word does nothing outside a word.
      end_word();
    } else if (c == '#' && !in_word) {
      // A # opens a comment only at the start of a word; in a#b it is part of the word.
      break;
    } else if (c == '|' || c == ';' || (c == '&' && i + 1 < line.size() && line[i + 1] == '&')) {
      end_word();
      // Steps over the second & of the pair. A single & never gets here and is kept as an ordinary
      // character.
      if (c == '&') ++i;
      commands.emplace_back();
    } else {
      word += c;
      in_word = true;
    }
  }
  // The line's last word has no space behind it to end it.
  end_word();
  return commands;
}

// Every command line the README's examples give `tamsu`: the words after the
// program, each usage bracket ("[-l]", "[search]", "[\"more\"...]") once
// given and once left out, each "<name>" as a word of its own.
std::vector<std::vector<std::string>> readme_tamsu_command_lines(const std::string& readme) {
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(readme);
  for (std::string line; std::getline(lines, line);) {
    // Markdown marks a code block by an indent of four spaces; other lines are prose and are
    // skipped.
    if (!line.starts_with("    ")) continue;
    for (const auto& command : shell_commands(line)) {
      // The program need not be the first word: whatever stands before it, such as a variable
      // assignment, is passed over.
      auto program = std::find_if(command.begin(), command.end(),
                                  [](const std::string& w) { return w == "tamsu" || w.ends_with("/tamsu"); });
      if (program == command.end()) continue;
      // full keeps the bracketed words, bare leaves them out. "tamsu remove <source> [-l]" gives
      // {remove, npm:example-source, -l} and {remove, npm:example-source}.
      std::vector<std::string> full, bare;
      for (auto it = std::next(program); it != command.end(); ++it) {
        std::string w = *it;
        if (w.size() > 2 && w.front() == '[' && w.back() == ']') {
          w = w.substr(1, w.size() - 2);
          // The quotes are already gone at this point, so ["more"...] arrives as [more...] and
          // becomes more.
          if (w.ends_with("...")) w.resize(w.size() - 3);
          full.push_back(w);
          continue;
        }
        // Turns a placeholder into a plausible source: <package> becomes npm:example-package.
        if (w.size() > 2 && w.front() == '<' && w.back() == '>') w = "npm:example-" + w.substr(1, w.size() - 2);
        full.push_back(w);
        bare.push_back(w);
      }
      // Both forms are added even when the line had no brackets and they are equal; parsing a line
      // twice does no harm.
      out.push_back(std::move(full));
      out.push_back(std::move(bare));
    }
  }
  return out;
}

TEST(CliParser, EveryCommandLineTheReadmeShowsIsAccepted) {
  // The README is found through the environment, so the test does not depend on the folder it is
  // started from.
  const auto source = core::env::get("TAMSU_TEST_SOURCE_DIR");
  ASSERT_TRUE(source) << "TAMSU_TEST_SOURCE_DIR names the source tree";
  // A file that cannot be opened yields an empty text and no command lines; the search for an
  // "update" example below then fails instead of the loop passing with nothing to check.
  std::ifstream file(*source + "/README.md");
  std::stringstream readme;
  readme << file.rdbuf();
  const auto command_lines = readme_tamsu_command_lines(readme.str());
  // The examples of the subcommands are among them.
  EXPECT_NE(std::find_if(command_lines.begin(), command_lines.end(),
                         [](const auto& words) { return !words.empty() && words[0] == "update"; }),
            command_lines.end());
  for (const auto& words : command_lines) {
    ParseOutcome outcome = parse_cli(argv_of(words));
    // Null means the line parsed into a Cli. An exit with status 0, as for a help or version
    // example, counts as accepted too.
    const auto* exit = std::get_if<CliExit>(&outcome);
    std::string shown;
    for (const auto& w : words) shown += " " + w;
    EXPECT_TRUE(exit == nullptr || exit->status == 0) << "tamsu" << shown << ": " << (exit ? exit->err : "");
  }
}

}  // namespace
}  // namespace tamsu::cli::program
