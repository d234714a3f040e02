/*
 * Checks loading, merging, saving and moving of settings against real files in a temporary home
 * and project folder. The fixture redirects the environment variables that decide where files are
 * looked for, so no test touches the real home. Tests write JSON by hand, call the load and save
 * functions, then compare the resulting Settings, the text on standard error and the files left on
 * disk. A repeated theme is that a failed load still gives defaults, and that those defaults must
 * not find their way over what the user wrote.
 */
#include <gtest/gtest.h>

#include <optional>

#include "file_checks.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/settings/json.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/settings/update.hpp"

namespace {

using tamsu::core::IoError;
using tamsu::core::settings::Settings;
using namespace tamsu_test;
namespace env = tamsu::core::env;
namespace stdfs = std::filesystem;

// A home folder /u, no storage root, and a project /work/app with a .git marker.
class SettingsFiles : public ::testing::Test {
 protected:
  // The order of the members matters: the paths are built from tmp, and home_var from home.
  // Destruction runs backwards, so the environment is restored before the folder goes away.
  TempDir tmp;
  stdfs::path home = tmp.path() / "u";
  stdfs::path project = tmp.path() / "work" / "app";
  stdfs::path global_file = home / ".tamsu" / "settings.json";
  stdfs::path legacy_global_file = home / ".ovra-agent" / "settings.json";
  stdfs::path project_file = project / ".tamsu" / "settings.json";
  env::ScopedOverride home_var{"HOME", home.string()};
  env::ScopedOverride profile_var{"USERPROFILE", std::nullopt};
  env::ScopedOverride root_var{"TAMSU_STORAGE_ROOT", std::nullopt};
  env::ScopedOverride app_data_var{"APP_DATA_DIR", std::nullopt};

  void SetUp() override {
    stdfs::create_directories(home);
    stdfs::create_directories(project / ".git");
    // Resolving links needs a folder that exists, so it cannot happen in the member initialiser.
    // project_file was built from the unresolved path and has to be built again.
    project = stdfs::canonical(project);
    project_file = project / ".tamsu" / "settings.json";
  }

