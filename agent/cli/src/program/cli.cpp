/*
 * Turns the argument vector into a Cli value, or into help, version or error text with an exit
 * status. One option table and one subcommand table feed both the parser and the help text.
 * parse_cli checks the encoding, then runs a Parser once from left to right; help, version and
 * mistakes leave it as exceptions, which become a CliExit with status 0 or 2. A subcommand word
 * hands the rest of the line to a second loop with its own rules, while options read before it
 * stay in the same Cli.
 */
#include "tamsu/cli/program/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::cli::program {
namespace {

// Decides how Parser::take() treats the word after the option. Flag refuses a value, Value and
// Repeated require one, and OptionalValue uses the next word only if it doesn't begin with a dash.
// Repeated is also the one kind that may occur more than once.
enum class Kind { Flag, Value, OptionalValue, Repeated };

struct OptionSpec {
  std::string_view long_name;
  // 0 when the option has no short form; the parser and the help text both test for that.
  char short_name;
  std::string_view value_name;
  std::string_view help;
  Kind kind;
  // Gets an empty optional for a Flag and for an OptionalValue given without text. For Value and
  // Repeated, take() fails before this call when no value exists, which is why the "extension"
  // entry can dereference its argument unchecked.
  void (*assign)(Cli&, std::optional<std::string>);
};

// The lambdas capture nothing, so they convert to the plain function pointer in
// OptionSpec::assign.
#define TAMSU_SET_TEXT(field) [](Cli& c, std::optional<std::string> v) { c.field = std::move(v); }
#define TAMSU_SET_FLAG(field) [](Cli& c, std::optional<std::string>) { c.field = true; }

// Table order is also the order of the options in the help text. "cwd" must stay first because
// cwd_option() picks it by index. A new entry is parsed and listed without further changes, as
// long as its short letter isn't 'h' or 'V', which short_options() handles before it looks here.
const OptionSpec kOptions[] = {
    {"cwd", 'C', "CWD", "Working directory", Kind::Value, TAMSU_SET_TEXT(cwd)},
    {"provider", 0, "PROVIDER", "Provider name (or use --model provider/model)", Kind::Value, TAMSU_SET_TEXT(provider)},
    {"model", 0, "MODEL", "Model ID or \"provider/model\" or \"model:thinking\"", Kind::Value, TAMSU_SET_TEXT(model)},
    {"api-key", 0, "API_KEY", "API key (defaults to env vars)", Kind::Value, TAMSU_SET_TEXT(api_key)},
    {"system-prompt", 0, "SYSTEM_PROMPT", "System prompt override (use @filepath to load from file)", Kind::Value,
     TAMSU_SET_TEXT(system_prompt)},
    {"append-system-prompt", 0, "APPEND_SYSTEM_PROMPT", "Append to system prompt", Kind::Value,
     TAMSU_SET_TEXT(append_system_prompt)},
    {"template", 't', "SYSTEM_PROMPT_TEMPLATE",
     "Use a named system prompt template from ~/.tamsu/system-prompts/<name>.md", Kind::Value,
     TAMSU_SET_TEXT(system_prompt_template)},
    {"list-templates", 0, "", "List available system prompt templates", Kind::Flag, TAMSU_SET_FLAG(list_templates)},
    {"thinking", 0, "THINKING", "Thinking level: off, minimal, low, medium, high, xhigh, max", Kind::Value,
     TAMSU_SET_TEXT(thinking)},
    {"print", 'p', "", "Non-interactive mode: process prompt and exit", Kind::Flag, TAMSU_SET_FLAG(print)},
    {"continue", 'c', "", "Continue previous session", Kind::Flag, TAMSU_SET_FLAG(continue_)},
    {"resume", 'r', "", "Resume: select a session to continue", Kind::Flag, TAMSU_SET_FLAG(resume)},
    {"no-session", 0, "", "Don't save session (ephemeral)", Kind::Flag, TAMSU_SET_FLAG(no_session)},
    {"session", 0, "SESSION", "Use specific session file/ID", Kind::Value, TAMSU_SET_TEXT(session)},
    {"tools", 0, "TOOLS", "Comma-separated tools to enable (default: read,bash,edit,write)", Kind::Value,
     TAMSU_SET_TEXT(tools)},
    {"no-tools", 0, "", "Disable all tools", Kind::Flag, TAMSU_SET_FLAG(no_tools)},
    {"list-models", 0, "LIST_MODELS", "List available models (with optional search)", Kind::OptionalValue,
     [](Cli& c, std::optional<std::string> v) { c.list_models = std::move(v); }},
    {"models", 0, "MODELS", "Models for Ctrl+P cycling (comma-separated patterns)", Kind::Value,
     TAMSU_SET_TEXT(models)},
    {"extension", 'e', "EXTENSIONS", "Load a plugin file", Kind::Repeated,
     [](Cli& c, std::optional<std::string> v) { c.extensions.push_back(std::move(*v)); }},
    {"verbose", 0, "", "Verbose startup", Kind::Flag, TAMSU_SET_FLAG(verbose)},
};

#undef TAMSU_SET_TEXT
#undef TAMSU_SET_FLAG

const OptionSpec& cwd_option() { return kOptions[0]; }

// A named argument of a subcommand is a plain switch: Parser::subcommand() refuses a value written
// onto it. --cwd, which does take a value, is handled apart and isn't listed in these specs.
struct SubArg {
  std::string_view long_name;  // empty for a positional
  char short_name;
  std::string_view value_name;  // positionals only
  std::string_view help;
  bool required;
};

// The order of the positionals in args is the order in which words fill them and in which the
// usage line shows them.
struct SubSpec {
  std::string_view name;
  std::string_view about;
  std::vector<SubArg> args;
  std::string_view after_help;
};

constexpr std::string_view kInstallAfterHelp =
    "Examples:\n"
    "  tamsu install npm:tamsu-example-skill\n"
    "  tamsu install --local npm:my-project-skill\n"
    "  tamsu install --local ./my-skill\n"
    "  tamsu install git:https://github.com/example/tamsu-skill.git\n"
    "  tamsu install https://example.com/skills/package.tar.gz\n"
    "\n"
    "Source forms:\n"
    "  npm:<package>             Install from npm\n"
    "  git:<repo-or-url>         Install from git\n"
    "  ./path or /abs/path       Install from a local directory\n"
    "  https://...               Install from a remote archive/repo URL\n"
    "\n"
    "Notes:\n"
    "  --local installs into the detected project root's .tamsu directory.\n"
    "  Without --local, installs go into ~/.tamsu and are available globally.\n";

// Built once, on the first call, and kept until the program ends, so the pointers from
// find_subcommand() and the string views taken from the specs stay valid.
const std::vector<SubSpec>& subcommands() {
  static const std::vector<SubSpec> specs = {
      {"login",
       "Login to a provider (OAuth / API key)",
       {{"", 0, "PROVIDER", "Provider name (anthropic, openai, google, ...)", false}},
       ""},
      {"logout", "Logout from a provider", {{"", 0, "PROVIDER", "Provider name", false}}, ""},
      {"install",
       "Install a package source into settings (supports npm:pkg, git:repo/url, local path, or archive URL)",
       {{"local", 'l', "", "Install into project-local settings instead of global settings", false},
        {"", 0, "SOURCE",
         "Package source, e.g. npm:tamsu-example-skill, git:https://github.com/example/tamsu-skill.git, "
         "./my-skill, or https://example.com/skills/package.tar.gz",
         true}},
       kInstallAfterHelp},
      {"remove",
       "Remove a package source from settings",
       {{"local", 'l', "", "Remove from project-local settings instead of global settings", false},
        {"", 0, "SOURCE", "Package source to remove", true}},
       ""},
      {"list",
       "List configured package sources",
       {{"local", 'l', "", "Only show project-local settings", false},
        {"global", 0, "", "Only show global settings", false}},
       ""},
      {"update",
       "Update installed package sources",
       {{"local", 'l', "", "Only update project-local settings", false},
        {"global", 0, "", "Only update global settings", false}},
       ""},
  };
  return specs;
}

const SubSpec* find_subcommand(std::string_view name) {
  for (const auto& spec : subcommands()) {
    if (spec.name == name) return &spec;
  }
  // Null means the word is no subcommand. run() then treats it as a message, while
  // help_subcommand() reports an error.
  return nullptr;
}

struct Example {
  std::string_view command;
  std::string_view description;
};

constexpr Example kExamples[] = {
    {"tamsu", "TUI mode"},
    {"tamsu \"List all .cpp files in src/\"", "TUI with initial prompt"},
    {"tamsu -p \"What is 2+2?\"", "Print mode (non-interactive)"},
    {"tamsu -c", "Continue previous session"},
    {"tamsu -r", "Resume: pick a session"},
    {"tamsu --model anthropic/claude-sonnet-4-20250514", ""},
    {"tamsu --model sonnet:high", "Model with thinking level"},
    {"tamsu --list-models", "List all available models"},
    {"tamsu --list-models sonnet", "Search models"},
    {"tamsu login", "Login to a provider (OAuth)"},
    {"tamsu logout", "Logout from a provider"},
    {"tamsu install npm:tamsu-example-skill", ""},
    {"tamsu install --local ./my-skill", ""},
    {"tamsu list", "List configured package sources"},
    {"tamsu update", "Update installed package sources"},
};

// Width counts bytes, and text that is already wide enough comes back unchanged, with no blank
// added.
std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Two-column rows, the second column aligned two blanks after the widest first.
std::string rows(const std::vector<std::pair<std::string, std::string>>& items) {
  // The widest left cell sets the column. Among the top-level commands that is "install" with 7
  // bytes, so "list" gets 3 blanks of padding, then the 2 that separate the columns.
  std::size_t width = 0;
  for (const auto& [left, _] : items) width = std::max(width, left.size());
  std::string out;
  for (const auto& [left, right] : items) {
    out += "  " + pad(left, width) + "  " + right;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += '\n';
  }
  return out;
}

std::string option_label(const OptionSpec& o) {
  // Four blanks stand in for "-x, ", so the long names line up whether or not there is a short
  // one.
  std::string label = o.short_name ? fmt::format("-{}, ", o.short_name) : std::string("    ");
  label += fmt::format("--{}", o.long_name);
  if (o.kind == Kind::OptionalValue)
    label += fmt::format(" [<{}>]", o.value_name);
  else if (o.kind != Kind::Flag)
    label += fmt::format(" <{}>", o.value_name);
  return label;
}

std::string top_usage(std::string_view program) { return fmt::format("{} [OPTIONS] [MESSAGES]... [COMMAND]", program); }

std::string sub_usage(std::string_view program, const SubSpec& spec) {
  std::string usage = fmt::format("{} {} [OPTIONS]", program, spec.name);
  for (const auto& arg : spec.args) {
    // Named switches are covered by [OPTIONS]; only positionals are spelled out, as in "tamsu
    // install [OPTIONS] <SOURCE>" or "tamsu login [PROVIDER]".
    if (!arg.long_name.empty()) continue;
    usage += arg.required ? fmt::format(" <{}>", arg.value_name) : fmt::format(" [{}]", arg.value_name);
  }
  return usage;
}

std::string sub_help(std::string_view program, const SubSpec& spec) {
  std::string out = fmt::format("{}\n\nUsage: {}\n", spec.about, sub_usage(program, spec));
  std::vector<std::pair<std::string, std::string>> positionals;
  std::vector<std::pair<std::string, std::string>> options;
  for (const auto& arg : spec.args) {
    if (arg.long_name.empty()) {
      positionals.emplace_back(arg.required ? fmt::format("<{}>", arg.value_name) : fmt::format("[{}]", arg.value_name),
                               std::string(arg.help));
    } else {
      std::string label = arg.short_name ? fmt::format("-{}, ", arg.short_name) : std::string("    ");
      options.emplace_back(label + fmt::format("--{}", arg.long_name), std::string(arg.help));
    }
  }
  // Added by hand for each subcommand, because Parser::subcommand() accepts --cwd and -h
  // everywhere although the specs don't list them.
  options.emplace_back(option_label(cwd_option()), std::string(cwd_option().help));
  options.emplace_back("-h, --help", "Print help");
  if (!positionals.empty()) out += "\nArguments:\n" + rows(positionals);
  out += "\nOptions:\n" + rows(options);
  if (!spec.after_help.empty()) out += "\n" + std::string(spec.after_help);
  return out;
}

// A mistake on the command line. It carries its own usage line so that an error inside a
// subcommand shows that subcommand's usage, not the top-level one.
class ParseError : public std::runtime_error {
 public:
  ParseError(std::string message, std::string usage)
      : std::runtime_error(std::move(message)), usage_(std::move(usage)) {}
  const std::string& usage() const { return usage_; }

