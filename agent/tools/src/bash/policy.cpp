#include "tamsu/tools/bash/policy.hpp"
#include "tamsu/core/text/utf8.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>

namespace tamsu::tools::bash_policy {
namespace {

constexpr std::string_view kNonReadOnlyTitle = "Approval required for non-read-only bash command";

constexpr std::string_view kAllowedPrograms[] = {
    "[",     "wc",    "rg",     "ls",     "du",      "df",       "id",       "ps",       "pwd",      "cut",
    "cat",   "sed",   "awk",    "env",    "git",     "echo",     "true",     "test",     "pwdx",     "type",
    "stat",  "file",  "head",   "tail",   "sort",    "uniq",     "grep",     "find",     "date",     "false",
    "which", "uname", "printf", "whoami", "dirname", "realpath", "basename", "readlink", "printenv",
};

bool is_allowed_program(std::string_view word) {
  return std::find(std::begin(kAllowedPrograms), std::end(kAllowedPrograms), word) != std::end(kAllowedPrograms);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

using core::text::trim_ascii;

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) words.emplace_back(s.substr(start, i - start));
  }
  return words;
}

bool is_assignment(std::string_view word) {
  auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq == word.size() - 1) return false;
  return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

BashCommandClassification not_allowed(std::string_view program) {
  return BashCommandClassification::needs_approval(
      std::string(kNonReadOnlyTitle), "Command `" + std::string(program) + "` is not in the read-only allowlist");
}

BashCommandClassification control_operators() {
  return BashCommandClassification::needs_approval(
      "Approval required for shell control operators",
      "Command uses shell control operators, redirection, or substitution");
}

BashCommandClassification git_changes_state(std::string_view subcommand) {
  return BashCommandClassification::needs_approval(
      std::string(kNonReadOnlyTitle), "Command uses git " + std::string(subcommand) + " which may change state");
}

// ---- Words as the shell will see them -------------------------------------

// One argument after quote removal. `expands` marks text the shell rewrites
// before the program sees it ($VAR outside single quotes, or a brace list),
// so what reaches the program cannot be judged from the command line;
// `injects` marks the expansions among those that bring text of the command
// line itself (${x:-text}, $'...', a brace list) rather than only a variable's
// value. `glob` marks an unquoted *, ? or [, which the shell may replace by
// the names of any files present. `evaluates` marks an expansion that runs
// text as code (see evaluating_expansion).
struct Word {
  std::string text;
  bool expands = false;
  bool injects = false;
  bool glob = false;
  bool evaluates = false;
};

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// The length of the parameter name at the start of `s` (after "${" or "$").
std::size_t parameter_name_length(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t n = 0;
  if (is_name_start(s[0])) {
    while (n < s.size() && is_name_char(s[n])) ++n;
  } else if (is_digit(s[0])) {
    while (n < s.size() && is_digit(s[n])) ++n;
  } else if (std::string_view("@*#?-$!").find(s[0]) != std::string_view::npos) {
    n = 1;
  }
  return n;
}

// Whether arithmetic text refers to a variable: bash evaluates a variable's
// value as an expression in turn, subscripts and their substitutions included.
bool names_a_variable(std::string_view arithmetic) {
  return std::any_of(arithmetic.begin(), arithmetic.end(),
                     [](char c) { return is_name_start(c) || c == '$' || c == '[' || c == '`'; });
}

