/*
 * Runs the project commands by name with JSON text and checks both the reply and what is left on
 * disk and in the sessions store. Each test gets its own temporary folder tree, with HOME, the
 * storage root and the current folder pointed into it, so "~" and relative paths resolve there. A
 * test lays out folders or a settings file, invokes a command, then reads the settings or the
 * stored rows back. Some replies are compared as whole text, which also pins the order of their
 * members; others are parsed first.
 */
#include "tamsu/desktop/projects/projects.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_app.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::projects {
namespace {

namespace fs = std::filesystem;
using core::env::ScopedOverride;
using desktop::testing::CommandHarness;
using desktop::testing::err;
using tamsu::testing::read_text;
using tamsu::testing::write_text;

constexpr const char* kSpaceSentence =
    "Project folder paths cannot contain spaces. Choose or create a folder with a path like "
    "~/TamsuProjects/my-project.";

// HOME, the storage root and the current folder inside one temporary folder.
class ProjectCommands : public ::testing::Test {
 protected:
  // The members are ready before this body runs, so `previous_cwd` already holds the folder the
  // process started in. Both folders are made first because `fs::current_path` throws when its
  // target does not exist.
  ProjectCommands() {
    fs::create_directories(home);
    fs::create_directories(work);
    fs::current_path(work);
  }
  // A destructor's body runs before the members go, so the process has left the temporary folder
  // by the time `dir` is destroyed.
  ~ProjectCommands() override { fs::current_path(previous_cwd); }

  // A failed command is reported with its body and gives a null JSON value instead of a parse
  // exception. Looking up a member of that value gives null again, so the caller's comparisons
  // fail but the test runs on.
  nlohmann::json ok_json(std::string_view name, std::string_view args) {
    auto outcome = harness.invoke(name, args);
    EXPECT_TRUE(outcome.ok) << outcome.body;
    return outcome.ok ? nlohmann::json::parse(outcome.body) : nlohmann::json();
  }
  // Opens the database anew at each call, so the rows are those the command really stored.
  std::vector<session::ProjectRow> projects() {
    auto conn = runtime::desktop::open_sessions_db();
    return session::list_projects(conn);
  }

  // Declaration order matters here: the current folder is recorded before the constructor changes
  // it, `home` and `work` are built from `dir`, and the overrides stand before `harness`, so the
  // commands are registered and run with them in force. Destruction goes the other way round.
  fs::path previous_cwd = fs::current_path();
  tamsu::testing::TempDir dir{"projects"};
  fs::path home = dir / "home";
  fs::path work = dir / "work";
  ScopedOverride home_var{"HOME", home.string()};
  ScopedOverride storage{"TAMSU_STORAGE_ROOT", (dir / "storage").string()};
  CommandHarness harness{register_commands};
};

TEST_F(ProjectCommands, ANewProjectIsCreatedUnderTamsuProjectsAndRegistered) {
  auto outcome = harness.invoke("desktop_project_create_new", R"({"name":"  Data Set  "})");
  ASSERT_TRUE(outcome.ok) << outcome.body;
  // Only the outer blanks are cut from the name: "Data Set" stays the display name, while the
  // folder is called "data-set".
  const fs::path folder = home / "TamsuProjects" / "data-set";
  // Values nobody has set are answered as empty strings and an empty array, not as null.
  EXPECT_EQ(outcome.body, R"({"root":")" + folder.string() +
                              R"(","name":"Data Set","context":"","systemPrompt":"","sharedSources":[]})");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(core::settings::Settings::load_from_file(folder / ".tamsu" / "settings.json").project_name, "Data Set");
  auto rows = projects();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].project_id, "project:" + folder.string());
  EXPECT_EQ(rows[0].name, "Data Set");

  // Again: the folder is reused and the settings file left as it is.
  const std::string settings_text = read_text(folder / ".tamsu" / "settings.json");
  // A null `parentDir` counts as left out, so this lands in the same folder and the whole outcome
  // equals the first one.
  EXPECT_EQ(harness.invoke("desktop_project_create_new", R"({"name":"Data Set","parentDir":null})"), outcome);
  EXPECT_EQ(read_text(folder / ".tamsu" / "settings.json"), settings_text);

  // A blank name has its own message. With the member missing altogether only the failure is
  // checked, not its text.
  EXPECT_EQ(harness.invoke("desktop_project_create_new", R"({"name":"  "})"), err("Project name is required"));
  EXPECT_FALSE(harness.invoke("desktop_project_create_new", "{}").ok);
}