 private:
  std::string usage_;
};

// "--name=value" as the name and the value; "--name" without a value.
std::pair<std::string_view, std::optional<std::string>> split_long(std::string_view word) {
  std::string_view body = word.substr(2);
  auto eq = body.find('=');
  // A missing value and an empty one differ: "--model" gives nullopt, while "--model=" gives an
  // empty string. Only the first '=' splits, so "--model=a=b" yields "model" and "a=b". The name
  // is a view into the word, which must outlive it.
  if (eq == std::string_view::npos) return {body, std::nullopt};
  return {body.substr(0, eq), std::string(body.substr(eq + 1))};
}

// Ends parsing with a text on standard output and status 0.
struct EarlyExit {
  std::string out;
};

// Good for one run, since run() moves the collected Cli out. The argument vector is held by
// reference and must outlive the parser; the program name is a copy.
class Parser {
 public:
  Parser(const std::vector<std::string>& args, std::string program) : args_(args), program_(std::move(program)) {}

  Cli run() {
    // Word 0 is the program name.
    std::size_t i = 1;
    bool options_done = false;
    while (i < args_.size()) {
      const std::string& word = args_[i];
      // After the first message everything else is message text, dashes included: "tamsu hello -p"
      // gives the messages "hello" and "-p" and leaves print unset. The same holds after "--",
      // which is how a message can begin with a dash or with the name of a subcommand.
      if (options_done || !cli_.messages.empty()) {
        cli_.messages.push_back(word);
        ++i;
        continue;
      }
      if (word == "--") {
        options_done = true;
        ++i;
        continue;
      }
      if (word.size() > 2 && word.starts_with("--")) {
        i = long_option(i);
        continue;
      }
      // A lone "-" is too short for this test and ends up as a message.
      if (word.size() > 1 && word[0] == '-') {
        i = short_options(i);
        continue;
      }
      if (word == "help") {
        // Doesn't return: each path in it throws.
        help_subcommand(i + 1);
      }
      // Reached only while there are no messages and no "--" has been seen, so a subcommand can
      // follow options but not message text. It reads all remaining words, hence the direct
      // return.
      if (const SubSpec* spec = find_subcommand(word)) {
        subcommand(*spec, i + 1);
        return std::move(cli_);
      }
      cli_.messages.push_back(word);
      ++i;
    }
    return std::move(cli_);
  }