  // Runs `f` and returns what it printed on standard error.
  template <class F>
  std::string stderr_of(F&& f) {
    ::testing::internal::CaptureStderr();
    // The capture must be ended on the way out of an exception too. GoogleTest allows one stderr
    // capture at a time, so an open one would break the next call. The text captured so far is
    // dropped in that case.
    try {
      f();
    } catch (...) {
      ::testing::internal::GetCapturedStderr();
      throw;
    }
    return ::testing::internal::GetCapturedStderr();
  }
};

// A scope answers each file with its first reading until a save through its
// thread; an update reads the file under its lock whatever the scope kept,
// and outside a scope every call reads the file.
TEST_F(SettingsFiles, AReadScopeKeepsOneReadingOfEachFileUntilASave) {
  auto write = [](const stdfs::path& file, bool compat) {
    write_text(file, compat ? R"({"compatibilityMode": true})" : R"({"compatibilityMode": false})");
  };
  write(global_file, true);
  write(project_file, true);
  {
    tamsu::core::settings::SettingsReadScope scope;
    EXPECT_TRUE(Settings::load_global().compatibility_mode);
    EXPECT_TRUE(Settings::load_project(project).compatibility_mode);
    // Both files change behind the scope's back, so the expectations of true below can be met only
    // from kept readings.
    write(global_file, false);
    write(project_file, false);
    {
      // A nested scope neither reads afresh nor, when it ends, discards what the outer one keeps.
      tamsu::core::settings::SettingsReadScope inner;
      EXPECT_TRUE(Settings::load_merged(project).compatibility_mode);
    }
    EXPECT_TRUE(Settings::load_global().compatibility_mode);
    EXPECT_TRUE(Settings::load_project(project).compatibility_mode);

    // The update sees the file as it is, not the kept reading.
    Settings updated = tamsu::core::settings::update_global_settings([](Settings& s) {
      s.color_theme = "dark";
      return true;
    });
    // False is what the file holds now. Starting from the kept reading would have written the
    // outdated true back.
    EXPECT_FALSE(updated.compatibility_mode);
    // Its save drops what the scope kept.
    EXPECT_FALSE(Settings::load_global().compatibility_mode);
    EXPECT_EQ(Settings::load_global().color_theme, std::optional<std::string>("dark"));
    // Saving the global file drops the kept project reading as well, so the false written earlier
    // becomes visible.
    EXPECT_FALSE(Settings::load_project(project).compatibility_mode);
    // The load just above was kept in turn, so this new value stays unseen until the scope ends.
    write(project_file, true);
    EXPECT_FALSE(Settings::load_project(project).compatibility_mode);
  }
  EXPECT_TRUE(Settings::load_project(project).compatibility_mode);
  write(global_file, true);
  EXPECT_TRUE(Settings::load_global().compatibility_mode);
}

TEST_F(SettingsFiles, NoFilesGiveDefaultsSilently) {
  Settings merged;
  EXPECT_EQ(stderr_of([&] { merged = Settings::load_merged(project); }), "");
  EXPECT_EQ(merged, Settings{});
  // Loading must not create the files it looks for.
  EXPECT_FALSE(stdfs::exists(global_file));
  EXPECT_FALSE(stdfs::exists(project_file));
}

TEST_F(SettingsFiles, BrokenFileWarnsOnceGivesDefaultsAndIsNeverOverwritten) {
  write_text(global_file, "{");
  Settings loaded;
  std::string err = stderr_of([&] { loaded = Settings::load_merged(project); });
  EXPECT_EQ(loaded, Settings{});
  std::string prefix =
      "Warning: failed to load settings from " + global_file.string() + ": Failed to parse settings JSON: ";
  // rfind with position 0 tests for a prefix. The parser's own message follows it and is left
  // open.
  EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
  // The first newline is also the last character, so the merged load warned a single time.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // one line

  // The defaults that came back must not replace what the user wrote.
  Settings changed = loaded;
  changed.color_theme = "pink";
  std::optional<IoError> refused;
  // The exception is caught inside the lambda because stderr_of discards the captured text when
  // one passes through it, and both are checked below.
  err = stderr_of([&] {
    try {
      changed.save_global();
    } catch (const IoError& e) {
      refused = e;
    }
  });
  ASSERT_TRUE(refused.has_value()) << "save over a broken file succeeded";
  EXPECT_EQ(refused->kind(), IoError::Kind::InvalidData);
  EXPECT_NE(std::string(refused->what()).find(global_file.string()), std::string::npos) << refused->what();
  EXPECT_EQ(err.rfind("Warning: not saving settings to " + global_file.string(), 0), 0u) << err;
  EXPECT_EQ(read_text(global_file), "{");
  // Saving by explicit path is refused just like save_global.
  EXPECT_THROW(stderr_of([&] { changed.save_to_file(global_file); }), IoError);
  EXPECT_EQ(read_text(global_file), "{");

  // Once the file is mended, saving works again.
  write_text(global_file, "{}");
  // The same object that was refused now saves: the file's present state decides, not the earlier
  // failure.
  changed.save_global();
  EXPECT_EQ(Settings::load_global().color_theme, "pink");
}

TEST_F(SettingsFiles, UnreadableFilesWarnAndGiveDefaults) {
  // Not UTF-8.
  write_text(global_file, "{\"project_name\": \"\xff\"}");
  // The byte 0xFF cannot occur in UTF-8, while the JSON around it is well formed, so the encoding
  // alone is at fault.
  Settings loaded;
  std::string err = stderr_of([&] { loaded = Settings::load_global(); });
  EXPECT_EQ(loaded, Settings{});
  EXPECT_EQ(err,
            "Warning: failed to load settings from " + global_file.string() + ": stream did not contain valid UTF-8\n");
  // load_global turns the problem into a warning and defaults; this call passes it on as an
  // exception.
  EXPECT_THROW(Settings::load_from_file_result(global_file), IoError);

  // A folder in the file's place.
  stdfs::remove(global_file);
  // Makes settings.json itself a folder, with something inside it.
  stdfs::create_directories(global_file / "x");
  err = stderr_of([&] { loaded = Settings::load_global(); });
  EXPECT_EQ(loaded, Settings{});
  EXPECT_EQ(err.rfind("Warning: failed to load settings from " + global_file.string() + ": ", 0), 0u) << err;
  try {
    Settings::load_from_file_result(global_file);
    ADD_FAILURE();
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoError::Kind::IsADirectory);
  }
}

TEST_F(SettingsFiles, MissingFileIsDefaultsWithoutError) {
  // Not even the parent folder exists, and still this is no error, unlike the broken files above.
  EXPECT_EQ(Settings::load_from_file_result(tmp.path() / "nowhere" / "settings.json"), Settings{});
}

TEST_F(SettingsFiles, ProjectMergesOverGlobal) {
  // The two files mix snake_case and camelCase keys, and both spellings must be understood. The
  // entries with spaces, the empty one and the repeated ones test the cleaning of the list.
  write_text(global_file, R"({"retry": {"max_retries": 5}, "update_check": {"enabled": false},
      "agent_name": "Ada", "extensions": [" a ", "b", ""], "compatibility_mode": true})");
  write_text(project_file, R"({"retry": {"max_retries": 3}, "agentName": "Bob", "extensions": ["b", "c", "a"],
      "compatibilityMode": false, "enable_skill_commands": false})");
  Settings m = Settings::load_merged(project);
  // The project's 3 does not displace the global 5, whereas the 4 written further down does.
  EXPECT_EQ(m.retry.max_retries, 5u);
  EXPECT_FALSE(m.update_check.enabled);  // the project file does not give it
  EXPECT_EQ(m.agent_name, "Ada");
  // Global entries come first, trimmed and without the empty one: a, b. Of the project's b, c, a
  // just c is new.
  EXPECT_EQ(m.extensions, (std::vector<std::string>{"a", "b", "c"}));
  // The global true holds although the project file says false.
  EXPECT_TRUE(m.compatibility_mode);
  EXPECT_FALSE(m.enable_skill_commands);

  write_text(project_file, R"({"retry": {"max_retries": 4}})");
  EXPECT_EQ(Settings::load_merged(project).retry.max_retries, 4u);
}