// The expansion starting at s[0] == '$' assigns a variable or evaluates text
// as code: $[...] (arithmetic), ${!x} (indirection, which evaluates a
// subscript in the value it names), ${x=...} and ${x:=...} (set a variable a
// later expansion of the same line can evaluate), ${x@P} (prompt expansion
// runs command substitutions), and subscripts, offsets and lengths that name
// variables.
bool evaluating_expansion(std::string_view s) {
  if (s.size() < 2) return false;
  if (s[1] == '[') return true;
  if (s[1] != '{') return false;
  std::string_view rest = s.substr(2);
  if (!rest.empty() && rest[0] == '!') return true;
  if (rest.size() > 1 && rest[0] == '#' && rest[1] != '}') rest.remove_prefix(1);  // ${#x}
  std::size_t name = parameter_name_length(rest);
  if (name == 0) return false;  // bash refuses it as a bad substitution
  rest.remove_prefix(name);
  if (!rest.empty() && rest[0] == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return true;
    std::string_view subscript = rest.substr(1, close - 1);
    if (subscript != "@" && subscript != "*" && names_a_variable(subscript)) return true;
    rest.remove_prefix(close + 1);
  }
  if (rest.empty()) return false;
  if (rest[0] == '=') return true;
  if (rest[0] == '@') return rest.size() > 1 && rest[1] == 'P';
  if (rest[0] != ':') return false;
  char next = rest.size() > 1 ? rest[1] : '\0';
  if (next == '=') return true;
  if (next == '-' || next == '+' || next == '?') return false;
  // ${x:offset:length}: both are arithmetic.
  std::string_view arithmetic = rest.substr(1);
  return names_a_variable(arithmetic.substr(0, arithmetic.find('}')));
}

// Notes what the expansion at s[0] == '$' does to `word`.
void note_expansion(std::string_view s, Word& word) {
  word.expands = true;
  if (evaluating_expansion(s)) word.evaluates = true;
  if (s.size() > 1 && s[1] == '{') {
    std::string_view rest = s.substr(2);
    std::size_t name = parameter_name_length(rest);
    if (name == 0 || name >= rest.size() || rest[name] != '}') word.injects = true;
  }
}

std::optional<std::vector<Word>> shell_words(std::string_view s) {
  std::vector<Word> words;
  Word current;
  bool in_word = false;
  bool brace_open = false;
  enum { Plain, Single, Double, AnsiC } quote = Plain;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote == Single) {
      if (c == '\'') {
        quote = Plain;
      } else {
        current.text.push_back(c);
      }
      continue;
    }
    if (quote == AnsiC) {
      // $'...': backslash escapes may spell any character, so the text kept
      // here is only an approximation; the word is marked as injected.
      if (c == '\'') {
        quote = Plain;
      } else {
        if (c == '\\' && i + 1 < s.size()) current.text.push_back(s[i++]);
        current.text.push_back(s[i]);
      }
      continue;
    }
    if (quote == Double) {
      if (c == '"') {
        quote = Plain;
      } else if (c == '\\' && i + 1 < s.size() && std::string_view("$`\"\\").find(s[i + 1]) != std::string_view::npos) {
        current.text.push_back(s[++i]);
      } else {
        if (c == '$') note_expansion(s.substr(i), current);
        current.text.push_back(c);
      }
      continue;
    }
    // Only blanks separate words for the shell; a vertical tab, form feed
    // or carriage return is part of the word (A=x\vls rm runs rm).
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(current));
      current = Word{};
      in_word = false;
      brace_open = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      quote = Single;
    } else if (c == '"') {
      quote = Double;
    } else if (c == '\\') {
      if (i + 1 < s.size()) current.text.push_back(s[++i]);
    } else if (c == '$' && i + 1 < s.size() && (s[i + 1] == '\'' || s[i + 1] == '"')) {
      // $'...' (escapes) and $"..." (translation) bring text of their own.
      current.expands = true;
      current.injects = true;
      quote = s[++i] == '\'' ? AnsiC : Double;
    } else {
      if (c == '$') note_expansion(s.substr(i), current);
      if (c == '*' || c == '?' || c == '[') current.glob = true;
      if (c == '{') brace_open = true;
      // A list ({a,b}) or a sequence ({t..t}).
      if (brace_open && (c == ',' || (c == '.' && i + 1 < s.size() && s[i + 1] == '.'))) {
        current.expands = true;
        current.injects = true;
      }
      current.text.push_back(c);
    }
  }
  if (quote != Plain) return std::nullopt;
  if (in_word) words.push_back(std::move(current));
  return words;
}