 private:
  [[noreturn]] void fail(std::string message) const { throw ParseError(std::move(message), top_usage(program_)); }

  void mark_seen(const OptionSpec& o) {
    if (o.kind == Kind::Repeated) return;
    // The set holds views of the names in kOptions, which live as long as the program. Short and
    // long spellings share one entry, so "-p --print" counts as a repeat.
    if (!seen_.insert(o.long_name).second) {
      fail(fmt::format("the argument '{}' cannot be used multiple times", display(o)));
    }
  }

  static std::string display(const OptionSpec& o) {
    std::string text = fmt::format("--{}", o.long_name);
    if (o.kind == Kind::OptionalValue)
      text += fmt::format(" [<{}>]", o.value_name);
    else if (o.kind != Kind::Flag)
      text += fmt::format(" <{}>", o.value_name);
    return text;
  }

  // Stores the option's value; `attached` is a value written into the same
  // word. Returns the index of the next unread word.
  std::size_t take(const OptionSpec& o, std::optional<std::string> attached, std::size_t next) {
    // Comes before the value is looked at, so a repeated option is reported as such even when its
    // value is missing too.
    mark_seen(o);
    if (o.kind == Kind::Flag) {
      if (attached)
        fail(fmt::format("unexpected value '{}' for '--{}' found; no more were expected", *attached, o.long_name));
      o.assign(cli_, std::nullopt);
      return next;
    }
    if (attached) {
      o.assign(cli_, std::move(attached));
      return next;
    }
    if (o.kind == Kind::OptionalValue) {
      // "--list-models sonnet" takes "sonnet" as the search text, while in "--list-models -p" the
      // "-p" is left for the main loop. A subcommand name in this place is taken as the value as
      // well.
      if (next < args_.size() && !args_[next].starts_with("-")) {
        o.assign(cli_, args_[next]);
        return next + 1;
      }
      o.assign(cli_, std::nullopt);
      return next;
    }
    // Only the end of the line counts as a missing value; the next word is stored as it stands,
    // even if it begins with a dash.
    if (next >= args_.size()) fail(fmt::format("a value is required for '{}' but none was supplied", display(o)));
    o.assign(cli_, args_[next]);
    return next + 1;
  }

