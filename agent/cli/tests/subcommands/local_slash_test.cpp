/*
 * Checks how a typed line becomes a call on the local slash command host, and what the help texts
 * built from the command list look like. The dispatch tests pass text to the dispatcher together
 * with a recording host, then compare the result kind with the calls the host noted: a line that
 * is not local must leave the host untouched, and an exception from the host must come back inside
 * the result. The text tests pin line counts, positions and columns, including the way long help
 * lines wrap.
 */
#include "tamsu/cli/local_slash.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tamsu/core/slash_commands.hpp"
#include "tamsu/tui/projection/projection.hpp"

namespace tamsu::cli {
namespace {

using Kind = LocalSlashResult::Kind;

// Records every operation as "name" or "name(argument)" / "name()" for an absent one.
class RecordingHost : public LocalSlashCommandHost {
 public:
  // Successful operations in call order; a failing one leaves no entry.
  std::vector<std::string> calls;
  bool stopped = false;
  // Compared with the whole recorded form, argument included, such as "export(x)". The empty
  // default matches no operation, since every recorded name has text.
  std::string fail_on;

  void slash_copy() override { record("copy"); }
  void slash_fork() override { record("fork"); }
  void slash_help() override { record("help"); }
  void slash_name(std::optional<std::string> v) override { record("name", v); }
  void slash_tree() override { record("tree"); }
  void slash_image(std::string path) override { record("image", path); }
  void slash_login() override { record("login"); }
  void slash_export(std::optional<std::string> v) override { record("export", v); }
  void slash_import(std::optional<std::string> v) override { record("import", v); }
  void slash_logout() override { record("logout"); }
  void slash_reload() override { record("reload"); }
  void slash_resume() override { record("resume"); }
  void slash_compact(std::optional<std::string> v) override { record("compact", v); }
  void slash_hotkeys() override { record("hotkeys"); }
  void slash_settings() override { record("settings"); }
  void slash_new_session() override { record("new"); }
  void slash_model_select(std::optional<std::string> v) override { record("model", v); }
  void slash_session_info() override { record("session"); }
  void request_quit() override {
    stopped = true;
    record("quit");
  }

