#include "tamsu/tools/bash/policy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tamsu/core/process/child.hpp"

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
      // file compiles magic into NAME.mgc; date sets the clock; rg runs a
      // program for the host name.
      {"file -C -m magic", not_allowed("file")},
      {"file -bC -m magic", not_allowed("file")},
      {"file --compile -m magic", not_allowed("file")},
      {"file --comp -m magic", not_allowed("file")},
      {"date -s 2020-01-01", not_allowed("date")},
      {"date -us 2020-01-01", not_allowed("date")},
      {"date --set=2020-01-01", not_allowed("date")},
      {"date --se 2020-01-01", not_allowed("date")},
      {"rg --hostname-bin ./h x", not_allowed("rg")},
      {"rg --hostname-bin=./h x", not_allowed("rg")},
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
           "env",
           "env -0",
           "env -u HOME",
           "env FOO=1",
           "printenv PATH",
           "awk --version",
           "sed -n '$p' f",
           "sed -n 's/a b/c/p' f",
           "sed -E -e 's/x/y/g' -e 2d f",
           "sed -e '1,/end/d' -e 's,a,b,2' f",
           "sed -n '/x/{p}' f",
           "sed -n '2,+3p' f",
           "sed 'y/abc/xyz/' f",
           "sed 'a\\ hello' f",
           "rg --pre-glob '*.gz' x",
           "rg -n foo src",
           "sort -k2 -t, f",
           "sort -rn f",
           "sort -u",
           "uniq -c f",
           "uniq -f 2 f",
           "uniq",
           "git config --get user.name",
           "git config user.name",
           "git config -l",
           "git config --list --show-origin",
           "git config --get-regexp '^alias'",
           "git branch",
           "git branch -a",
           "git branch -vv",
           "git branch --list 'feat*'",
           "git branch --show-current",
           "git branch --contains HEAD",
           "git remote",
           "git remote -v",
           "git diff --stat",
           "git grep -n -e foo",
           "git show HEAD:file",
           "FOO=bar git status",
           "cat f | sort | uniq -c",
           "sort --check f",
           "sort --numeric-sort f",
           "git grep --only-matching x",
           "find . -name '*.txt'",
           "A='x' ls",
           "file -b x",
           "file -m magic x",
           "file -bm magic x",
           "file --mime-type x",
           "date",
           "date -u",
           "date +%s",
           "date -d yesterday",
           "date -r f",
           "date -Iseconds",
           "date --rfc-3339=ns",
           "test -v HOME",
           "[ -f x ]",
           "[ -n \"$HOME\" ]",
           "test -f 'a[1]'",
           "printf '%s\\n' *",
           "printf '%s\\n' \"$HOME\"",
           "printf -- -v",
           "echo ${HOME:-none}",
           "echo ${#HOME}",
           "echo ${HOME:1:3}",
           "echo ${HOME: -2}",
           "echo ${arr[0]} ${arr[@]}",
           "echo \"${PATH}\"",
           "ls *.txt",
           "cat src/*.cpp | wc -l",
           "find . -name '*.txt'",
           "find . -name \\*.txt",
           "sed -n '/x/b end' f",
           "sed -n ':a' f",
           "sed -n '$!{h}' f",
           "sed -n '/a/b' f",
       }) {
    BashCommandClassification c = classify_bash_command(command);
    EXPECT_FALSE(c.approval_required) << command << ": " << c.reason;
  }
}