  std::size_t long_option(std::size_t i) {
    auto [body, attached] = split_long(args_[i]);
    // With a value attached, as in "--help=x", neither this test nor the next one matches. The
    // word then finds no table entry and fails as unexpected.
    if (body == "help" && !attached) throw EarlyExit{top_level_help(program_)};
    if (body == "version" && !attached) throw EarlyExit{fmt::format("tamsu {}\n", kVersion)};
    for (const auto& o : kOptions) {
      // Names must match in full; shortened forms aren't recognised.
      if (o.long_name == body) return take(o, std::move(attached), i + 1);
    }
    fail(fmt::format("unexpected argument '{}' found", args_[i]));
  }

  std::size_t short_options(std::size_t i) {
    std::string_view cluster = std::string_view(args_[i]).substr(1);
    // Reads the letters in order until one takes a value. "-pcC/tmp" sets print and continue, then
    // gives "/tmp" to -C and stops.
    for (std::size_t k = 0; k < cluster.size(); ++k) {
      char c = cluster[k];
      if (c == 'h') throw EarlyExit{top_level_help(program_)};
      if (c == 'V') throw EarlyExit{fmt::format("tamsu {}\n", kVersion)};
      const OptionSpec* found = nullptr;
      for (const auto& o : kOptions) {
        if (o.short_name != 0 && o.short_name == c) found = &o;
      }
      if (!found) fail(fmt::format("unexpected argument '-{}' found", cluster.substr(k, 1)));
      if (found->kind == Kind::Flag) {
        // The returned index can be dropped, because a flag reads no further word and the cluster
        // goes on.
        take(*found, std::nullopt, i + 1);
        continue;
      }
      std::string_view rest = cluster.substr(k + 1);
      // One '=' may separate letter and value, so "-C=/tmp" equals "-C/tmp". When nothing is left
      // after it, take() turns to the next word.
      if (rest.starts_with("=")) rest.remove_prefix(1);
      if (!rest.empty()) return take(*found, std::string(rest), i + 1);
      return take(*found, std::nullopt, i + 1);
    }
    return i + 1;
  }

