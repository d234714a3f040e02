#include "tamsu/tools/bash/policy.hpp"

#include <gtest/gtest.h>

namespace tamsu::tools::bash_policy {
namespace {

struct Case {
  const char* command;
  bool approval;
  const char* reason;
};

constexpr const char* kReadOnly = "Allow read-only bash command";
constexpr const char* kEmpty = "Allow empty command";
constexpr const char* kMulti = "Command contains multiple active shell lines";
constexpr const char* kControl = "Command uses shell control operators, redirection, or substitution";
constexpr const char* kPipeline = "Command contains an empty or malformed pipeline segment";

std::string not_allowed(const char* word) {
  return std::string("Command `") + word + "` is not in the read-only allowlist";
}
std::string git_state(const char* word) { return std::string("Command uses git ") + word + " which may change state"; }

TEST(BashPolicy, ClassifiesCommands) {
  const std::vector<std::pair<std::string, std::pair<bool, std::string>>> cases = {
      {"ls -la", {false, kReadOnly}},
      {"cat a.txt | grep x | sort", {false, kReadOnly}},
      {"FOO=1 ls", {false, kReadOnly}},
      {"git status", {false, kReadOnly}},
      {"git log --oneline", {false, kReadOnly}},
      {"sed -n 1p f", {false, kReadOnly}},
      {"find . -name x", {false, kReadOnly}},
      {"[ -f x ]", {false, kReadOnly}},
      {"echo $HOME", {false, kReadOnly}},
      {"", {false, kEmpty}},
      {"  \n\t\n", {false, kEmpty}},
      {"# just a note\n  # another", {false, kEmpty}},
      {"ls\r\n", {false, kReadOnly}},
      {"ls\npwd", {true, kMulti}},
      {"ls; pwd", {true, kControl}},
      {"ls && pwd", {true, kControl}},
      {"ls > out", {true, kControl}},
      {"cat < in", {true, kControl}},
      {"echo $(date)", {true, kControl}},
      {"echo `date`", {true, kControl}},
      {"ls 2>&1", {true, kControl}},
      {"echo 'a;b'", {true, kControl}},
      {"ls || true", {true, kControl}},
      {"ls |& cat", {true, kControl}},
      {"ls |", {true, kPipeline}},
      {"| ls", {true, kPipeline}},
      {"ls | | cat", {true, kPipeline}},
      {"rm x", {true, not_allowed("rm")}},
      {"/bin/ls", {true, not_allowed("/bin/ls")}},
      {"FOO=1", {true, not_allowed("FOO=1")}},
      {"FOO= ls", {true, not_allowed("FOO=")}},
      {"ls | xargs rm", {true, not_allowed("xargs")}},
      {"sed -i s/a/b/ f", {true, not_allowed("sed")}},
      {"sed --in-place=.bak s/a/b/ f", {true, not_allowed("sed")}},
      {"find . -delete", {true, not_allowed("find")}},
      {"find . -exec rm {} +", {true, not_allowed("find")}},
      {"git push", {true, git_state("push")}},
      {"git -C dir log", {true, git_state("-C")}},
      {"git", {true, not_allowed("git")}},
  };
  for (const auto& [command, expected] : cases) {
    BashCommandClassification c = classify_bash_command(command);
    EXPECT_EQ(c.approval_required, expected.first) << command;
    EXPECT_EQ(c.reason, expected.second) << command;
  }
}

TEST(BashPolicy, TitlesFollowTheCase) {
  EXPECT_EQ(classify_bash_command("ls").title, "Read-only bash command");
  EXPECT_EQ(classify_bash_command("a\nb").title, "Approval required for multi-step bash command");
  EXPECT_EQ(classify_bash_command("ls;").title, "Approval required for shell control operators");
  EXPECT_EQ(classify_bash_command("ls|").title, "Approval required for complex bash pipeline");
  EXPECT_EQ(classify_bash_command("rm x").title, "Approval required for non-read-only bash command");
  EXPECT_EQ(classify_bash_command("git push").title, "Approval required for non-read-only bash command");
}

// Allowed programs whose options write files or run other programs.
TEST(BashPolicy, RefusesWritingFormsOfAllowedPrograms) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"env rm -rf x", not_allowed("env")},
      {"env FOO=1 sh -c x", not_allowed("env")},
      {"env -S 'rm x'", not_allowed("env")},
      {"awk '{print $1}' f", not_allowed("awk")},
      {"awk 'BEGIN{system(\"rm x\")}'", not_allowed("awk")},
      {"awk -f prog.awk f", not_allowed("awk")},
      {"sed 'w out' f", not_allowed("sed")},
      {"sed -n '1w out' f", not_allowed("sed")},
      {"sed 's/a/b/w out' f", not_allowed("sed")},
      {"sed 's/a/date/e' f", not_allowed("sed")},
      {"sed e f", not_allowed("sed")},
      {"sed '1r /etc/passwd' f", not_allowed("sed")},
      {"sed -e p -e 'W x' f", not_allowed("sed")},
      {"sed -i.bak s/a/b/ f", not_allowed("sed")},
      {"sed -ni p f", not_allowed("sed")},
      {"sed -f script.sed f", not_allowed("sed")},
      {"sed $OPTS p f", not_allowed("sed")},
      {"rg --pre ./run x", not_allowed("rg")},
      {"rg --pre=sh x", not_allowed("rg")},
      {"sort -o out f", not_allowed("sort")},
      {"sort -ro out f", not_allowed("sort")},
      {"sort --output=out f", not_allowed("sort")},
      {"sort '-o' out f", not_allowed("sort")},
      {"sort -{o,x} out", not_allowed("sort")},
      {"sort --compress-program=sh f", not_allowed("sort")},
      {"uniq in out", not_allowed("uniq")},
      {"uniq -c in out", not_allowed("uniq")},
      {"git config user.name x", git_state("config")},
      {"git config --unset user.name", git_state("config")},
      {"git config --add a.b c", git_state("config")},
      {"git branch new-branch", git_state("branch")},
      {"git branch -D main", git_state("branch")},
      {"git branch -m a b", git_state("branch")},
      {"git remote add origin url", git_state("remote")},
      {"git remote remove origin", git_state("remote")},
      {"git diff --output=patch", git_state("diff")},
      {"git diff --output patch", git_state("diff")},
      {"git log --output=x", git_state("log")},
      {"git grep -O x", git_state("grep")},
      {"git grep --open-files-in-pager=vi x", git_state("grep")},
      {"PATH=. ls", not_allowed("PATH=.")},
      {"LD_PRELOAD=./x.so cat f", not_allowed("LD_PRELOAD=./x.so")},
      {"GIT_EXTERNAL_DIFF=./x git diff", not_allowed("GIT_EXTERNAL_DIFF=./x")},
      {"RIPGREP_CONFIG_PATH=./rc rg x", not_allowed("RIPGREP_CONFIG_PATH=./rc")},
      // The shell's reading of quotes and escapes decides, not the raw words.
      {"A=' ls ' rm -rf x", not_allowed("rm")},
      {"X=\" cat \" touch f", not_allowed("touch")},
      {"find . '-delete'", not_allowed("find")},
      {"find . -name x -dele\\te", not_allowed("find")},
      {"find . \"-exec\" rm {} +", not_allowed("find")},
      {"find . -dele{t..t}e", not_allowed("find")},
      {"A=x\vls rm -rf .", not_allowed("rm")},
      {"A=x\rls rm -rf .", not_allowed("rm")},
      // Long options may be abbreviated.
      {"sort --outp=out f", not_allowed("sort")},
      {"sort --o out f", not_allowed("sort")},
      {"sort --compress=sh f", not_allowed("sort")},
      {"git grep --open=vi x", git_state("grep")},
      {"git grep --open-files x", git_state("grep")},
  };
  for (const auto& [command, reason] : refused) {
    BashCommandClassification c = classify_bash_command(command);
    EXPECT_TRUE(c.approval_required) << command;
    EXPECT_EQ(c.reason, reason) << command;
  }
}

