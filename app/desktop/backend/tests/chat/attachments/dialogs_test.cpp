/*
 * Runs the desktop commands for picking attachments, saving one elsewhere and preparing Live
 * Photos, and compares their JSON answers or error sentences. Commands are invoked by name with
 * JSON text through a harness. For the first two, scripted dialogs stand in for the system ones,
 * and a test sets their outcome before each call. The real dialogs are called directly in one
 * test, which expects them to fail for lack of a display.
 */
#include "tamsu/desktop/chat/attachments/dialogs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "attachment_env.hpp"
#include "fake_app.hpp"
#include "tamsu/desktop/chat/attachments/live_photos.hpp"

namespace tamsu::desktop::chat::attachments {
namespace {

namespace fs = std::filesystem;
using tamsu::desktop::Checked;
using tamsu::desktop::Sentence;
using tamsu::desktop::chat::test::AttachmentEnv;
using tamsu::desktop::testing::CommandHarness;
using tamsu::desktop::testing::err;
using tamsu::desktop::testing::ok;

// Adds the quotes and escapes of a JSON string, so a path can be pasted into arguments or into an
// expected answer.
std::string q(const std::string& s) { return nlohmann::json(s).dump(); }

// The dialogs as a test scripts them; each records that it was opened.
class FakeDialogs final : public AttachmentDialogs {
 public:
  Checked<std::vector<std::string>> choose_attachments() override {
    ++opened;
    return chosen;
  }
  Checked<std::optional<std::string>> choose_save_path(const std::string& default_name) override {
    // Besides the proposed names, the length of this list tells how often the save dialog was
    // opened.
    default_names.push_back(default_name);
    return save_to;
  }
  Checked<std::vector<std::string>> chosen = std::vector<std::string>{};
  Checked<std::optional<std::string>> save_to = std::optional<std::string>();
  int opened = 0;
  std::vector<std::string> default_names;
};

class DialogCommandsTest : public ::testing::Test {
 protected:
  AttachmentEnv env;
  FakeDialogs dialogs;
  // The commands use `dialogs` by reference, so the harness is declared after it and is destroyed
  // before it.
  CommandHarness harness{[this](tamsu::desktop::shell::CommandRegistry& r) { register_dialog_commands(r, dialogs); }};
};

TEST_F(DialogCommandsTest, TheChooserAnswersThePathsACancelOrWhyItCouldNotOpen) {
  // The blank entry is dropped from the answer, while the space inside "a b.txt" is kept.
  dialogs.chosen = std::vector<std::string>{"/tmp/a b.txt", "  ", "/tmp/c.png"};
  EXPECT_EQ(harness.invoke("desktop_chat_pick_attachment_paths"), ok(R"(["/tmp/a b.txt","/tmp/c.png"])"));
  dialogs.chosen = std::vector<std::string>{};
  EXPECT_EQ(harness.invoke("desktop_chat_pick_attachment_paths"), ok("[]"));
  dialogs.chosen = Sentence{"no display"};
  EXPECT_EQ(harness.invoke("desktop_chat_pick_attachment_paths"), err("Unable to open attachment picker: no display"));
  // Covers a main loop that is gone before the chooser can answer: the command must report an
  // error instead of waiting for ever.
  harness.app.main.drop_next = 1;
  EXPECT_EQ(harness.invoke("desktop_chat_pick_attachment_paths"),
            err("Attachment picker stopped unexpectedly: the main loop has ended"));
}

TEST_F(DialogCommandsTest, SaveAsProposesASafeNameAndCopiesToTheChosenPlace) {
  const fs::path source = env.dir.write("src/report.pdf", "%PDF-1");
  // Left without its closing brace, so that each call can append a name or just close the object.
  const std::string args = R"({"path":)" + q(source);
  // Neither "new" nor "folder" exists yet, so the save has to create the missing parents.
  const fs::path target = env.dir.path() / "new" / "folder" / "saved.pdf";
  dialogs.save_to = std::optional<std::string>(target.native());
  // Only the last path component is proposed: "../x/" goes, while the quotes and the backslash
  // stay, being ordinary characters in a file name here.
  EXPECT_EQ(harness.invoke("desktop_save_attachment_as", args + R"(,"name":"../x/Q3 \"final\" \\ report.pdf"})"),
            ok(q(target)));
  EXPECT_EQ(tamsu::testing::read_text(target), "%PDF-1");
  // The existing file there is replaced.
  tamsu::testing::write_text(source, "%PDF-2");
  // A blank name falls back to the source's own file name, report.pdf, as does a missing one
  // further down.
  EXPECT_EQ(harness.invoke("desktop_save_attachment_as", args + R"(,"name":"   "})"), ok(q(target)));
  EXPECT_EQ(tamsu::testing::read_text(target), "%PDF-2");
  // Saving the file onto itself leaves it whole.
  dialogs.save_to = std::optional<std::string>(source.native());
  EXPECT_EQ(harness.invoke("desktop_save_attachment_as", args + "}"), ok(q(source)));
  EXPECT_EQ(tamsu::testing::read_text(source), "%PDF-2");
  EXPECT_EQ(dialogs.default_names,
            (std::vector<std::string>{"Q3 \"final\" \\ report.pdf", "report.pdf", "report.pdf"}));