  [[noreturn]] void help_subcommand(std::size_t i) {
    if (i >= args_.size()) throw EarlyExit{top_level_help(program_)};
    // Checked before the name is looked up, so "help install list" complains about "list" and
    // prints no help.
    if (i + 1 < args_.size()) {
      throw ParseError(fmt::format("unexpected argument '{}' found", args_[i + 1]),
                       fmt::format("{} help [COMMAND]...", program_));
    }
    // "help" isn't in the subcommand table, so without this "help help" would be reported as
    // unrecognized.
    if (args_[i] == "help") throw EarlyExit{top_level_help(program_)};
    const SubSpec* spec = find_subcommand(args_[i]);
    if (!spec) {
      throw ParseError(fmt::format("unrecognized subcommand '{}'", args_[i]),
                       fmt::format("{} help [COMMAND]...", program_));
    }
    throw EarlyExit{sub_help(program_, *spec)};
  }

  // Parses the words after a subcommand name and stores the matching command. Unlike run(), it
  // still accepts switches after a positional, so "install ./my-skill --local" works. Options of
  // the top level other than --cwd are unknown here.
  void subcommand(const SubSpec& spec, std::size_t i) {
    std::string usage = sub_usage(program_, spec);
    auto sub_fail = [&](std::string message) { throw ParseError(std::move(message), usage); };
    std::set<std::string_view> flags;
    std::vector<std::string> positionals;
    std::size_t positional_slots = 0;
    // Counts the positionals the spec allows, so that a surplus word fails as soon as it is read.
    for (const auto& arg : spec.args) positional_slots += arg.long_name.empty() ? 1 : 0;
    auto set_flag = [&](const SubArg& arg) {
      if (!flags.insert(arg.long_name).second) {
        sub_fail(fmt::format("the argument '--{}' cannot be used multiple times", arg.long_name));
      }
    };
    auto set_cwd = [&](std::string value) {
      // cwd is shared with the top-level options, so giving it both before and after the
      // subcommand name is refused too: "tamsu -C a list -C b" fails.
      if (cli_.cwd.has_value()) sub_fail("the argument '--cwd <CWD>' cannot be used multiple times");
      cli_.cwd = std::move(value);
    };
    auto add_positional = [&](const std::string& word) {
      if (positionals.size() >= positional_slots) sub_fail(fmt::format("unexpected argument '{}' found", word));
      positionals.push_back(word);
    };
    bool options_done = false;
    while (i < args_.size()) {
      const std::string& word = args_[i];
      // A lone "-" counts as a positional. After "--" so does everything else.
      if (options_done || word == "-" || !word.starts_with("-")) {
        add_positional(word);
        ++i;
        continue;
      }
      if (word == "--") {
        options_done = true;
        ++i;
        continue;
      }
      if (word.starts_with("--")) {
        auto [body, attached] = split_long(word);
        if (body == "help" && !attached) throw EarlyExit{sub_help(program_, spec)};
        // Tested ahead of the spec's own switches because it is the only long option here with a
        // value, either attached or in the next word.
        if (body == "cwd") {
          if (attached) {
            set_cwd(std::move(*attached));
            ++i;
          } else {
            if (i + 1 >= args_.size()) sub_fail("a value is required for '--cwd <CWD>' but none was supplied");
            set_cwd(args_[i + 1]);
            i += 2;
          }
          continue;
        }
        const SubArg* found = nullptr;
        for (const auto& arg : spec.args) {
          if (!arg.long_name.empty() && arg.long_name == body) found = &arg;
        }
        if (!found) sub_fail(fmt::format("unexpected argument '{}' found", word));
        // An unknown name was rejected above, so this reports a value written onto a known switch,
        // as in "--local=yes".
        if (attached) {
          sub_fail(fmt::format("unexpected value '{}' for '--{}' found; no more were expected", *attached, body));
        }
        set_flag(*found);
        ++i;
        continue;
      }
      std::string_view cluster = std::string_view(word).substr(1);
      // The word to read after this cluster. It moves one further when -C takes its value from the
      // next word: for "-lC dir" at index 2 it goes from 3 to 4.
      std::size_t next = i + 1;
      for (std::size_t k = 0; k < cluster.size(); ++k) {
        char c = cluster[k];
        if (c == 'h') throw EarlyExit{sub_help(program_, spec)};
        if (c == 'C') {
          std::string_view rest = cluster.substr(k + 1);
          if (rest.starts_with("=")) rest.remove_prefix(1);
          if (!rest.empty()) {
            set_cwd(std::string(rest));
          } else {
            if (next >= args_.size()) sub_fail("a value is required for '--cwd <CWD>' but none was supplied");
            set_cwd(args_[next]);
            ++next;
          }
          // -C uses up the rest of the cluster, so no letters are left to read.
          break;
        }
        const SubArg* found = nullptr;
        for (const auto& arg : spec.args) {
          if (arg.short_name != 0 && arg.short_name == c) found = &arg;
        }
        if (!found) sub_fail(fmt::format("unexpected argument '-{}' found", cluster.substr(k, 1)));
        set_flag(*found);
      }
      i = next;
    }
    // Words fill the positional slots from left to right, so the slot number tells whether a
    // required one was reached. Passing this check is what allows install and remove to
    // dereference positional(0) below.
    std::size_t slot = 0;
    for (const auto& arg : spec.args) {
      if (!arg.long_name.empty()) continue;
      if (arg.required && slot >= positionals.size()) {
        sub_fail(fmt::format("the following required arguments were not provided:\n  <{}>", arg.value_name));
      }
      ++slot;
    }
    auto positional = [&](std::size_t n) -> std::optional<std::string> {
      if (n < positionals.size()) return positionals[n];
      return std::nullopt;
    };
    bool local = flags.contains("local");
    bool global = flags.contains("global");
    // The last branch takes any name not tested before it. A subcommand added to the table needs
    // its own branch here, or it would be stored as an update.
    if (spec.name == "login")
      cli_.command = commands::Login{positional(0)};
    else if (spec.name == "logout")
      cli_.command = commands::Logout{positional(0)};
    else if (spec.name == "install")
      cli_.command = commands::Install{local, *positional(0)};
    else if (spec.name == "remove")
      cli_.command = commands::Remove{local, *positional(0)};
    else if (spec.name == "list")
      cli_.command = commands::List{local, global};
    else
      cli_.command = commands::Update{local, global};
  }