// ---- Options of the allowed programs that write or run programs ----------

// Names whose assignment in front of a command changes which code it runs
// (rg reads --pre from the file RIPGREP_CONFIG_PATH names; git reads its
// configuration, which names programs to run, from $HOME/.gitconfig and
// $XDG_CONFIG_HOME/git/config).
bool is_code_steering_variable(std::string_view name) {
  return name == "PATH" || name.starts_with("LD_") || name.starts_with("GIT_") || name == "RIPGREP_CONFIG_PATH" ||
         name == "HOME" || name == "XDG_CONFIG_HOME";
}

// getopt_long takes any unambiguous prefix of a long option ("--outp" for
// "--output"), so a long option is matched by the name before its "=".
bool abbreviates(std::string_view word, std::string_view long_option, std::size_t shortest) {
  std::string_view name = word.substr(0, word.find('='));
  return name.size() >= shortest && long_option.starts_with(name);
}

// The options of a getopt_long program that write files, run programs or
// set system state: short letters, and long options with the shortest
// prefix getopt_long takes for each.
struct RefusedOptions {
  std::string_view short_letters;
  std::initializer_list<std::pair<std::string_view, std::size_t>> long_options;
  std::string_view letters_with_value;     // the value attached or the next word
  std::string_view letters_with_attached;  // an optional value, attached only
};

bool uses_refused_option(const std::vector<Word>& args, const RefusedOptions& refused) {
  auto has = [](std::string_view letters, char c) { return letters.find(c) != std::string_view::npos; };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i].text;
    if (w == "--") break;
    if (w.starts_with("--")) {
      for (const auto& [name, shortest] : refused.long_options) {
        if (abbreviates(w, name, shortest)) return true;
      }
      continue;
    }
    if (w.size() < 2 || w[0] != '-') continue;
    for (std::size_t k = 1; k < w.size(); ++k) {
      char f = w[k];
      if (has(refused.short_letters, f)) return true;
      if (has(refused.letters_with_value, f)) {
        if (k + 1 == w.size()) ++i;  // the value is the next word
        break;
      }
      if (has(refused.letters_with_attached, f)) break;
    }
  }
  return false;
}

// find's actions that delete, write files or run programs.
bool is_find_writing_action(std::string_view w) {
  return w == "-delete" || w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir" || w == "-fls" ||
         w == "-fprint" || w == "-fprint0" || w == "-fprintf";
}

// env prints the environment; with a program to run it is a launcher.
bool env_is_read_only(const std::vector<Word>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i].text;
    if (w == "-i" || w == "--ignore-environment" || w == "-0" || w == "--null" || w == "-" || w == "--") continue;
    if (w == "-u" || w == "--unset") {
      ++i;
      continue;
    }
    if (w.starts_with("--unset=") || (w.starts_with("-u") && w.size() > 2)) continue;
    if (w.find('=') != std::string::npos && w.front() != '-') continue;  // an assignment
    return false;  // a program, -S / --split-string, -C, or an unknown option
  }
  return true;
}

// awk runs any program text (system(), output redirection), so only its
// informational forms are read-only.
bool awk_is_read_only(const std::vector<Word>& args) {
  return std::all_of(args.begin(), args.end(), [](const Word& w) {
    return w.text == "--version" || w.text == "-V" || w.text == "--help" || w.text == "-h" || w.text == "--usage";
  });
}

// Scans a sed script for commands that write files, read files or run
// programs (w, W, r, R, e and the s flags e and w). Anything it does not
// understand counts as unsafe.
class SedScript {
 public:
  explicit SedScript(std::string_view text) : s_(text) {}