TEST_F(SettingsFiles, SavingAProjectRecordKeepsTheGlobalSwitches) {
  // A project record loaded without the switches and saved again (as the
  // package commands do) must not pin them over the global choice.
  write_text(global_file, R"({"compaction": {"enabled": false}, "retry": {"enabled": false}})");
  write_text(project_file, R"({"default_model": "pm"})");
  // The loaded record has a value for every switch, though the file names none. Writing those
  // values out as the project's choice would override the global false.
  Settings p = Settings::load_project(project);
  p.packages.emplace_back(std::string("npm:tool"));
  p.save_project(project);
  Settings m = Settings::load_merged(project);
  EXPECT_EQ(m.default_model, "pm");
  EXPECT_EQ(m.packages.size(), 1u);
  EXPECT_FALSE(m.compaction.enabled);
  EXPECT_FALSE(m.retry.enabled);
  // Named in neither file, so it keeps its default.
  EXPECT_TRUE(m.update_check.enabled);
}

TEST_F(SettingsFiles, SaveCreatesFoldersWritesTheFileTextAndReadsBack) {
  // A fixed umask keeps the mode checks independent of the caller's. 022 would let group and
  // others read, so 0600 and 0700 must come from the save itself.
  tamsu::testing::ScopedUmask umask(022);
  stdfs::path file = tmp.path() / "deep" / "er" / "settings.json";
  Settings s;
  s.agent_name = "Ada";
  // An empty list that was set must still compare equal after the round trip.
  s.tools = std::vector<std::string>{};
  s.save_to_file(file);
  EXPECT_EQ(read_text(file), tamsu::core::settings::to_settings_file_text(s));
  EXPECT_EQ(mode_of(file), 0600u);
  // The folders made for it are the owner's only.
  EXPECT_EQ(mode_of(tmp.path() / "deep"), 0700u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(Settings::load_from_file(file), s);
  // Just the settings file: no temporary or lock file stays beside it.
  EXPECT_EQ(entries_in(file.parent_path()), 1);

  // An existing file keeps its mode; the defaults round-trip.
  ::chmod(file.c_str(), 0644);
  Settings{}.save_to_file(file);
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(Settings::load_from_file(file), Settings{});
  std::string text = read_text(file);
  // Some unset fields are left out of the text, while default_model is written as an explicit
  // null.
  EXPECT_EQ(text.find("execution_mode"), std::string::npos);
  EXPECT_EQ(text.find("agent_name"), std::string::npos);
  EXPECT_EQ(text.find("color_theme"), std::string::npos);
  EXPECT_NE(text.find("\"default_model\": null"), std::string::npos);
}

TEST_F(SettingsFiles, GlobalAndProjectSavesGoToPreferredFolders) {
  Settings g;
  g.default_model = "gm";
  g.save_global();
  EXPECT_TRUE(stdfs::exists(global_file));
  EXPECT_EQ(Settings::load_global().default_model, "gm");

  Settings p;
  p.default_model = "pm";
  // The subfolder is never created by the fixture. The save has to climb to the folder with the
  // .git marker and put the file there.
  p.save_project(project / "src");  // a folder below the project root
  EXPECT_TRUE(stdfs::exists(project_file));
  EXPECT_EQ(Settings::load_project(project).default_model, "pm");
  EXPECT_EQ(Settings::load_merged(project).default_model, "pm");
}

TEST_F(SettingsFiles, LegacyFilesAreMigratedBeforeTheyAreRead) {
  write_text(legacy_global_file, R"({"default_provider": "anthropic"})");
  write_text(project / ".ovra-agent" / "settings.json", R"({"default_model": "m"})");
  // One merged load moves both old files, the global and the project one, and already returns
  // their values.
  Settings m = Settings::load_merged(project);
  EXPECT_EQ(m.default_provider, "anthropic");
  EXPECT_EQ(m.default_model, "m");
  EXPECT_TRUE(stdfs::exists(global_file));
  // The file is moved, not copied, so the old place is empty afterwards.
  EXPECT_FALSE(stdfs::exists(legacy_global_file));
  EXPECT_TRUE(stdfs::exists(project_file));
}

TEST_F(SettingsFiles, StorageMigrationFollowsTheLoadedStorageRecord) {
  stdfs::path db = tmp.path() / "x" / "my.db";
  // The database path lies in a folder that does not exist yet, and it is known only once this
  // file has been read. The move of sessions.db therefore has to come after the settings are
  // loaded, or it would go elsewhere.
  write_text(global_file, R"({"storage": {"dbPath": ")" + db.string() + R"("}})");
  write_text(home / ".ovra-agent" / "sessions.db", "db");
  Settings g = Settings::load_global();
  EXPECT_EQ(g.storage.db_path, db.string());
  // The contents arrive under the new name my.db, and the old file is gone.
  EXPECT_EQ(read_text(db), "db");
  EXPECT_FALSE(stdfs::exists(home / ".ovra-agent" / "sessions.db"));
}

}  // namespace
