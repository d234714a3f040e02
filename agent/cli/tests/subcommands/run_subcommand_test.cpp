// The subcommands as a user runs them: the real `tamsu` program in a private
// storage folder, standard input fed through a pipe.

#include <gtest/gtest.h>

#include "extensions/support.hpp"
#include "program_path.hpp"
#include "support/credential_fixture.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/testing/pty_harness.hpp"

namespace tamsu::cli {
namespace {

namespace fs = std::filesystem;

// The outcome of one finished run. A child that ends without an exit code is reported as -1, so it
// fails the tests' checks for status 0 and for status 1 alike.
struct ProgramRun {
  int status = -1;
  std::string out, err;
};

class ProgramSubcommandTest : public ::testing::Test {
 protected:
  // These folders have to exist before the first run, because tamsu() starts its child inside
  // project() and names the other two in the child's environment.
  ProgramSubcommandTest() {
    fs::create_directories(root() / "storage");
    fs::create_directories(root() / "home");
    fs::create_directories(project() / ".git");
  }
  fs::path root() const { return dir_.path(); }
  fs::path project() const { return root() / "project"; }

  // Runs the program to its end with input on its standard input. printf '%s' adds no newline, so
  // a caller that means a pressed Enter must write "\n" itself, and the default empty input gives
  // end of file at once.
  ProgramRun tamsu(const std::vector<std::string>& args, const std::string& input = "") {
    core::process::Command command;
    command.program = "/bin/sh";
    // After -c and the script, sh takes the next argument as $0 and the rest as "$@", so the exec
    // starts the program with its arguments unsplit. The program is last in the pipeline, which
    // makes its exit status the one that sh returns.
    command.args = {"-c", "printf '%s' \"$TEST_INPUT\" | exec \"$0\" \"$@\"", ::tamsu::cli::tamsu_program_path()};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.cwd = project();
    // The input travels in a variable instead of in the script text, so quotes and newlines in it
    // need no shell escaping.
    command.env_changes = {{"TEST_INPUT", input},
                           {"TAMSU_STORAGE_ROOT", (root() / "storage").string()},
                           {"TAMSU_AUTH_PATH", std::nullopt},
                           {"HOME", (root() / "home").string()}};
    for (const char* name : runtime::testing::kCredentialVariables)
      command.env_changes.emplace_back(name, std::nullopt);
    core::process::RunOptions options;
    options.timeout = std::chrono::seconds(60);
    auto output = core::process::run(command, options);
    return {output.status.code_or_minus_one(), output.stdout_bytes, output.stderr_bytes};
  }

