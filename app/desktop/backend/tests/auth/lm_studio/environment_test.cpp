// LM Studio's set-up on a machine of fakes: the report, the search-path line
// in the start-up files, the AppImage started, the key files and the end of LM Studio's
// own processes before a refresh.

#include "tamsu/desktop/auth/lm_studio/environment.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../local_machine.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace tamsu::desktop::auth::lm_studio {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Paths and writers for a throwaway home, so that the tests can lay out an LM Studio installation
// file by file.
class LmStudioSetup : public LocalMachine {
 protected:
  stdfs::path bin() const { return home() / ".lmstudio" / "bin"; }
  // Creates missing parent folders and replaces earlier content, so a test can rewrite a start-up
  // file without removing it first.
  void write(const stdfs::path& path, std::string_view content) const {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  // The exact text a repair appends. The leading newline keeps it apart from a last line that
  // lacks one, and the folder stands after $PATH, so commands found earlier in the path win.
  std::string export_block(const std::string& folder) const {
    return "\n# Added by Tamsu for LM Studio CLI (lms)\nexport PATH=\"$PATH:" + folder + "\"\n";
  }
};

// With nothing installed the report is still a full object: missing values are null, lists are
// empty, and one note stands for each missing piece.
TEST_F(LmStudioSetup, ReportWithNothingInstalled) {
  EXPECT_EQ(to_json(lm_studio_environment()).dump(),
            R"({"appPath":null,"appVersion":null,"homePath":null,"binPath":null,"cliPath":null,"cliVersion":null,)"
            R"("cliSource":null,"cliInShellPath":false,"shellConfigPaths":[],"notes":[)"
            R"("The LM Studio AppImage was not found in ~/Applications, ~/.local/bin or /opt.",)"
            R"("LM Studio home was not found. Open LM Studio once so it creates its CLI files.",)"
            R"("The lms CLI was not found. Use Add lms to PATH after opening LM Studio once."]})");
}

TEST_F(LmStudioSetup, ReportOfAnInstallation) {
  // The version answer has leading blanks and a second line; the report keeps the first line,
  // trimmed, as "lms 0.3.9".
  install_lms("[ \"$1\" = --version ] && printf '  lms 0.3.9\\nbuild 7\\n'\nexit 0");
  auto app = home() / "Applications" / "LM-Studio-0.3.9-x64.AppImage";
  // An empty file is enough, because the AppImage is recognised by name and not by content.
  write(app, "");
  // The folder appears here in a shell comment, not in an export: any mention in a start-up file
  // counts as configured.
  write(home() / ".bashrc", "# " + bin().string() + "\n");
  write(home() / ".profile", "nothing here\n");
  auto env = lm_studio_environment();
  EXPECT_EQ(env.app_path, app.string());
  // The version in the file name is not used, so the field stays empty even though the name says
  // 0.3.9.
  EXPECT_EQ(env.app_version, std::nullopt);
  EXPECT_EQ(env.home_path, (home() / ".lmstudio").string());
  EXPECT_EQ(env.bin_path, bin().string());
  EXPECT_EQ(env.cli_path, (bin() / "lms").string());
  EXPECT_EQ(env.cli_source, "lm-studio-home");
  EXPECT_EQ(env.cli_version, "lms 0.3.9");
  // A start-up file mentions the folder, but no shell finds `lms` yet.
  EXPECT_TRUE(env.cli_in_shell_path);
  // The .profile exists but does not mention the folder, so it is not listed.
  EXPECT_EQ(env.shell_config_paths, std::vector<std::string>{(home() / ".bashrc").string()});
  EXPECT_EQ(env.notes,
            std::vector<std::string>{"Tamsu can use lms directly, but your shell PATH does not expose it yet."});

  // A shell that finds it silences the note.
  lm_studio_system().login_shells = {bin_.script("finds", "echo /usr/bin/lms")};
  EXPECT_TRUE(lm_studio_environment().notes.empty());
}

TEST_F(LmStudioSetup, RepairAppendsTheLineOnceToEachStartupFile) {
  // Without the CLI files the repair throws before it has a folder to add.
  EXPECT_EQ(error_of([] { repair_lm_studio_cli_path(); }),
            "LM Studio CLI files were not found. Open LM Studio once, then try adding lms to PATH again.");
  install_lms("exit 0");
  auto first = repair_lm_studio_cli_path();
  const std::string folder = bin().string();
  // No start-up file exists yet, so the repair creates .zshrc, and the result names that one file.
  EXPECT_EQ(first, (DesktopLmStudioCommandResult{
                       "add " + folder + " to shell PATH", 0,
                       "Added LM Studio CLI path " + folder + " to:\n" + (home() / ".zshrc").string(), ""}));
  EXPECT_EQ(read_file(home() / ".zshrc"), export_block(folder));
  // A second run finds the folder in .zshrc and writes nothing, so repeated repairs do not pile up
  // lines.
  EXPECT_EQ(repair_lm_studio_cli_path().stdout_text, "LM Studio CLI path is already configured: " + folder);

  // Two more start-up files now exist without the line. The next repair extends both and leaves
  // out .zshrc, which already has it.
  write(home() / ".bashrc", "alias x=y\n");
  write(home() / ".profile", "");
  auto second = repair_lm_studio_cli_path();
  EXPECT_EQ(second.stdout_text, "Added LM Studio CLI path " + folder + " to:\n" + (home() / ".bashrc").string() + "\n" +
                                    (home() / ".profile").string());
  // The user's own content stays in front of the appended block.
  EXPECT_EQ(read_file(home() / ".bashrc"), "alias x=y\n" + export_block(folder));
}

TEST_F(LmStudioSetup, RepairQuotesTheFolderForTheShell) {
  // Double quotes, a dollar sign and backticks keep their meaning inside a double-quoted shell
  // string, which is where the folder is written.
  auto odd = home() / "odd \"$HOME\" `x`";
  testing::FakeBin(odd / "bin").script("lms", "exit 0");
  // The pointer file moves the LM Studio home to the odd folder. Its final newline must not become
  // part of the path.
  write(home() / ".lmstudio-home-pointer", odd.string() + "\n");
  repair_lm_studio_cli_path();
  std::string written = read_file(home() / ".zshrc");
  // Read without the C++ escapes, the line ends in /odd \"\$HOME\" \`x\`/bin" and a newline: a
  // backslash stands before each special character.
  EXPECT_TRUE(written.ends_with("/odd \\\"\\$HOME\\\" \\`x\\`/bin\"\n")) << written;
  // The shell reads the line back as the folder itself.
  auto echo = bin_.script("echo-path", ". '" + (home() / ".zshrc").string() + "'; printf %s \"$PATH\"");
  core::process::Command command;
  command.program = echo.string();
  // Sourcing the file in a real shell tests the quoting itself. Unescaped, $HOME would expand and
  // `x` would run as a command, and the printed path would no longer end in the folder.
  auto printed = core::process::run(command, {});
  EXPECT_TRUE(printed.stdout_bytes.ends_with(":" + (odd / "bin").string())) << printed.stdout_bytes;
}

// LM Studio for Linux is an AppImage: found by its name in the folders it is
// kept in, whatever the case and separators.
TEST_F(LmStudioSetup, TheAppImageIsFoundByItsNameWhereItIsKept) {
  // A match needs both the product name, with a dash, underscore, blank or nothing between its
  // words, and the ending .AppImage in either case. The .zsync file has the right name but the
  // wrong ending.
  const std::pair<const char*, bool> names[] = {
      {"LM-Studio-0.3.9-x64.AppImage", true}, {"lm_studio.appimage", true},        {"LM Studio.AppImage", true},
      {"LMStudio-1.0.AppImage", true},        {"LM-Studio.AppImage.zsync", false}, {"lmstudio-notes.txt", false},
      {"Other-App.AppImage", false},
  };
  for (const auto& [name, found] : names) {
    SCOPED_TRACE(name);
    // Clears the previous name, or an earlier match would still be found while a refused name is
    // tested.
    stdfs::remove_all(home() / "Applications");
    write(home() / "Applications" / name, "");
    EXPECT_EQ(find_lm_studio_app_path().has_value(), found);
  }
  stdfs::remove_all(home() / "Applications");
  stdfs::create_directories(home() / "Applications" / "LM-Studio.AppImage");  // a folder is no AppImage
  EXPECT_EQ(find_lm_studio_app_path(), std::nullopt);

  // With no folders named: ~/Applications, then ~/.local/bin (then /opt).
  lm_studio_system().app_locations.reset();
  // The folder named LM-Studio.AppImage is still in ~/Applications, so finding this file also
  // shows that the search passes over it and goes on to the next place.
  auto kept = home() / ".local" / "bin" / "LM-Studio-0.3.9-x64.AppImage";
  write(kept, "");
  EXPECT_EQ(find_lm_studio_app_path(), kept);
  // The older 0.3.8 wins over the kept 0.3.9: the order of the folders decides, not the version.
  write(home() / "Applications" / "LM_Studio-0.3.8.AppImage", "");
  EXPECT_EQ(find_lm_studio_app_path(), home() / "Applications" / "LM_Studio-0.3.8.AppImage");
}

TEST_F(LmStudioSetup, OpenStartsTheAppImage) {
  EXPECT_EQ(error_of([] { run_sync(open_lm_studio_app_command()); }),
            "The LM Studio AppImage was not found in ~/Applications, ~/.local/bin or /opt. Download it from "
            "lmstudio.ai and put it in one of them.");
  // The fake app logs its arguments. The expected "started " with nothing after the blank shows
  // that it is started with none.
  auto app = testing::FakeBin(home() / "Applications")
                 .script("LM-Studio-0.3.9-x64.AppImage", "echo \"started $*\" >> '" + log("app") + "'");
  auto started = run_sync(open_lm_studio_app_command());
  EXPECT_EQ(started.command, "start " + app.string());
  EXPECT_EQ(started.status_code, 0);
  // The app writes its log from its own process, so the test waits for the text instead of reading
  // it at once.
  EXPECT_EQ(wait_for_log("app"), "started \n");
}

TEST_F(LmStudioSetup, RemovesOnlyTheKeyFiles) {
  auto lms_home = home() / ".lmstudio";
  // A home without the .internal folder gives an empty list, not an error.
  EXPECT_EQ(remove_lms_passkey_files_in_home(lms_home), std::vector<stdfs::path>{});
  for (const char* name : {"lms-keys.txt", "lms-key", "lms-key-2", "LMS-KEY", "other"})
    write(lms_home / ".internal" / name, "k");
  // This name has the right prefix, but it is a folder, and just files are removed.
  stdfs::create_directories(lms_home / ".internal" / "lms-key-dir");
  auto removed = remove_lms_passkey_files_in_home(lms_home);
  auto internal = lms_home / ".internal";
  // The result is sorted by path, not in creation order: "-" comes before "s", so lms-key-2
  // precedes lms-keys.txt. The comparison minds case, which is why LMS-KEY stays.
  EXPECT_EQ(removed,
            (std::vector<stdfs::path>{internal / "lms-key", internal / "lms-key-2", internal / "lms-keys.txt"}));
  EXPECT_TRUE(stdfs::exists(internal / "LMS-KEY"));
  EXPECT_TRUE(stdfs::exists(internal / "other"));
  EXPECT_TRUE(stdfs::exists(internal / "lms-key-dir"));
}

// A copy of `sleep` inside the LM Studio home, so its program file lies there.
core::process::Child start_copy(const stdfs::path& program, bool ignore_term) {
  stdfs::create_directories(program.parent_path());
  stdfs::copy_file(testing::FakeBin::which("sleep"), program, stdfs::copy_options::overwrite_existing);
  // The copy must be executable, as the shell below execs it by its path.
  stdfs::permissions(program, stdfs::perms::owner_all);
  core::process::Command command;
  command.program = "/bin/sh";
  // An ignored SIGTERM stays ignored across exec.
  command.args = {"-c", std::string(ignore_term ? "trap '' TERM; " : "") + "exec '" + program.string() + "' 30"};
  // Since exec replaces the shell, the returned child is the copied program itself, and wait()
  // later reports the signal that ended it. The 30 seconds bound how long a leftover could live.
  return core::process::Child::spawn(command);
}

TEST_F(LmStudioSetup, RefreshEndsOnlyLmStudiosOwnProcesses) {
  // The pause leaves the polite helper time to end on SIGTERM before the processes still running
  // get SIGKILL.
  lm_studio_system().quit_pause = 300ms;
  auto app = home() / "Applications" / "LM-Studio-0.3.9-x64.AppImage";
  auto polite = start_copy(home() / ".lmstudio" / "helper" / "helper", false);
  auto stubborn = start_copy(home() / ".lmstudio" / "llmster" / "llmster", true);
  auto ui = start_copy(app, true);
  auto outside = start_copy(home() / "elsewhere" / "sleeper", false);
  // Before the exec the program file is still /bin/sh, which lies outside the LM Studio home, so a
  // quit sent too early could miss the processes.
  std::this_thread::sleep_for(100ms);  // until each has exec'd its copy

  // The steps are reported in the order they are taken: the request to quit, then the runtimes
  // under the LM Studio home, then the app itself.
  EXPECT_EQ(quit_lm_studio_for_refresh(),
            (std::vector<std::string>{"Asked LM Studio to quit.", "Stopped LM Studio background runtime processes.",
                                      "Stopped remaining LM Studio app processes."}));
  // The signals tell the two stages apart: the helper ends on SIGTERM, while the two that ignore
  // it last until SIGKILL.
  EXPECT_EQ(polite.wait().signal, SIGTERM);
  EXPECT_EQ(stubborn.wait().signal, SIGKILL);
  EXPECT_EQ(ui.wait().signal, SIGKILL);
  // This program lies in the user's home but outside .lmstudio and is not the app, so it must
  // still be running. The test then ends it itself.
  EXPECT_FALSE(outside.try_wait().has_value());
  outside.terminate();
}

TEST_F(LmStudioSetup, AFailedInstallerEndsTheRefreshAfterTheQuit) {
  lm_studio_system().quit_pause = 1ms;
  install_lms("exit 0");
  write(home() / ".lmstudio" / ".internal" / "lms-key", "k");
  // The site is plain http here: the script is never fetched, let alone run.
  EXPECT_EQ(error_of([] { run_sync(desktop_lm_studio_refresh_install()); }),
            "Unable to download " + server_.base_url() + "/install.sh: not an https address");
  // The key file goes before the download is tried and is not put back when that fails, so a
  // failed refresh still leaves the installation without its key.
  EXPECT_FALSE(stdfs::exists(home() / ".lmstudio" / ".internal" / "lms-key"));
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace tamsu::desktop::auth::lm_studio