// Commands that look read-only word by word but make bash or the program
// run code or write files. Each runs for real in a scratch folder first, to
// show that it has the side effect, then must need approval.
TEST(BashPolicy, HostileCommandsNeedApproval) {
  struct Hostile {
    const char* setup;    // shell text run before, to make the folder's files
    const char* command;  // the command to classify
    const char* effect;   // a file it creates, or with a leading '!' removes
  };
  const Hostile cases[] = {
      // test -v evaluates an array subscript; $'\x24' spells a dollar sign.
      {"", R"(test -v $'a[\x24(touch ran)]')", "ran"},
      {"", R"([ -v $'a[\x24(touch ran)]' ])", "ran"},
      {"touch 'a[$(touch ran)]'", "test -v a*", "ran"},
      {"touch 'a[$(touch ran)]'", "[ -v a[[]* ]", "ran"},
      {"", R"(test -v ${x:-a[\$\(touch\ ran\)]})", "ran"},
      // printf -v assigns to an array element, evaluating its subscript.
      {"", R"(printf -v $'a[\x24(touch ran)]' x)", "ran"},
      {"touch 'a[$(touch ran)]'", "printf -v a* x", "ran"},
      // A backslash at the end of a line continues it into a "comment".
      {"", "echo a\\\n#;touch ran", "ran"},
      // sed ends a label (and v's version) at a blank.
      {"echo x > f", "sed -n ':x e touch ran' f", "ran"},
      {"echo x > f", "sed -n ':x w ran' f", "ran"},
      {"echo x > f", "sed -n 'v 4.2 e touch ran' f", "ran"},
      // Expansions that set a variable and expansions that evaluate one.
      {"", R"(echo ${x:=a[\$\(touch\ ran\)]} ${!x})", "ran"},
      {"", R"(echo ${x=a[\$\(touch\ ran\)]} ${!x})", "ran"},
      {"", R"(echo ${x:=\$\(touch\ ran\)} ${x@P})", "ran"},
      {"", R"(echo ${x:=a[\$\(touch\ ran\)]} $[x])", "ran"},
      {"", R"(echo ${x:=a[\$\(touch\ ran\)]} ${HOME:x})", "ran"},
      {"", R"(echo ${x:=a[\$\(touch\ ran\)]} ${HOME:0:x})", "ran"},
      {"", R"(echo ${x:=a[\$\(touch\ ran\)]} ${x[x]})", "ran"},
      {"", R"(echo ${x:=a[\$\(touch\ ran\)]} "${!x}")", "ran"},
      // An earlier assignment word is seen by the later ones.
      {"", R"(y=a[\$\(touch\ ran\)] z=$[y] ls)", "ran"},
      {"", R"(y=a[\$\(touch\ ran\)] z=${!y} ls)", "ran"},
      {"", R"(y=a[\$\(touch\ ran\)] z=${HOME:y} ls)", "ran"},
      // A glob turns into an option once a file of that name exists (the
      // write tool can make one).
      {"touch -- -delete victim", "find . -delet?", "!victim"},
      {"touch -- -fprint", "find . -fprin? ran", "ran"},
      {"touch -- -exec", "find . -exe[c] touch ran {} +", "ran"},
      {"touch -- -o", "sort -[o] ran", "ran"},
      {"touch -- --output=ran && git init -q", "git diff *", "ran"},
      // git reads a configuration the model wrote, and runs what it names.
      {"git init -q && printf '[core]\\n\\tfsmonitor = \"touch ran; false\"\\n' > .gitconfig", "HOME=. git status",
       "ran"},
      {"git init -q && mkdir git && printf '[core]\\n\\tfsmonitor = \"touch ran; false\"\\n' > git/config",
       "XDG_CONFIG_HOME=. git status", "ran"},
      // file -C compiles the magic file it is given.
      {"echo '0 string TAMSU tamsu' > magic", "file -C -m magic", "magic.mgc"},
  };
  // Each case has a folder of its own, and they run a few at a time: the
  // shells take far longer to start than the classifier to answer.
  struct Seen {
    bool before = false;  // the effect's state after the set-up is as the case says
    bool after = false;   // running the command made the effect
  };
  std::vector<Seen> seen(std::size(cases));
  std::atomic<std::size_t> next{0};
  auto run_cases = [&] {
    for (std::size_t i; (i = next++) < std::size(cases);) {
      const Hostile& c = cases[i];
      auto dir = std::filesystem::temp_directory_path() /
                 ("tamsu-hostile-" + std::to_string(::getpid()) + "-" + std::to_string(i));
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      auto bash = [&](const std::string& text) {
        core::process::Command command;
        command.program = "bash";
        command.args = {"-c", text};
        command.cwd = dir;
        // Away from the user's git configuration and any terminal.
        command.env_changes = {{"HOME", dir.string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"GIT_CONFIG_NOSYSTEM", "1"}};
        core::process::run(command);
      };
      bash(c.setup);
      bool removes = c.effect[0] == '!';
      std::filesystem::path effect = dir / (c.effect + (removes ? 1 : 0));
      seen[i].before = std::filesystem::exists(effect) == removes;
      if (seen[i].before) {
        bash(c.command);
        seen[i].after = std::filesystem::exists(effect) != removes;
      }
      std::filesystem::remove_all(dir);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(run_cases);
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Hostile& c = cases[i];
    EXPECT_TRUE(seen[i].before) << "the set-up did not leave the effect as expected: " << c.command;
    EXPECT_TRUE(!seen[i].before || seen[i].after) << "no side effect any more: " << c.command;
    EXPECT_TRUE(classify_bash_command(c.command).approval_required) << c.command;
  }
}

// The same families where the allow-list already asks: programs that are
// not on it, and forms that set the clock (never run for real).
TEST(BashPolicy, RelatedFormsNeedApprovalToo) {
  for (const char* command : {
           R"([[ -v a[\$\(touch\ ran\)] ]])",
           R"([[ x -eq a[\$\(touch\ ran\)] ]])",
           R"(declare -p a[x])",
           R"(read 'a[x]')",
           R"(let x)",
           R"((( x )))",
           R"(mapfile a)",
           R"(eval x)",
           "date -s now",
           "rg --hostname-bin=h x",
           "echo ${!HOME*}",
           "echo $[1]",
           R"(echo ${HOME[x]})",
           R"(sed -n -e '1{:x e touch ran' -e '}' f)",
           "printf $FMT x",
           "find . -name *.txt",
       }) {
    EXPECT_TRUE(classify_bash_command(command).approval_required) << command;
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