 private:
  void record(std::string name) {
    // The throw comes before the entry is added, so a test can tell a failed operation from a
    // finished one by the list alone.
    if (name == fail_on) throw std::runtime_error(name + " failed");
    calls.push_back(std::move(name));
  }
  void record(const std::string& name, const std::optional<std::string>& arg) {
    // Goes through the one-argument form so that `fail_on` sees the argument as well. An absent
    // argument and an empty one both come out as "name()".
    record(name + "(" + arg.value_or("") + ")");
  }
};

TEST(LocalSlashDispatch, WordsAndArguments) {
  struct Case {
    std::string text;
    std::string call;  // empty: not a local command
  };
  // White space around the line is dropped, and so are extra blanks before an argument. Commands
  // without an argument must stand alone, so "/new now" is not local, while "/image" is not local
  // without its path. Only a blank separates word from argument here, words are case-sensitive,
  // and "/exit" ends in the same call as "/quit".
  const std::vector<Case> cases{
      {"  /new \n", "new"},
      {"/new now", ""},
      {"/help", "help"},
      {"/help me", ""},
      {"/exit", "quit"},
      {"/compact", "compact()"},
      {"/compact focus on tests", "compact(focus on tests)"},
      {"/compact   ", "compact()"},
      {"/model  gpt", "model(gpt)"},
      {"/model\tgpt", ""},
      {"/models", ""},
      {"/login", "login"},
      {"/logout", "logout"},
      {"/resume", "resume"},
      {"/reload", "reload"},
      {"/settings", "settings"},
      {"/settings x", ""},
      {"/session", "session"},
      {"/hotkeys", "hotkeys"},
      {"/tree", "tree"},
      {"/fork", "fork"},
      {"/copy", "copy"},
      {"/name", "name()"},
      {"/name My work ", "name(My work)"},
      {"/export", "export()"},
      {"/export out.jsonl", "export(out.jsonl)"},
      {"/import", "import()"},
      {"/import a.jsonl", "import(a.jsonl)"},
      {"/image", ""},
      {"/image ./a b.png", "image(./a b.png)"},
      {"/NEW", ""},
      {"/install x", ""},
      {"hello", ""},
  };
  for (const Case& c : cases) {
    // A new host for each case, so that the list can hold this case's call only.
    RecordingHost host;
    auto result = dispatch_local_slash_command(host, c.text);
    if (c.call.empty()) {
      EXPECT_EQ(result.kind, Kind::NotLocal) << c.text;
      EXPECT_TRUE(host.calls.empty()) << c.text;
    } else {
      EXPECT_EQ(result.kind, Kind::Handled) << c.text;
      EXPECT_EQ(host.calls, std::vector<std::string>{c.call}) << c.text;
    }
  }
  // The matcher is wider: any white space ends the word, and "/model" takes arguments.
  EXPECT_TRUE(core::slash_commands::matches_shared_local_slash_submission("/model\tgpt"));
}

TEST(LocalSlashDispatch, QuitStopsAndErrorsPassThrough) {
  RecordingHost host;
  EXPECT_EQ(dispatch_local_slash_command(host, "/quit").kind, Kind::Handled);
  EXPECT_TRUE(host.stopped);
  EXPECT_EQ(host.calls, std::vector<std::string>{"quit"});

  RecordingHost failing;
  failing.fail_on = "export(x)";
  auto result = dispatch_local_slash_command(failing, "/export x");
  ASSERT_EQ(result.kind, Kind::Failed);
  try {
    // The error travels as an exception pointer, so rethrowing it gives back the host's own
    // exception type and message.
    std::rethrow_exception(result.error);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "export(x) failed");
  }
}

TEST(LocalSlashTexts, HelpAndInstallGuide) {
  const auto help = shared_slash_command_help_lines();
  // Every shared command but "/import", which only answers that it is not supported.
  ASSERT_EQ(help.size(), 1 + 22 + 12u);
  EXPECT_EQ(help[0], "  Available commands:");
  auto command_line = [](std::string usage, std::string text) {
    // Four blanks, the usage padded to 42 columns and two more blanks put the description at
    // column 48: "/compact [instructions]" has 23 characters and gets 19 blanks of padding. A
    // usage longer than 42 would make the unsigned subtraction wrap.
    return "    " + usage + std::string(42 - usage.size(), ' ') + "  " + text;
  };
  for (const auto& expected :
       {command_line("/compact [instructions]", "Manually compact the session context"),
        command_line("/export [path]", "Write the session as JSON lines (\"session-export.jsonl\" by default)")}) {
    EXPECT_NE(std::find(help.begin(), help.end(), expected), help.end()) << expected;
  }
  for (const auto& line : help) {
    EXPECT_EQ(line.find("/import"), std::string::npos) << line;
    EXPECT_EQ(line.find("HTML"), std::string::npos) << line;
  }
  EXPECT_EQ(help[23], "");
  EXPECT_EQ(help[24], "  Install examples:");
  EXPECT_TRUE(help[27].starts_with("    /install git:https://") && help[27].ends_with(".git"));
  EXPECT_TRUE(help[28].starts_with("    /install https://") && help[28].ends_with("/package.tar.gz"));
  EXPECT_EQ(help.back(), "    !command       Run bash directly");

  const std::string text = install_help_text();
  // 21 line breaks and none at the end make 22 lines, the count `install_help_lines` must give
  // below.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 21);
  EXPECT_NE(text.back(), '\n');
  const auto lines = install_help_lines();
  ASSERT_EQ(lines.size(), 22u);
  // The descriptions of the source forms and the option start in one column; npm's one later.
  const auto column = lines[9].find("Install from git");
  EXPECT_EQ(lines[10].find("Install from a local"), column);
  EXPECT_EQ(lines[11].find("Install from a remote"), column);
  EXPECT_EQ(lines[14].find("Install into"), column);
  EXPECT_EQ(lines[8].find("Install from npm"), column + 1);
}

TEST(LocalSlashTexts, WrappedHelpLinesContinueUnderTheirDescription) {
  // The transcript wraps a note's rows this way; 4 + 42 + 2 columns precede a description.
  const std::string hang(48, ' ');
  std::size_t wrapped = 0;
  for (const auto& line : shared_slash_command_help_lines()) {
    // Skips the headings and the "!command" line; the "/install" examples begin the same way as
    // commands and are checked too.
    if (!line.starts_with("    /")) continue;
    // At 80 columns, 32 remain for the description after the 48 before it.
    const auto rows = ::tamsu::tui::projection::wrap_note_lines(line, 80);
    // Row 0 holds the usage itself, so only the rows after it need the hanging indent, and exactly
    // that many blanks.
    for (std::size_t i = 1; i < rows.size(); ++i) {
      EXPECT_TRUE(rows[i].starts_with(hang) && rows[i][hang.size()] != ' ') << rows[i];
    }
    wrapped += rows.size() > 1 ? 1 : 0;
  }
  EXPECT_GE(wrapped, 2u);  // "/install" and "/skill" at least
}

}  // namespace
}  // namespace tamsu::cli
