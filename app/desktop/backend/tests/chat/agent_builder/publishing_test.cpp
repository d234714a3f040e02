/*
 * Covers the last steps of a draft's life: marking it published, installing a skill from it, and
 * collecting the files of a skill bundle. Publishing and installing both take a workspace
 * fingerprint as the version and need a passed test report for that same fingerprint. The fixture
 * therefore writes the files first and the report last, and a test that changes a file must call
 * mark_tested again to get past that check.
 */
#include "tamsu/desktop/chat/agent_builder/publishing.hpp"

#include <gtest/gtest.h>

#include "builder_fixture.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/runtime/skills/library.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace tamsu::desktop::chat::agent_builder {
namespace {

using test::error_of;
using test::read_text;
using test::write_text;
namespace skills = runtime::skills;

class Publishing : public test::BuilderTest {
 protected:
  Publishing() { fs::create_directories(project()); }
  // A draft whose files validate and whose last test passed for them.
  DesktopAgentBuilderMetadata ready_draft() {
    auto m = make_draft("skill:notes");
    test::write_valid_workspace(workspace_of(m));
    write_text(workspace_of(m) / "skills/notes/refs/.hidden", "h");
    mark_tested(m);
    return m;
  }
  // Writes the report straight to disk instead of running a test. The fingerprint is taken now, so
  // any later change to the workspace files makes this report stale.
  void mark_tested(const DesktopAgentBuilderMetadata& m) {
    const std::string fp = workspace_fingerprint(workspace_of(m)).digest;
    write_json(root() / m.draft_id / "test-report.json", [&](core::json::Writer& w) {
      write_json(w, DesktopAgentBuilderTestReport{true, fp, "ok", 1});
    });
  }
  std::string fingerprint(const DesktopAgentBuilderMetadata& m) {
    return workspace_fingerprint(workspace_of(m)).digest;
  }

  // The fingerprint is computed at the call, so the version passed in matches the files on disk
  // and a stale report is what can still refuse the install. The reload callback only counts its
  // calls.
  skills::SkillLibraryEntry install(const DesktopAgentBuilderMetadata& m, std::string name = "notes",
                                    std::string scope = "global") {
    asio::io_context io;
    SkillReload reload = [this]() -> asio::awaitable<void> {
      ++reloads_;
      co_return;
    };
    return tamsu::testing::run_sync_on(
        io, install_skill(reload, project(), m.draft_id, std::move(name), std::move(scope), fingerprint(m)));
  }
  fs::path project() const { return dir_.path() / "project"; }