  bool safe() {
    while (true) {
      skip_separators();
      if (at_end()) return true;
      if (!address()) return false;
      skip_blanks();
      if (!at_end() && s_[i_] == ',') {
        ++i_;
        skip_blanks();
        if (!address()) return false;
        skip_blanks();
      }
      while (!at_end() && s_[i_] == '!') {
        ++i_;
        skip_blanks();
      }
      if (at_end()) return false;
      if (!command()) return false;
    }
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  void skip_blanks() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  void skip_separators() {
    while (!at_end() && (is_space(s_[i_]) || s_[i_] == ';')) ++i_;
  }
  void skip_to_line_end() {
    while (!at_end() && s_[i_] != '\n') ++i_;
  }
  void digits() {
    while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
  }
  // Text up to an unescaped `delim`; false when the script ends first.
  bool delimited(char delim) {
    while (!at_end()) {
      char c = s_[i_++];
      if (c == '\\') {
        if (at_end()) return false;
        ++i_;
      } else if (c == delim) {
        return true;
      } else if (c == '\n') {
        return false;
      }
    }
    return false;
  }

  bool address() {
    if (at_end()) return true;
    char c = s_[i_];
    if (c >= '0' && c <= '9') {
      digits();
      if (!at_end() && s_[i_] == '~') {
        ++i_;
        digits();
      }
    } else if (c == '$') {
      ++i_;
    } else if (c == '+' || c == '~') {  // second address forms "addr,+N" / "addr,~N"
      ++i_;
      digits();
    } else if (c == '/' || c == '\\') {
      char delim = '/';
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        delim = s_[i_ + 1];
        i_ += 2;
      } else {
        ++i_;
      }
      if (!delimited(delim)) return false;
      while (!at_end() && (s_[i_] == 'I' || s_[i_] == 'M')) ++i_;
    }
    return true;
  }