TEST_F(ProjectCommands, FolderNamesAreLowerCasedAndDashed) {
  // A run of other characters becomes one dash, and none stays at either end: in "Café 42" the é
  // and the blank together give "caf-42". "ÄÖ" leaves nothing, so the name falls back to
  // "project". U+0130 lower-cases to an i and a combining dot, and the dot turns into the dash of
  // "i-stanbul".
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"My Project!", "my-project"}, {"\u00c4\u00d6", "project"}, {"A  B", "a-b"},
      {"--x--y--", "x-y"},           {"Caf\u00e9 42", "caf-42"},  {"\u0130stanbul", "i-stanbul"},
  };
  for (const auto& [name, folder] : cases) EXPECT_EQ(project_folder_name(name), folder) << name;
}

TEST_F(ProjectCommands, AParentFolderIsCreatedUnlessItsPathHasWhiteSpace) {
  const fs::path spaced = dir / "with space";
  EXPECT_EQ(harness.invoke("desktop_project_create_new",
                           nlohmann::json{{"name", "x"}, {"parentDir", spaced.string()}}.dump()),
            err(kSpaceSentence));
  // The path is refused before anything is made on disk.
  EXPECT_FALSE(fs::exists(spaced));
  // A no-break space counts as white space too, not just the ASCII blank.
  const fs::path nbsp = dir / "a\u00a0b";
  EXPECT_EQ(harness.invoke("desktop_project_create_new", nlohmann::json{{"name", "x"}, {"parentDir", nbsp}}.dump()),
            err(kSpaceSentence));

  // Neither "code" nor "new" exists yet: the missing levels are created under the overridden HOME.
  auto made = ok_json("desktop_project_create_new", R"({"name":"Garden","parentDir":"~/code/new"})");
  EXPECT_EQ(made["root"], (home / "code" / "new" / "garden").string());
  EXPECT_TRUE(fs::is_directory(home / "code" / "new" / "garden"));
}

TEST_F(ProjectCommands, AnExistingFolderIsRegisteredWithoutCreatingAnything) {
  write_text(work / "file.txt", "x");
  fs::create_directories(work / "repo");
  // Relative paths start from the current folder, which the fixture set to `work`.
  EXPECT_EQ(harness.invoke("desktop_project_create_from_folder", R"({"folderPath":"file.txt"})"),
            err("Project path must be a folder"));
  EXPECT_EQ(harness.invoke("desktop_project_create_from_folder", R"({"folderPath":"missing"})"),
            err("Project folder does not exist"));
  EXPECT_FALSE(fs::exists(work / "missing"));
  EXPECT_EQ(harness.invoke("desktop_project_create_from_folder", R"({"folderPath":" "})"),
            err("Project folder is required"));

  // A blank name counts as none, so the folder's own name is shown.
  auto made = ok_json("desktop_project_create_from_folder", R"({"folderPath":"repo","name":" "})");
  EXPECT_EQ(made["root"], (work / "repo").string());
  EXPECT_EQ(made["name"], "repo");
  EXPECT_FALSE(fs::exists(work / "repo" / ".tamsu"));  // without a name only the store is touched
  ASSERT_EQ(projects().size(), 1u);
}

TEST_F(ProjectCommands, SavedSettingsAreTrimmedAndTheirSourcesNormalised) {
  fs::create_directories(work / "app");
  // With no `.tamsu` file present, the settings are read from `.ovra-agent`. Showing them does not
  // trim: the context comes back as " c ".
  write_text(work / "app" / ".ovra-agent" / "settings.json", R"({"projectName":"Legacy App","projectContext":" c "})");
  auto shown = ok_json("desktop_project_settings", R"({"projectRoot":"app"})");
  EXPECT_EQ(shown["name"], "Legacy App");
  EXPECT_EQ(shown["context"], " c ");

  // Three sources go in and two come out. The first has a blank path and is dropped, the second
  // has no label and gets "Source", the third is trimmed and its blank detail becomes null.
  auto saved = harness.invoke(
      "desktop_save_project_settings",
      R"({"projectRoot":"app","name":"   ","context":" ctx ","systemPrompt":"","sharedSources":[)"
      R"({"label":" ","path":"  ","detail":null},{"label":"","path":"/x"},{"label":" Docs ","path":" /d ","detail":" "}]})");
  ASSERT_TRUE(saved.ok) << saved.body;
  EXPECT_EQ(saved.body,
            R"({"root":")" + (work / "app").string() +
                R"(","name":"app","context":"ctx","systemPrompt":"","sharedSources":[)"
                R"({"label":"Source","path":"/x","detail":null},{"label":"Docs","path":"/d","detail":null}]})");
  auto preferred = core::settings::Settings::load_from_file(work / "app" / ".tamsu" / "settings.json");
  // Blank values are stored as absent, not as empty strings. That is why the reply above names the
  // folder, "app".
  EXPECT_EQ(preferred.project_name, std::nullopt);
  EXPECT_EQ(preferred.project_system_prompt, std::nullopt);
  // Saving writes only the `.tamsu` file; from then on that one is read, so the context below is
  // "ctx".
  EXPECT_EQ(read_text(work / "app" / ".ovra-agent" / "settings.json"),
            R"({"projectName":"Legacy App","projectContext":" c "})");
  EXPECT_EQ(ok_json("desktop_project_settings", R"({"projectRoot":"app"})")["context"], "ctx");
  EXPECT_FALSE(harness.invoke("desktop_save_project_settings", R"({"name":"n","context":"","systemPrompt":""})").ok);
}

