// The slash, file and select menus: what the input opens, the suggestions
// from a fake fd and from the directory listing, and accepted suggestions.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "key_script.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/tui/menus/menus.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::tui {
namespace {

namespace fs = std::filesystem;
namespace cmd = events::cmd;
using namespace tamsu::tui::testing;

std::vector<std::string> labels(const std::vector<events::SelectItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.label);
  return out;
}
// A value is what goes into the input, and it can differ from the label: under src/ the label is
// Main.rs and the value src/Main.rs.
std::vector<std::string> values(const std::vector<events::SelectItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.value);
  return out;
}

// A project with a .git folder, files, folders and hidden entries; fd is
// absent unless a test puts one on PATH.
struct Project {
  // Members are initialised in the order they are declared, and root, bin and path each build on
  // one above, so the order must stay.
  tamsu::testing::TempDir dir;
  fs::path root = dir.path() / "proj";
  fs::path bin = dir.path() / "bin";
  // Only the test's programs: the machine's own fd stays out of reach.
  core::env::ScopedOverride path{"PATH", bin.string()};
  Project() {
    // The folders come first because opening a file for writing does not create the folder it
    // belongs in.
    for (const char* d : {".git", "src", "docs", "my folder", "src/Sub"}) fs::create_directories(root / d);
    for (const char* f : {"README.md", "readme-old.txt", ".env", "src/Main.rs", "src/main_test.rs", "src/other.rs",
                          "my folder/a file.txt"}) {
      std::ofstream(root / f) << "x";
    }
    fs::create_directories(bin);
  }
  // Writes an executable script that records its arguments, one per line, in fd-args beside itself
  // and then runs the body. Calling it again with the same name replaces the script. PATH holds
  // only bin, so a body has to use shell builtins or absolute paths.
  void fake_fd(const char* name, const std::string& body) {
    std::ofstream(bin / name) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"${0%/*}/fd-args\"\n" << body;
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  // Gives an empty string if no fake has run yet.
  std::string fd_args() const {
    std::ifstream in(bin / "fd-args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(FileMenu, DirectoryListingWithoutFd) {
  Project p;
  using menus::list_file_suggestions;
  // The call starts in src but lists the project's top folder, the one holding .git. Folders come
  // before files, and hidden entries are left out.
  EXPECT_EQ(labels(list_file_suggestions("", p.root / "src")),
            (std::vector<std::string>{"docs/", "my folder/", "src/", "README.md", "readme-old.txt"}));
  EXPECT_EQ(labels(list_file_suggestions("rea", p.root)), (std::vector<std::string>{"README.md", "readme-old.txt"}));
  // A query that begins with a dot brings in the hidden entries.
  EXPECT_EQ(labels(list_file_suggestions(".", p.root)), (std::vector<std::string>{".git/", ".env"}));
  // The part up to the last slash picks the folder and the rest filters its names without regard
  // to case, so ma finds Main.rs.
  const auto in_src = list_file_suggestions("src/ma", p.root);
  EXPECT_EQ(labels(in_src), (std::vector<std::string>{"Main.rs", "main_test.rs"}));
  EXPECT_EQ(values(in_src), (std::vector<std::string>{"src/Main.rs", "src/main_test.rs"}));
  // A query starting with "/" names an absolute folder.
  EXPECT_EQ(values(list_file_suggestions((p.root / "src" / "Su").string(), p.root)),
            std::vector<std::string>{(p.root / "src" / "Sub").string() + "/"});
  // A folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(list_file_suggestions("nowhere/x", p.root).empty());
}

TEST(FileMenu, FdGetsTheQueryAfterDoubleDashAndAHungFdIsLeft) {
  // The output has a carriage return and an empty line in it; the first must be trimmed and the
  // second dropped.
  Project p;
  // Debian's name for the program.
  p.fake_fd("fdfind", "echo src/Main.rs\necho 'src/main_test.rs\r'\necho\n");
  // The query looks like an option, so it must come after the double dash, where it can only be
  // read as a search text.
  const auto items = menus::list_file_suggestions("--exec=touch", p.root / "src");
  EXPECT_EQ(labels(items), (std::vector<std::string>{"src/Main.rs", "src/main_test.rs"}));
  const std::string args = p.fd_args();
  // The search runs from the project's top folder although the call was made from src.
  EXPECT_TRUE(args.starts_with("--base-directory\n" + p.root.string() + "\n--max-results\n64\n")) << args;
  EXPECT_TRUE(args.ends_with("--exclude\n.venv\n--\n--exec=touch\n")) << args;

  // A failing program with no output falls back to the directory listing.
  p.fake_fd("fdfind", "exit 1\n");
  EXPECT_EQ(labels(menus::list_file_suggestions("read", p.root)),
            (std::vector<std::string>{"README.md", "readme-old.txt"}));
  // With exec the sleep takes the shell's place, so the hung program is one process and not a
  // shell waiting for a child.
  p.fake_fd("fd", "exec /bin/sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(labels(menus::list_file_suggestions("READ", p.root)),
            (std::vector<std::string>{"README.md", "readme-old.txt"}));
  // Waiting for the sleep to end would take 30 seconds; 8 leaves slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST(FileMenu, TypingAndAcceptingReferences) {
  Project p;
  auto s = make_state(80, 24, p.root.string());
  // An @ directly after a letter, as in a mail address, opens nothing.
  type(*s, "x@");
  EXPECT_FALSE(s->at_file_menu);
  for (const char* before : {" ", "\t", "\n"}) {
    s->apply_command(cmd::SetInput{std::string("x") + before});
    type(*s, "@");
    // Prints the character code, since a tab or newline would be invisible in the message.
    EXPECT_TRUE(s->at_file_menu) << int(before[0]);
  }
  // A folder keeps the menu open on its content.
  s->apply_command(cmd::SetInput{"look at "});
  type(*s, "@sr");
  ASSERT_TRUE(s->at_file_menu);
  press(*s, KeyCode::Tab);
  // The accepted folder replaces the typed "@sr" and gets no space after it, so typing can go on
  // into the folder.
  EXPECT_EQ(s->input, "look at @src/");
  EXPECT_EQ(s->cursor, s->input.size());
  ASSERT_TRUE(s->at_file_menu);
  EXPECT_EQ(s->at_file_menu->list.items.front().value, "src/Sub/");
  type(*s, "ot");
  press(*s, KeyCode::Enter);
  // A file ends the reference: a space follows it and the menu closes.
  EXPECT_EQ(s->input, "look at @src/other.rs ");
  EXPECT_FALSE(s->at_file_menu);
  // White space quotes the reference; a quoted folder stays open.
  s->apply_command(cmd::SetInput{""});
  type(*s, "@my");
  press(*s, KeyCode::Enter);
  // The quote stays open while the path can still grow; accepting the file closes it.
  EXPECT_EQ(s->input, "@\"my folder/");
  ASSERT_TRUE(s->at_file_menu);
  press(*s, KeyCode::Enter);
  EXPECT_EQ(s->input, "@\"my folder/a file.txt\" ");
  // Backslashes and quotes inside the name are each escaped with a backslash, so the closing quote
  // stays unambiguous.
  EXPECT_EQ(menus::format_at_file_value("a\\b \"c\""), "@\"a\\\\b \\\"c\\\"\"");
  // Esc closes the menu and keeps the text.
  type(*s, "@");
  press(*s, KeyCode::Esc);
  EXPECT_FALSE(s->at_file_menu);
  EXPECT_EQ(s->input, "@\"my folder/a file.txt\" @");
}

TEST(SlashMenu, SearchAndRows) {
  auto s = make_state();
  // The second item has no description, which must be accepted too.
  s->apply_command(cmd::SetSlashItems{{{"/deploy", "/deploy", "ship"}, {"/zap", "/zap", std::nullopt}}});
  type(*s, "/");
  ASSERT_TRUE(s->slash_menu);
  // The 23 built-in commands take places 0 to 22, with /exit last, and the two items set above
  // follow them.
  EXPECT_EQ(s->slash_menu->list.items.size(), 25u);
  EXPECT_EQ(s->slash_menu->list.items[22].value, "/exit");
  EXPECT_EQ(s->slash_menu->list.items[23].value, "/deploy");
  const auto rows = s->slash_menu->render(80);
  EXPECT_EQ(strip_ansi(rows.back()), " 25/25 commands");
  // The input is now "/COMP"; case is ignored, so /compact is highlighted.
  type(*s, "COMP");
  EXPECT_EQ(s->slash_menu->selected_value(), std::optional<std::string>("/compact"));
  type(*s, "zz");
  EXPECT_EQ(s->slash_menu->render(80), std::vector<std::string>{"  (no matching commands)"});
  // The menu is measured into the layout and drawn in the bottom region.
  s->apply_command(cmd::SetInput{"/"});
  // The menu last had no matches, for "/COMPzz", so it is brought up to date with the new input
  // before the layout is measured.
  s->update_slash_menu();
  const auto layout = s->current_layout();
  EXPECT_EQ(layout.bottom.height, s->slash_menu->render(80).size());
  // A space completes the highlighted command and closes the menu; with
  // nothing highlighted it is swallowed.
  type(*s, "x ");
  // No command is highlighted for "/x", so the typed space leaves no trace in the input.
  EXPECT_EQ(s->input, "/x");
  s->apply_command(cmd::SetInput{""});
  type(*s, "/comp ");
  EXPECT_EQ(s->input, "/compact ");
  EXPECT_FALSE(s->slash_menu);
}

TEST(SelectMenu, PreselectionSelectionAndCleanLabels) {
  std::vector<events::SelectItem> items;
  // Each label carries a clipboard escape sequence, which must not reach the terminal when the
  // menu is drawn.
  for (int i = 0; i < 30; ++i) items.push_back({"item \x1b]52;c;QQ==\x07" + std::to_string(i), std::to_string(i), {}});
  auto s = make_state();
  // The last argument names the item to preselect by its value, not by its place; here both are
  // 20.
  s->apply_command(cmd::OpenSelectMenu{"models", "Pick a model", items, std::string("20")});
  ASSERT_TRUE(s->select_menu);
  EXPECT_EQ(s->select_menu->list.selected, 20u);
  // With items 0 to 4 scrolled off, item 20 is the sixteenth from the top.
  EXPECT_EQ(s->select_menu->list.scroll, 5u);
  const auto rows = s->select_menu->render(30);
  // The title is cut to 29 columns plus the ellipsis, which fills the width of 30 exactly.
  EXPECT_EQ(strip_ansi(rows[0]), "Pick a model (Enter select, E…");
  for (const auto& row : rows) {
    // Searches the raw row, because stripping it first would hide the very sequence looked for.
    EXPECT_EQ(row.find("\x1b]52"), std::string::npos);
    EXPECT_EQ(visible_width(row), 30u);
  }
  press(*s, KeyCode::Down);
  press(*s, KeyCode::Enter);
  EXPECT_FALSE(s->select_menu);
  // Has to stop the test on failure, since front() on an empty queue is undefined.
  ASSERT_EQ(s->pending_submissions.size(), 1u);
  const auto& chosen = std::get<events::sub::MenuSelection>(s->pending_submissions.front());
  EXPECT_EQ(chosen.menu_id, "models");
  // Down moved the highlight from item 20 to 21, and Enter sends that item's value.
  EXPECT_EQ(chosen.value, "21");
  // Esc closes without sending.
  s->pending_submissions.clear();
  s->apply_command(cmd::OpenSelectMenu{"models", "Pick", items, std::nullopt});
  press(*s, KeyCode::Esc);
  EXPECT_FALSE(s->select_menu);
  EXPECT_TRUE(s->pending_submissions.empty());
  // The tree-entry menu colours its role markers.
  s->apply_command(cmd::OpenSelectMenu{"tree-entry", "Entry", {{"[U] you: hi", "e1", {}}}, std::nullopt});
  // The [U] marker is no longer part of the label's text.
  EXPECT_EQ(strip_ansi(s->select_menu->list.items[0].label), "you: hi");
}

}  // namespace
}  // namespace tamsu::tui