  bool command() {
    char c = s_[i_++];
    switch (c) {
      case '{':
      case '}':
      case '=':
      case 'd':
      case 'D':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'x':
      case 'z':
      case 'F': return true;
      case 'q':
      case 'Q':
      case 'l':
      case 'L':
        skip_blanks();
        digits();
        return true;
      case '#':
      case 'a':
      case 'i':
      case 'c':
        // Text to the line end; a backslash at the end continues it.
        while (!at_end() && s_[i_] != '\n') {
          if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
          ++i_;
        }
        return true;
      case ':':
      case 'b':
      case 't':
      case 'T':
      case 'v':
        // GNU sed ends a label (and v's version) at a blank too, so what
        // follows it is the next command (:x e cmd runs cmd).
        skip_blanks();
        while (!at_end() && !is_space(s_[i_]) && s_[i_] != ';' && s_[i_] != '}') ++i_;
        return true;
      case 'y': {
        if (at_end()) return false;
        char delim = s_[i_++];
        return delimited(delim) && delimited(delim);
      }
      case 's': {
        if (at_end()) return false;
        char delim = s_[i_++];
        if (delim == '\n' || delim == '\\') return false;
        if (!delimited(delim) || !delimited(delim)) return false;
        while (!at_end()) {
          char f = s_[i_];
          if (f == 'e' || f == 'w' || f == 'W') return false;
          if (f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' || (f >= '0' && f <= '9')) {
            ++i_;
            continue;
          }
          break;
        }
        return true;
      }
      default:
        // w, W, r, R and e read or write files or run commands; anything
        // unknown is not trusted either.
        return false;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// sed without in-place editing, script files, or file/command commands.
bool sed_is_read_only(const std::vector<Word>& args) {
  std::vector<std::string> scripts;
  bool saw_expression = false;
  std::optional<std::string> first_operand;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i].text;
    if (options_done || w.size() < 2 || w[0] != '-') {
      if (!first_operand) first_operand = w;
      continue;
    }
    if (w == "--") {
      options_done = true;
      continue;
    }
    if (w.starts_with("--")) {
      if (w.starts_with("--expression=")) {
        scripts.push_back(w.substr(13));
        saw_expression = true;
      } else if (w == "--expression") {
        if (++i >= args.size()) return false;
        scripts.push_back(args[i].text);
        saw_expression = true;
      } else if (w == "--line-length") {
        ++i;
      } else if (!(w == "--quiet" || w == "--silent" || w == "--regexp-extended" || w == "--separate" ||
                   w == "--null-data" || w == "--zero-terminated" || w == "--unbuffered" || w == "--posix" ||
                   w == "--debug" || w == "--sandbox" || w == "--binary" || w == "--follow-symlinks" ||
                   w.starts_with("--line-length=") || w == "--help" || w == "--version")) {
        return false;  // --in-place, --file and anything unknown
      }
      continue;
    }
    // A cluster of short options; e and l take the rest or the next word.
    for (std::size_t k = 1; k < w.size(); ++k) {
      char f = w[k];
      if (f == 'n' || f == 'r' || f == 'E' || f == 's' || f == 'z' || f == 'u' || f == 'b') continue;
      if (f == 'e' || f == 'l') {
        std::string value = w.substr(k + 1);
        if (value.empty()) {
          if (++i >= args.size()) return false;
          value = args[i].text;
        }
        if (f == 'e') {
          scripts.push_back(value);
          saw_expression = true;
        }
        break;
      }
      return false;  // -i (in place), -f (script file) and anything unknown
    }
  }
  if (!saw_expression) {
    if (!first_operand) return true;
    scripts.push_back(*first_operand);
  }
  return std::all_of(scripts.begin(), scripts.end(), [](const std::string& s) { return SedScript(s).safe(); });
}

// --pre runs a program on every file; --hostname-bin runs one to learn the
// host name for hyperlinks.
bool rg_is_read_only(const std::vector<Word>& args) {
  return std::none_of(args.begin(), args.end(), [](const Word& w) {
    return w.text == "--pre" || w.text.starts_with("--pre=") || w.text == "--hostname-bin" ||
           w.text.starts_with("--hostname-bin=");
  });
}

// file -C (--compile) writes the compiled magic file "NAME.mgc".
bool file_is_read_only(const std::vector<Word>& args) {
  return !uses_refused_option(args, {"C", {{"--compile", 4}}, "eFfmP", ""});
}

// date -s (--set) sets the system clock.
bool date_is_read_only(const std::vector<Word>& args) {
  return !uses_refused_option(args, {"s", {{"--set", 3}}, "dfr", "I"});
}

// test -v NAME evaluates a subscript in NAME ('a[$(cmd)]'). A word that
// brings text of its own through an expansion (${x:--v a[...]}) or a file
// name (a glob) may turn into either part.
bool test_is_read_only(const std::vector<Word>& args) {
  if (std::any_of(args.begin(), args.end(), [](const Word& w) { return w.injects || w.glob; })) return false;
  bool checks_variable = std::any_of(args.begin(), args.end(), [](const Word& w) { return w.text == "-v"; });
  bool subscript =
      std::any_of(args.begin(), args.end(), [](const Word& w) { return w.text.find('[') != std::string::npos; });
  return !(checks_variable && subscript);
}

// printf -v NAME assigns to NAME, evaluating a subscript in it. Only the
// first word can be the option; an expansion or a glob there may become it.
bool printf_is_read_only(const std::vector<Word>& args) {
  if (args.empty()) return true;
  const Word& first = args.front();
  return !(first.expands || first.glob || first.text.starts_with("-v"));
}

// sort -o writes its result to a file; --compress-program runs one.
bool sort_is_read_only(const std::vector<Word>& args) {
  return !uses_refused_option(args, {"o", {{"--output", 3}, {"--compress-program", 4}}, "ktST", ""});
}

// uniq INPUT OUTPUT writes OUTPUT.
bool uniq_is_read_only(const std::vector<Word>& args) {
  int operands = 0;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i].text;
    if (options_done || w.size() < 2 || w[0] != '-') {
      ++operands;
      continue;
    }
    if (w == "--") {
      options_done = true;
    } else if (w == "-f" || w == "-s" || w == "-w" || w == "--skip-fields" || w == "--skip-chars" ||
               w == "--check-chars" || w == "--group" || w == "--all-repeated") {
      // Only the short forms take a separate value for certain.
      if (w.size() == 2) ++i;
    }
  }
  return operands < 2;
}