TEST_F(ProjectCommands, ABrokenSettingsFileIsShownWithDefaultsAndNeverReplaced) {
  fs::create_directories(work / "broken");
  write_text(work / "broken" / ".tamsu" / "settings.json", "{\"projectName\": ");
  // Text that does not parse is no error for reading: the defaults are answered, here the folder's
  // name.
  EXPECT_EQ(ok_json("desktop_project_settings", R"({"projectRoot":"broken"})")["name"], "broken");
  auto saved =
      harness.invoke("desktop_save_project_settings",
                     R"({"projectRoot":"broken","name":"B","context":"","systemPrompt":"","sharedSources":[]})");
  EXPECT_FALSE(saved.ok);
  // Saving is stricter than showing, since a rewrite would lose whatever the broken file still
  // holds.
  EXPECT_TRUE(saved.body.starts_with("Refusing to overwrite ")) << saved.body;
  EXPECT_EQ(read_text(work / "broken" / ".tamsu" / "settings.json"), "{\"projectName\": ");
  EXPECT_TRUE(projects().empty());  // a failed save leaves the store untouched
}

TEST_F(ProjectCommands, TheRootIsTheGivenFolderOrTheProjectAroundTheCurrentOne) {
  // The `.git` folder marks `repo` as the project, so a lookup that starts in `repo/src` climbs
  // one level.
  fs::create_directories(work / "repo" / ".git");
  fs::create_directories(work / "repo" / "src");
  fs::current_path(work / "repo" / "src");
  EXPECT_EQ(ok_json("desktop_project_settings", "{}")["root"], (work / "repo").string());
  EXPECT_EQ(ok_json("desktop_project_settings", R"({"projectRoot":"  "})")["root"], (work / "repo").string());
  EXPECT_EQ(ok_json("desktop_project_settings", R"({"projectRoot":"~"})")["root"], home.string());
  EXPECT_EQ(ok_json("desktop_project_settings", R"({"projectRoot":"~/x"})")["root"], (home / "x").string());
  // A given path is taken from the current folder, not from the project around it, and it need not
  // exist to be shown.
  auto missing = ok_json("desktop_project_settings", R"({"projectRoot":"nowhere"})");
  EXPECT_EQ(missing["root"], (work / "repo" / "src" / "nowhere").string());
  EXPECT_EQ(missing["name"], "nowhere");
  // Only "~" alone or before a slash is expanded; another user's home stays as written.
  EXPECT_EQ(expand_home_path("~user/x"), fs::path("~user/x"));
  {
    // Without HOME there is nothing to expand to, so the path comes back unchanged.
    ScopedOverride no_home{"HOME", std::nullopt};
    EXPECT_EQ(expand_home_path("~"), fs::path("~"));
    EXPECT_EQ(expand_home_path("~/a"), fs::path("~/a"));
  }
}

TEST_F(ProjectCommands, ANameEqualToTheStoredOneWritesNothing) {
  fs::create_directories(work / "p");
  // The stored name has blanks around it and the given one has none. They are compared trimmed, so
  // the file keeps its exact bytes.
  const std::string text = "{\n  \"projectName\": \"  Kept  \"\n}";
  write_text(work / "p" / ".tamsu" / "settings.json", text);
  ok_json("desktop_project_create_from_folder", R"({"folderPath":"p","name":"Kept"})");
  EXPECT_EQ(read_text(work / "p" / ".tamsu" / "settings.json"), text);
  ok_json("desktop_project_create_from_folder", R"({"folderPath":"p","name":"Other"})");
  EXPECT_EQ(core::settings::Settings::load_from_file(work / "p" / ".tamsu" / "settings.json").project_name, "Other");
}

TEST_F(ProjectCommands, EveryProjectCommandHasItsBody) {
  shell::CommandRegistry registry;
  register_commands(registry);
  for (const auto& spec : shell::kCommandTable) {
    // Equality checks both directions: a project command without a body fails, and so does a body
    // registered for another area's command.
    EXPECT_EQ(registry.has(spec.name), spec.owner == shell::CommandOwner::Projects) << spec.name;
  }
}

}  // namespace
}  // namespace tamsu::desktop::projects
