#pragma once
// The command line of `tamsu`: the parsed record and its parser.
//
// The parser is our own (a small table of options and a left-to-right walk):
// prompt words are trailing (once the first is taken every later word is one),
// `--list-models` takes a value only when the next word is not an option, `-C`
// is accepted after a subcommand name too, and every option but `--extension`
// may be given once. Help and version end the program with status 0, parse
// errors with status 2; `parse_cli` reports them instead of exiting so that
// tests can read them.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamsu::cli::program {

inline constexpr std::string_view kVersion = "0.0.18";

namespace commands {
struct Login {
  std::optional<std::string> provider;
  bool operator==(const Login&) const = default;
};
struct Logout {
  std::optional<std::string> provider;
  bool operator==(const Logout&) const = default;
};
struct Install {
  bool local = false;
  std::string source;
  bool operator==(const Install&) const = default;
};
struct Remove {
  bool local = false;
  std::string source;
  bool operator==(const Remove&) const = default;
};
struct List {
  bool local = false;
  bool global = false;
  bool operator==(const List&) const = default;
};
struct Update {
  bool local = false;
  bool global = false;
  bool operator==(const Update&) const = default;
};
}  // namespace commands

using Commands = std::variant<commands::Login, commands::Logout, commands::Install, commands::Remove, commands::List,
                              commands::Update>;

// The subcommand's name as typed ("login", "install", ...).
std::string_view command_name(const Commands& command);

struct Cli {
  std::optional<Commands> command;
  std::optional<std::string> cwd;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  std::optional<std::string> system_prompt;
  std::optional<std::string> append_system_prompt;
  std::optional<std::string> system_prompt_template;
  bool list_templates = false;
  std::optional<std::string> thinking;
  bool print = false;
  bool continue_ = false;
  bool resume = false;
  bool no_session = false;
  std::optional<std::string> session;
  std::optional<std::string> tools;
  bool no_tools = false;
  // Absent; present without a value (nullopt inside); present with a search.
  std::optional<std::optional<std::string>> list_models;
  std::optional<std::string> models;
  std::vector<std::string> extensions;
  bool verbose = false;
  std::vector<std::string> messages;

  bool operator==(const Cli&) const = default;
};

// What the parser decided when it did not produce a record: the text for
// standard output (help, version) or standard error (parse errors) and the
// exit status.
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

using ParseOutcome = std::variant<Cli, CliExit>;

// `args[0]` is the program path; its file name is shown in usage lines.
ParseOutcome parse_cli(const std::vector<std::string>& args);

// Parses, or prints the parser's text and exits the process.
Cli parse_cli_or_exit(int argc, char** argv);

// The help texts as `--help` prints them (for the top-level command, or for
// a subcommand by name).
std::string top_level_help(std::string_view program_name);
std::optional<std::string> subcommand_help(std::string_view program_name, std::string_view subcommand);

}  // namespace tamsu::cli::program