bool is_diff_output_option(const std::string& w) { return w == "--output" || w.starts_with("--output="); }

bool git_config_is_read(const std::vector<Word>& args) {
  bool read_action = false;
  int operands = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i].text;
    if (w == "--get" || w == "--get-all" || w == "--get-regexp" || w == "--get-urlmatch" || w == "--get-color" ||
        w == "--get-colorbool" || w == "-l" || w == "--list") {
      read_action = true;
    } else if (i == 0 && (w == "get" || w == "list")) {
      read_action = true;
    } else if (w == "--file" || w == "-f" || w == "--blob" || w == "--default" || w == "--type") {
      ++i;
    } else if (w == "--global" || w == "--system" || w == "--local" || w == "--worktree" || w == "--show-origin" ||
               w == "--show-scope" || w == "-z" || w == "--null" || w == "--name-only" || w == "--includes" ||
               w == "--no-includes" || w == "--bool" || w == "--int" || w == "--bool-or-int" || w == "--path" ||
               w == "--expiry-date" || w == "--all" || w == "--regexp" || w == "--fixed-value" ||
               w.starts_with("--file=") || w.starts_with("--blob=") || w.starts_with("--default=") ||
               w.starts_with("--type=")) {
      // modifiers of a read
    } else if (!w.empty() && w[0] == '-') {
      return false;  // --add, --unset, --replace-all, --edit, sections, unknown
    } else {
      ++operands;
    }
  }
  // "git config name" reads one value; a second operand would set it.
  return read_action ? operands <= 2 : operands == 1;
}

bool git_branch_is_list(const std::vector<Word>& args) {
  bool list_mode = false;
  bool operands = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i].text;
    if (w == "--list") {
      list_mode = true;
    } else if (w == "--all" || w == "--remotes" || w == "--verbose" || w == "--show-current" || w == "--ignore-case" ||
               w == "--color" || w == "--no-color" || w == "--column" || w == "--no-column" || w == "--omit-empty" ||
               w == "--abbrev" || w == "--no-abbrev" || w.starts_with("--color=") || w.starts_with("--column=") ||
               w.starts_with("--abbrev=") || w.starts_with("--sort=") || w.starts_with("--format=") ||
               w.starts_with("--contains=") || w.starts_with("--no-contains=") || w.starts_with("--merged=") ||
               w.starts_with("--no-merged=") || w.starts_with("--points-at=")) {
    } else if (w == "--contains" || w == "--no-contains" || w == "--merged" || w == "--no-merged" ||
               w == "--points-at" || w == "--sort" || w == "--format") {
      ++i;
    } else if (w.size() >= 2 && w[0] == '-' && w[1] != '-') {
      for (std::size_t k = 1; k < w.size(); ++k) {
        char f = w[k];
        if (f == 'l') {
          list_mode = true;
        } else if (f != 'a' && f != 'r' && f != 'v' && f != 'i') {
          return false;  // -d, -D, -m, -M, -c, -C, -f, -u, -t ...
        }
      }
    } else if (!w.empty() && w[0] == '-') {
      return false;
    } else {
      operands = true;  // a branch name creates a branch unless listing
    }
  }
  return !operands || list_mode;
}

bool git_remote_is_list(const std::vector<Word>& args) {
  return std::all_of(args.begin(), args.end(), [](const Word& w) { return w.text == "-v" || w.text == "--verbose"; });
}