  int reloads_ = 0;
};

TEST_F(Publishing, OnlyAPublishReadyDraftIsPublishedAndOnlyOnce) {
  auto m = make_draft("agent:x");
  test::write_valid_workspace(workspace_of(m));
  // A blank version gets its own message, ahead of the readiness check that refuses the untested
  // draft below.
  EXPECT_EQ(error_of([&] { mark_published(m.draft_id, " ", clock_); }), "Tamsu Factory draft version is required");
  EXPECT_EQ(error_of([&] { mark_published(m.draft_id, fingerprint(m), clock_); }),
            "Validate and successfully test the current draft before publishing");
  mark_tested(m);
  // The stored time must come from the clock at publishing: 2 seconds later means 2000 ms more
  // than in m, which is a copy made before.
  clock_.advance(std::chrono::seconds(2));
  const auto status = mark_published(m.draft_id, fingerprint(m), clock_);
  EXPECT_EQ(status.lifecycle, "published");
  EXPECT_FALSE(status.publish_ready);
  EXPECT_EQ(load_metadata(m.draft_id).metadata.updated_at_ms, m.updated_at_ms + 2000);
  // The files and the report are unchanged here, so it is the published status that refuses the
  // second attempt.
  EXPECT_EQ(error_of([&] { mark_published(m.draft_id, fingerprint(m), clock_); }),
            "Validate and successfully test the current draft before publishing");
}

TEST_F(Publishing, ABuiltSkillIsInstalledDisabledTheFirstTimeOnly) {
  const auto m = ready_draft();
  // The name is matched after trimming and lowercasing, and the entry carries the draft's own
  // spelling.
  auto entry = install(m, "  NOTES ");
  EXPECT_EQ(entry.name, "notes");
  EXPECT_EQ(entry.origin, "built");
  EXPECT_FALSE(entry.enabled);
  EXPECT_EQ(reloads_, 1);
  EXPECT_EQ(core::settings::Settings::load_global().disabled_skills, (std::vector<std::string>{"notes"}));
  const fs::path installed = fs::path(entry.source_path).parent_path();
  EXPECT_EQ(read_text(installed / "SKILL.md"), test::skill_md("notes"));
  EXPECT_EQ(read_text(installed / "refs/.hidden"), "h") << "hidden files are part of the bundle";

  // Enabling the skill by hand sets up the second install, which must not put it back on the
  // disabled list.
  skills::set_skill_enabled("notes", true);
  entry = install(m);
  EXPECT_TRUE(entry.enabled) << "a skill built before keeps its state";
  EXPECT_TRUE(core::settings::Settings::load_global().disabled_skills.empty());

  entry = install(m, "notes", " project ");
  EXPECT_EQ(entry.scope, "project");
}

TEST_F(Publishing, InstallationRefusesWhatItCannotInstall) {
  const auto m = ready_draft();
  EXPECT_EQ(error_of([&] { install(m, "other"); }), "The selected skill is not part of this Factory draft");
  // Unlike the skill name, the scope is case-sensitive, though surrounding spaces are accepted, as
  // in " project " above.
  EXPECT_EQ(error_of([&] { install(m, "notes", "Global"); }), "Skill install scope must be global or project");
  // A new file changes the fingerprint, so the report from ready_draft no longer counts until
  // mark_tested runs again.
  write_text(workspace_of(m) / "skills/notes/refs/extra.md", "x");
  EXPECT_EQ(error_of([&] { install(m); }), "Validate and successfully test the current skill before installing it");
  mark_tested(m);
  fs::create_symlink("extra.md", workspace_of(m) / "skills/notes/refs/link.md");
  EXPECT_EQ(error_of([&] { install(m); }),
            "Tamsu Factory drafts cannot contain symbolic links: skills/notes/refs/link.md")
      << "the version check meets the link before the bundle is collected";
  // None of the refusals may leave a trace: no reload was asked for and no skill is listed.
  EXPECT_EQ(reloads_, 0);
  EXPECT_TRUE(skills::list_skills(project()).empty());
}

TEST_F(Publishing, BundleCollectionLimits) {
  const fs::path folder = dir_.path() / "skill";
  // The collector adds to the list and the total it is given, so each call starts from fresh ones.
  auto collect = [&] {
    std::vector<skills::SkillBundleFile> files;
    std::uint64_t total = 0;
    collect_skill_bundle_files(folder, folder, files, total);
    return std::pair(files.size(), total);
  };
  // 63 files in a subfolder plus SKILL.md make 64 files of one byte each, which is exactly the
  // limit. One more file is refused.
  for (int i = 0; i < 63; ++i) write_text(folder / "f" / std::to_string(i), "x");
  write_text(folder / "SKILL.md", "s");
  EXPECT_EQ(collect(), std::pair(std::size_t{64}, std::uint64_t{64}));
  write_text(folder / "one-more", "x");
  EXPECT_EQ(error_of(collect), "A built skill may contain at most 64 files");
  fs::remove_all(folder);

  // Four files of 524288 bytes add up to 2097152. Each is also at the largest size allowed for one
  // file, so the single byte in "e" breaks only the total.
  write_text(folder / "a", std::string(524288, 'a'));
  write_text(folder / "b", std::string(524288, 'b'));
  write_text(folder / "c", std::string(524288, 'c'));
  write_text(folder / "d", std::string(524288, 'd'));
  EXPECT_EQ(collect().second, 2097152u) << "exactly 2 MiB passes";
  write_text(folder / "e", "e");
  EXPECT_EQ(error_of(collect), "A built skill may total at most 2 MB");
  fs::remove_all(folder);

  // One byte over the limit for a single file, while the count and the total stay well within
  // theirs.
  write_text(folder / "big", std::string(524289, 'a'));
  EXPECT_EQ(error_of(collect), "Skill file is too large: big");
  fs::remove_all(folder);
  write_text(folder / "sub/x", "x");
  // The link points to a regular file inside the bundle and is still refused. The message gives
  // its path relative to the bundle root.
  fs::create_symlink("x", folder / "sub/link");
  EXPECT_EQ(error_of(collect), "Skill bundles cannot contain symbolic links: sub/link");
}

}  // namespace
}  // namespace tamsu::desktop::chat::agent_builder