  const std::vector<std::string>& args_;
  std::string program_;
  Cli cli_;
  std::set<std::string_view> seen_;
};

std::string program_name(const std::vector<std::string>& args) {
  // Also covers a path without a file name: "/usr/bin/tamsu" gives "tamsu", and "bin/" gives an
  // empty name, which falls back to the fixed one below.
  if (args.empty() || args[0].empty()) return "tamsu";
  std::string name = std::filesystem::path(args[0]).filename().string();
  return name.empty() ? std::string("tamsu") : name;
}

}  // namespace

std::string_view command_name(const Commands& command) {
  // Indexed by the position of the active alternative, so the names must stay in the order of the
  // alternatives in Commands.
  static constexpr std::string_view kNames[] = {"login", "logout", "install", "remove", "list", "update"};
  return kNames[command.index()];
}

std::string top_level_help(std::string_view program) {
  std::string out =
      fmt::format("Tamsu, a coding agent for your terminal\n\nUsage: {}\n\nCommands:\n", top_usage(program));
  std::vector<std::pair<std::string, std::string>> commands;
  for (const auto& spec : subcommands()) commands.emplace_back(std::string(spec.name), std::string(spec.about));
  commands.emplace_back("help", "Print this message or the help of the given subcommand(s)");
  out += rows(commands);
  out += "\nArguments:\n" + rows({{"[MESSAGES]...", "Initial prompt / messages"}});
  std::vector<std::pair<std::string, std::string>> options;
  for (const auto& o : kOptions) options.emplace_back(option_label(o), std::string(o.help));
  options.emplace_back("-h, --help", "Print help");
  options.emplace_back("-V, --version", "Print version");
  out += "\nOptions:\n" + rows(options);
  out += "\nExamples:";
  for (const auto& example : kExamples) {
    out += "\n  ";
    // The descriptions start at column 36. The longest command that has one is 35 characters,
    // which leaves a single blank; a longer one would run into its text. Commands without a
    // description aren't padded, so no line ends in blanks.
    out += example.description.empty() ? std::string(example.command) : pad(example.command, 36);
    out += example.description;
  }
  return out + "\n";
}