  // Backing out of the dialog is no error; the answer is null.
  dialogs.save_to = std::optional<std::string>();
  EXPECT_EQ(harness.invoke("desktop_save_attachment_as", args + "}"), ok("null"));
  dialogs.save_to = Sentence{"no display"};
  EXPECT_EQ(harness.invoke("desktop_save_attachment_as", args + "}"),
            err("Unable to open the save dialog: no display"));

  // The source is checked before the user is asked, so the number of proposed names must not grow.
  const fs::path folder = env.dir.mkdir("folder");
  const std::size_t asked = dialogs.default_names.size();
  EXPECT_EQ(harness.invoke("desktop_save_attachment_as", R"({"path":)" + q(folder) + "}"),
            err("Attachment is not a file: " + folder.native()));
  EXPECT_EQ(dialogs.default_names.size(), asked);  // no dialog opened
}

// Holds only where the run has no display. The dialogs give the bare reason, and the commands put
// their own prefix before it.
TEST(NativeDialogs, WithoutADisplayTheyCannotOpen) {
  auto chosen = native_attachment_dialogs().choose_attachments();
  ASSERT_NE(tamsu::desktop::failure_of(chosen), nullptr);
  EXPECT_EQ(*tamsu::desktop::failure_of(chosen), "no display");
  auto saved = native_attachment_dialogs().choose_save_path("x.txt");
  ASSERT_NE(tamsu::desktop::failure_of(saved), nullptr);
  EXPECT_EQ(*tamsu::desktop::failure_of(saved), "no display");
}

TEST(LivePhotos, TheRequestIsCheckedBeforeTheNativeModuleRuns) {
  AttachmentEnv env;
  CommandHarness harness(live_photos::register_live_photo_commands);
  // The still and the movie share the stem IMG_1 and so form a pair, while IMG_2 has no movie.
  const fs::path still = env.dir.write("in/IMG_1.JPG", "jpeg");
  const fs::path movie = env.dir.write("in/IMG_1.MOV", "mov");
  const fs::path lone = env.dir.write("in/IMG_2.HEIC", "heic");
  auto paths = [](const std::vector<fs::path>& list) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& p : list) array.push_back(p.native());
    return R"({"paths":)" + array.dump() + "}";
  };
  // Eight pairs are sixteen files, so seventeen paths are refused and sixteen pass. The limit
  // counts paths, so repeating one file is enough.
  std::vector<fs::path> seventeen(17, lone);
  EXPECT_EQ(harness.invoke("desktop_chat_prepare_live_photos", paths(seventeen)),
            err("Select at most eight Live Photo pairs at a time."));
  // The refusal comes before the storage folder is even created.
  EXPECT_FALSE(fs::exists(env.storage()));
  EXPECT_EQ(harness.invoke("desktop_chat_prepare_live_photos", paths(std::vector<fs::path>(16, lone))), ok("[]"));
  EXPECT_EQ(harness.invoke("desktop_chat_prepare_live_photos", paths({lone, env.dir / "in"})),
            err("Attachment is not a file: " + (env.dir / "in").native()));
  EXPECT_EQ(harness.invoke("desktop_chat_prepare_live_photos", paths({env.dir / "gone.jpg"})),
            err("Unable to read attachment file " + (env.dir / "gone.jpg").native() + ": No such file or directory"));
  // This system pairs no stills with movies, and writes nothing.
  EXPECT_EQ(harness.invoke("desktop_chat_prepare_live_photos", paths({still, movie, lone})),
            err("Live Photos are not available on this system."));
  EXPECT_TRUE(tamsu::testing::names_in(env.storage()).empty());

  // With no pairs to prepare the answer is an empty list even on this system, so only a real pair
  // leads to the error above.
  EXPECT_EQ(std::get<std::string>(live_photos::prepare_with_native_module({}, env.storage())), "[]");
}

}  // namespace
}  // namespace tamsu::desktop::chat::attachments