bool git_grep_is_read_only(const std::vector<Word>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i].text;
    if (w == "--") break;
    if (abbreviates(w, "--open-files-in-pager", 4)) return false;
    if (w == "-e" || w == "-f" || w == "-A" || w == "-B" || w == "-C" || w == "-m") {
      ++i;  // the next word is a value
      continue;
    }
    if (w.size() >= 2 && w[0] == '-' && w[1] != '-' && w.find('O') != std::string::npos) return false;
  }
  return true;
}

// The argument checks that the allow-list itself does not make. Returns the
// classification for a refused segment.
std::optional<BashCommandClassification> check_arguments(std::string_view segment, std::string_view raw_program) {
  auto parsed = shell_words(segment);
  if (!parsed) return not_allowed(raw_program);  // an unterminated quote
  std::vector<Word>& words = *parsed;
  // Whatever the program, these run code while the line is expanded.
  if (std::any_of(words.begin(), words.end(), [](const Word& w) { return w.evaluates; })) return control_operators();
  std::size_t p = 0;
  while (p < words.size() && is_assignment(words[p].text)) {
    std::string name = words[p].text.substr(0, words[p].text.find('='));
    if (is_code_steering_variable(name)) return not_allowed(words[p].text);
    ++p;
  }
  if (p >= words.size()) return std::nullopt;
  const std::string program = words[p].text;
  // Quoted blanks can hide the real program behind an allowed word
  // (A=' ls ' rm x): the shell's reading decides.
  if (program != raw_program) return not_allowed(program);
  std::vector<Word> args(words.begin() + static_cast<std::ptrdiff_t>(p) + 1, words.end());

  bool checks_arguments = program == "env" || program == "awk" || program == "sed" || program == "rg" ||
                          program == "sort" || program == "uniq" || program == "git" || program == "find" ||
                          program == "file" || program == "date";
  if (checks_arguments && std::any_of(args.begin(), args.end(), [](const Word& w) { return w.expands || w.glob; })) {
    // What the expansion yields could be any option; a glob any file name
    // present, and a file can be given the name of an option (-delete).
    return not_allowed(program);
  }
  if (program == "find" &&
      std::any_of(args.begin(), args.end(), [](const Word& w) { return is_find_writing_action(w.text); })) {
    return not_allowed(program);  // a quoted or escaped action ('-delete')
  }
  if (program == "env" && !env_is_read_only(args)) return not_allowed(program);
  if (program == "awk" && !awk_is_read_only(args)) return not_allowed(program);
  if (program == "sed" && !sed_is_read_only(args)) return not_allowed(program);
  if (program == "rg" && !rg_is_read_only(args)) return not_allowed(program);
  if (program == "file" && !file_is_read_only(args)) return not_allowed(program);
  if (program == "date" && !date_is_read_only(args)) return not_allowed(program);
  if ((program == "test" || program == "[") && !test_is_read_only(args)) return not_allowed(program);
  if (program == "printf" && !printf_is_read_only(args)) return not_allowed(program);
  if (program == "sort" && !sort_is_read_only(args)) return not_allowed(program);
  if (program == "uniq" && !uniq_is_read_only(args)) return not_allowed(program);
  if (program == "git" && !args.empty()) {
    const std::string& sub = args[0].text;
    std::vector<Word> rest(args.begin() + 1, args.end());
    bool ok = true;
    if (sub == "config") {
      ok = git_config_is_read(rest);
    } else if (sub == "branch") {
      ok = git_branch_is_list(rest);
    } else if (sub == "remote") {
      ok = git_remote_is_list(rest);
    } else if (sub == "grep") {
      ok = git_grep_is_read_only(rest);
    } else if (sub == "diff" || sub == "log" || sub == "show") {
      ok = std::none_of(rest.begin(), rest.end(), [](const Word& w) { return is_diff_output_option(w.text); });
    }
    if (!ok) return git_changes_state(sub);
  }
  return std::nullopt;
}