TEST(BashPolicy, KeepsTheReadFormsOfThoseProgramsReadOnly) {
  for (const char* command : {
           "env", "env -0", "env -u HOME", "env FOO=1", "printenv PATH", "awk --version",
           "sed -n '$p' f", "sed -n 's/a b/c/p' f", "sed -E -e 's/x/y/g' -e 2d f", "sed -e '1,/end/d' -e 's,a,b,2' f",
           "sed -n '/x/{p}' f", "sed -n '2,+3p' f", "sed 'y/abc/xyz/' f", "sed 'a\\ hello' f",
           "rg --pre-glob '*.gz' x", "rg -n foo src", "sort -k2 -t, f", "sort -rn f", "sort -u",
           "uniq -c f", "uniq -f 2 f", "uniq", "git config --get user.name", "git config user.name",
           "git config -l", "git config --list --show-origin", "git config --get-regexp '^alias'",
           "git branch", "git branch -a", "git branch -vv", "git branch --list 'feat*'", "git branch --show-current",
           "git branch --contains HEAD", "git remote", "git remote -v", "git diff --stat",
           "git grep -n -e foo", "git show HEAD:file", "FOO=bar git status", "cat f | sort | uniq -c",
           "sort --check f", "sort --numeric-sort f", "git grep --only-matching x", "find . -name '*.txt'",
           "A='x' ls",
       }) {
    BashCommandClassification c = classify_bash_command(command);
    EXPECT_FALSE(c.approval_required) << command << ": " << c.reason;
  }
}

TEST(BashPolicy, SafeGitSubcommandsLookAtTheFirstWordOnly) {
  EXPECT_TRUE(is_safe_git_subcommand({"rev-parse", "HEAD"}));
  EXPECT_TRUE(is_safe_git_subcommand({"ls-files"}));
  EXPECT_FALSE(is_safe_git_subcommand({"-C", "dir", "log"}));
  EXPECT_FALSE(is_safe_git_subcommand({"commit"}));
  EXPECT_FALSE(is_safe_git_subcommand({}));
}

}  // namespace
}  // namespace tamsu::tools::bash_policy