  testing::TempDir dir_;
};

TEST_F(ProgramSubcommandTest, LoginAndLogoutWithAKeyOnStandardInput) {
  ProgramRun login = tamsu({"login", "groq"}, "gsk-piped-secret\n");
  EXPECT_EQ(login.status, 0) << login.err;
  // A pipe echoes nothing, so no newline follows the prompt and the success text continues on the
  // same line.
  EXPECT_NE(login.out.find("Enter API key for groq: ✓ API key saved for groq\n  Stored in: " +
                           (root() / "storage" / "auth.json").string() + "\n"),
            std::string::npos)
      << login.out;
  runtime::testing::expect_no_secret(login.out + login.err, {"gsk-piped-secret"});
  EXPECT_NE(testing::read_text(root() / "storage" / "auth.json").find("gsk-piped-secret"), std::string::npos);

  // The steps build on each other: "1" picks groq because the login above stored it, and the next
  // logout finds an empty list because this one removed it.
  ProgramRun chosen = tamsu({"logout"}, "1\n");
  EXPECT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_EQ(chosen.out, "Logged-in providers:\n  1. groq\n\nSelect provider to logout: ✓ Logged out from groq\n");
  ProgramRun none = tamsu({"logout"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "No providers logged in.\n");
  ProgramRun missing = tamsu({"logout", "xai"});
  EXPECT_EQ(missing.out, "Provider xai not found in auth store.\n");
  // The answer has to stay outside the menu's range, so a longer provider list could call for a
  // higher number here.
  ProgramRun invalid = tamsu({"login"}, "11\n");
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.err, "Error: Invalid selection\n");
}

TEST_F(ProgramSubcommandTest, LoginWithEmptyAnswersFails) {
  ProgramRun no_key = tamsu({"login", "xai"}, "\n");
  EXPECT_EQ(no_key.status, 1);
  // A missing key is reported on standard output with standard error left empty, whereas a missing
  // provider below goes to standard error. Both exit with 1.
  EXPECT_TRUE(no_key.out.ends_with("Enter API key for xai: No key entered, aborting.\n")) << no_key.out;
  EXPECT_EQ(no_key.err, "");
  // The first input is an empty line, the second is end of file before any answer, and both must
  // count as no selection.
  for (const std::string input : {"\n\n", ""}) {
    ProgramRun no_provider = tamsu({"login"}, input);
    EXPECT_EQ(no_provider.status, 1);
    EXPECT_TRUE(no_provider.out.ends_with("Select provider (number or name): ")) << no_provider.out;
    EXPECT_EQ(no_provider.err, "Error: No provider selected\n");
  }
  EXPECT_FALSE(fs::exists(root() / "storage" / "auth.json"));
}

TEST_F(ProgramSubcommandTest, AKeyTypedOnATerminalIsNotEchoed) {
  tamsu::testing::PtyOptions options;
  // The folder is given with -C because these options set no working directory.
  options.argv = {::tamsu::cli::tamsu_program_path(), "-C", project().string(), "login", "groq"};
  options.env = {{"TAMSU_STORAGE_ROOT", (root() / "storage").string()}, {"HOME", (root() / "home").string()}};
  options.unset_env = {"TAMSU_AUTH_PATH"};
  for (const char* name : runtime::testing::kCredentialVariables) options.unset_env.emplace_back(name);
  tamsu::testing::PtyProcess pty(options);
  ASSERT_TRUE(pty.wait_for_text("Enter API key for groq:")) << pty.screen_text();
  // The program turns echo off before it reads.
  ASSERT_TRUE(pty.wait_for([&] { return (pty.slave_settings().c_lflag & ECHO) == 0; }));
  // Writing before ECHO is cleared would let the terminal itself print the key, and the search of
  // pty.output() below would find it. The "\r" is what the Enter key sends.
  pty.write("sk-typed-on-tty\r");
  ASSERT_TRUE(pty.wait_for_text("API key saved for groq")) << pty.screen_text();
  // The exit comes first so that the settings read below are the ones the program left behind.
  EXPECT_EQ(pty.wait_exit(), 0);
  EXPECT_EQ(pty.output().find("sk-typed-on-tty"), std::string::npos) << pty.output();
  EXPECT_NE(pty.slave_settings().c_lflag & ECHO, 0u);  // echo is back
  EXPECT_NE(testing::read_text(root() / "storage" / "auth.json").find("sk-typed-on-tty"), std::string::npos);
}

TEST_F(ProgramSubcommandTest, PackageCommandsOnALocalFolder) {
  fs::create_directories(project() / "my-skill");
  ProgramRun install = tamsu({"install", "-l", "./my-skill"});
  EXPECT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(install.out, "Installed package source: ./my-skill\n");
  EXPECT_EQ(tamsu({"list"}).out, "./my-skill\n");
  // The -l install belongs to the project, so the global list stays empty.
  EXPECT_EQ(tamsu({"list", "--global"}).out, "");
  EXPECT_EQ(tamsu({"update", "--local", "--global"}).out, "Updated ./my-skill\n");
  // The source was recorded as "./my-skill" but is found as "my-skill", and the message repeats
  // the spelling given on this command line.
  EXPECT_EQ(tamsu({"remove", "-l", "my-skill"}).out, "Removed package source: my-skill\n");
  ProgramRun again = tamsu({"remove", "-l", "my-skill"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Package source not found: my-skill\n");

  // "-C .." moves from project() up to root(), so the relative path is resolved there. Joining
  // paths with / does not normalise them, which is why the expected text keeps the "./" in the
  // middle.
  ProgramRun failed = tamsu({"-C", "..", "install", "./nowhere"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "Error: package path does not exist: " + (fs::canonical(root()) / "./nowhere").string() + "\n");
}

}  // namespace
}  // namespace tamsu::cli