// The rule for one pipeline segment; nullopt when it is read-only.
std::optional<BashCommandClassification> check_segment(std::string_view segment) {
  std::vector<std::string> words = split_whitespace(segment);
  std::size_t p = 0;
  while (p < words.size() && is_assignment(words[p])) ++p;
  if (p == words.size()) p = 0;
  const std::string& program = words[p];
  if (!is_allowed_program(program)) return not_allowed(program);
  std::vector<std::string> later(words.begin() + static_cast<std::ptrdiff_t>(p) + 1, words.end());
  if (program == "sed" && std::any_of(later.begin(), later.end(), [](const std::string& w) {
        return w == "-i" || w == "--in-place" || w.starts_with("--in-place=");
      })) {
    return not_allowed(program);
  }
  if (program == "find" && std::any_of(later.begin(), later.end(), is_find_writing_action)) {
    return not_allowed(program);
  }
  if (program == "git") {
    if (later.empty()) return not_allowed(program);
    if (!is_safe_git_subcommand(later)) return git_changes_state(later.front());
  }
  return check_arguments(segment, program);
}

}  // namespace

BashCommandClassification BashCommandClassification::safe(std::string reason) {
  return BashCommandClassification{"Read-only bash command", std::move(reason), false};
}

BashCommandClassification BashCommandClassification::needs_approval(std::string title, std::string reason) {
  return BashCommandClassification{std::move(title), std::move(reason), true};
}

bool is_safe_git_subcommand(const std::vector<std::string>& words_after_git) {
  if (words_after_git.empty()) return false;
  static constexpr std::array<std::string_view, 10> kSafe = {"log",    "diff",   "show",   "grep",     "status",
                                                             "branch", "remote", "config", "ls-files", "rev-parse"};
  return std::find(kSafe.begin(), kSafe.end(), words_after_git.front()) != kSafe.end();
}

BashCommandClassification classify_bash_command(std::string_view command) {
  std::vector<std::string_view> active;
  std::size_t start = 0;
  bool continued = false;
  while (start < command.size()) {
    std::size_t end = command.find('\n', start);
    std::size_t next = end == std::string_view::npos ? command.size() : end + 1;
    std::string_view line = command.substr(start, (end == std::string_view::npos ? command.size() : end) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_ascii(line);
    // After a backslash at the end of a line the shell reads on into the
    // next one, so even a blank or "#" line there is part of the command
    // (echo a\ then #;rm x runs rm).
    if (continued || (!line.empty() && line.front() != '#')) active.push_back(line);
    continued = !line.empty() && line.back() == '\\';
    start = next;
  }
  if (active.empty()) return BashCommandClassification::safe("Allow empty command");
  if (active.size() > 1) {
    return BashCommandClassification::needs_approval("Approval required for multi-step bash command",
                                                     "Command contains multiple active shell lines");
  }
  std::string_view line = active.front();
  for (std::string_view op : {"&&", "||", ";", "&", ">|", ">>", ">", "<<", "<<<", "<", "$(", "`", "|&"}) {
    if (line.find(op) != std::string_view::npos) return control_operators();
  }
  std::vector<std::string_view> segments;
  start = 0;
  while (true) {
    std::size_t bar = line.find('|', start);
    segments.push_back(
        trim_ascii(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (std::any_of(segments.begin(), segments.end(), [](std::string_view s) { return s.empty(); })) {
    return BashCommandClassification::needs_approval("Approval required for complex bash pipeline",
                                                     "Command contains an empty or malformed pipeline segment");
  }
  for (std::string_view segment : segments) {
    if (auto refused = check_segment(segment)) return *refused;
  }
  return BashCommandClassification::safe("Allow read-only bash command");
}

}  // namespace tamsu::tools::bash_policy