std::optional<std::string> subcommand_help(std::string_view program, std::string_view subcommand) {
  if (const SubSpec* spec = find_subcommand(subcommand)) return sub_help(program, *spec);
  return std::nullopt;
}

ParseOutcome parse_cli(const std::vector<std::string>& args) {
  std::string program = program_name(args);
  // Starts at 1, since word 0 only supplies the program name. Checking everything up front keeps
  // invalid bytes out of the Cli and out of error texts that quote a word.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!core::text::is_valid_utf8(args[i])) {
      return CliExit{2, "",
                     fmt::format("error: invalid UTF-8 was detected in one or more arguments\n\nUsage: {}\n\n"
                                 "For more information, try '--help'.\n",
                                 top_usage(program))};
    }
  }
  try {
    // Other exception types aren't caught here and reach the caller.
    return Parser(args, program).run();
  } catch (const EarlyExit& exit) {
    return CliExit{0, exit.out, ""};
  } catch (const ParseError& e) {
    return CliExit{2, "",
                   fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", e.what(), e.usage())};
  }
}

// Returns only after a successful parse. Otherwise it prints the outcome and ends the process with
// its status, so callers need no error path.
Cli parse_cli_or_exit(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  ParseOutcome outcome = parse_cli(args);
  if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const auto& exit = std::get<CliExit>(outcome);
  // parse_cli fills just one of the two texts, so the other call writes nothing.
  std::fputs(exit.out.c_str(), stdout);
  std::fputs(exit.err.c_str(), stderr);
  std::fflush(stdout);
  std::exit(exit.status);
}

}  // namespace tamsu::cli::program
