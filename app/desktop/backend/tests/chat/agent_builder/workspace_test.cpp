/*
 * Checks how draft workspaces are seeded, written, copied, migrated and replaced, along with the
 * slug and path rules these steps rest on. An atomic update takes the fingerprint the caller last
 * saw, prepares the result in a stage directory beside the workspace, renames the workspace to a
 * backup and then renames the stage into its place. Tests therefore list the parent draft folder
 * to find leftovers, and compare fingerprints to show that a failed update changed nothing. A file
 * system with a hook on renames lets them interfere between the two moves.
 */
#include "tamsu/desktop/chat/agent_builder/workspace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "builder_fixture.hpp"
#include "tamsu/core/fs/file_system.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/desktop/chat/agent_builder/builder_skills.hpp"
#include "tamsu/desktop/chat/agent_builder/validation.hpp"
#include "tamsu/runtime/skills/library.hpp"

namespace tamsu::desktop::chat::agent_builder {
namespace {

using nlohmann::json;
using test::error_of;
using test::read_text;
using test::write_text;

// The parameters are ordered by how often tests set them, not as in the struct, where the
// description comes second. An empty path or content leaves write_draft to supply the default.
DesktopAgentBuilderSkillDraft skill(std::string name, std::string path = "", std::string content = "",
                                    std::string description = "") {
  return {std::move(name), std::move(description), std::move(path), std::move(content)};
}

// The name and the prompt have spaces around them so that tests can see them trimmed in the
// written files.
DesktopAgentBuilderDraft draft_with(std::vector<DesktopAgentBuilderSkillDraft> skills) {
  DesktopAgentBuilderDraft d;
  d.name = " Trip helper ";
  d.role = "Plans trips";
  d.system_prompt = "  You plan trips.  ";
  d.access = "only-me";
  d.skills = std::move(skills);
  return d;
}

std::set<std::string> names_in(const fs::path& dir) { return tamsu::testing::names_in(dir); }

class Workspace : public test::BuilderTest {
 protected:
  // The folder of one build. The workspace, its stages and backups, and the resources folder are
  // siblings in it.
  fs::path draft() const { return root() / "11111111-2222-4333-8444-555555555555"; }
  fs::path ws() const { return draft() / "workspace"; }
  // Computed from disk on each call. Taken before an update it is the version to pass in; taken
  // after a failed one it tells whether anything changed.
  std::string fingerprint() const { return workspace_fingerprint(ws()).digest; }
};

TEST(BuilderSlugs, OneRuleForTheLibraryAndTheBuilder) {
  // A run of other characters becomes a single hyphen, so the é and the space in "Café au lait"
  // give one. Hyphens at the ends are dropped, which leaves nothing of "---". In the last case the
  // slug would be 65 characters; cut to 64 it ends in a hyphen, and without that 63 remain.
  const std::pair<std::string, std::string> cases[] = {
      {" Trip Planner! ", "trip-planner"},
      {"Café au lait", "caf-au-lait"},
      {"---", ""},
      {"日本語", ""},
      {"  My Cool_Skill!! ", "my-cool-skill"},
      {std::string(70, 'a'), std::string(64, 'a')},
      // A cut that falls just after a hyphen loses it, so the slug stays its own slug.
      {std::string(63, 'a') + " b", std::string(63, 'a')},
  };
  for (const auto& [name, slug] : cases) {
    EXPECT_EQ(clean_slug(name), slug) << name;
    // The library has its own function. If the two disagreed, one skill could have different slugs
    // in the draft and in the library.
    EXPECT_EQ(runtime::skills::clean_slug(name), slug) << name;
    // A slug must map to itself, so that cleaning a stored name again does not change it.
    EXPECT_EQ(clean_slug(slug), slug) << name;
  }
}

TEST(BuilderEditablePaths, TheDraftFilesAndSkillBundlesOnly) {
  // Surrounding whitespace is trimmed, and inner "." parts and doubled slashes are accepted, but a
  // leading "./" is not. Under skills the folder must be in slug form and a file must follow it.
  // The last two cases mark the length limit: "skills/a/" has 9 characters, so 503 more make 512,
  // which passes, and 504 make 513.
  const std::pair<std::string, bool> cases[] = {
      {"agent.json", true},
      {" SYSTEM_PROMPT.md\n", true},
      {"skills/research/SKILL.md", true},
      {"skills/research/references/notes.md", true},
      {"skills//research/./SKILL.md", true},
      {"skills/Research/SKILL.md", false},
      {"skills/research", false},
      {"./agent.json", false},
      {"./skills/a/SKILL.md", false},
      {"resources/notes.md", false},
      {"../agent.json", false},
      {"/tmp/x", false},
      {"skills/../x/SKILL.md", false},
      {"", false},
      {"skills/a/" + std::string(503, 'x'), true},
      {"skills/a/" + std::string(504, 'x'), false},
  };
  for (const auto& [path, editable] : cases) EXPECT_EQ(is_editable_draft_path(path), editable) << path;
}

TEST(BuilderDefaultSkill, TheDescriptionIsEscapedAndFallsBackToASentence) {
  // The description goes into a double-quoted YAML value, so quotes and backslashes are escaped.
  // Carriage return and newline each become one space, hence the two spaces before "stop"; a raw
  // line break would split the frontmatter line.
  EXPECT_EQ(default_skill_content(" Notes ", "Say \"hi\" \\ then\r\nstop", "notes"),
            "---\nname: notes\ndescription: \"Say \\\"hi\\\" \\\\ then  stop\"\n---\n\n# Notes\n\n"
            "Follow the user's request using this focused capability. Ask for clarification when required, "
            "preserve user data, and report concrete results.\n");
  EXPECT_EQ(normalized_skill_description("  ", "trip-planner"),
            "Use trip-planner when its focused workflow is required.");
}

TEST_F(Workspace, CheckedPathsStayInsideTheWorkspace) {
  fs::create_directories(ws() / "skills");
  // Neither the file nor its folder exists yet, so a path to be created can be checked too.
  EXPECT_EQ(checked_draft_file_path(ws(), " skills/notes/references/a.md "), ws() / "skills/notes/references/a.md");
  for (const char* refused : {"skills/Notes/SKILL.md", "../agent.json", "/tmp/x"}) {
    EXPECT_EQ(error_of([&] { checked_draft_file_path(ws(), refused); }), "Tamsu Factory file path is not editable")
        << refused;
  }
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  // The path is spelled correctly, but its skill folder is a link to a directory outside, so only
  // resolving it shows the escape.
  fs::create_directory_symlink(outside, ws() / "skills/notes");
  EXPECT_EQ(error_of([&] { checked_draft_file_path(ws(), "skills/notes/SKILL.md"); }),
            "Tamsu Factory file path escapes the draft workspace");
  // The rfind from position 0 is a prefix test; the rest of the message is the system's error
  // text.
  EXPECT_EQ(error_of([&] {
              checked_draft_file_path(dir_.path() / "missing", "agent.json");
            }).rfind("Unable to resolve Tamsu Factory workspace: ", 0),
            0u);
}

TEST_F(Workspace, ASeedShapesOnlyANewWorkspace) {
  // Without a seed the name falls back to "New build", which also goes into the default prompt.
  materialize_seed(ws(), std::nullopt);
  EXPECT_EQ(read_text(ws() / "SYSTEM_PROMPT.md"),
            "You are New build, a focused Tamsu agent. Follow the user's request accurately and state uncertainty "
            "clearly.\n");
  auto agent = json::parse(read_text(ws() / "agent.json"));
  EXPECT_EQ(agent["name"], "New build");
  EXPECT_EQ(agent["access"], "only-me");
  // The three model keys are written as null rather than left out.
  EXPECT_EQ(agent["model"], (json{{"provider", nullptr}, {"model", nullptr}, {"thinking", nullptr}}));
  // Fixes the layout as well as the content: two spaces of indentation, skills as the last key and
  // a newline at the end.
  EXPECT_TRUE(read_text(ws() / "agent.json").ends_with("  \"skills\": []\n}\n"));

  // An existing agent.json stays; the seed's missing skill files are still written.
  const std::string before = read_text(ws() / "agent.json");
  DesktopAgentBuilderSeed seed;
  // No content is given, so the skill file gets the default text.
  seed.skills = {{"Notes", "", std::nullopt}};
  materialize_seed(ws(), seed);
  EXPECT_EQ(read_text(ws() / "agent.json"), before);
  EXPECT_EQ(read_text(ws() / "skills/notes/SKILL.md"), default_skill_content("Notes", "", "notes"));
}

TEST_F(Workspace, SeedValuesAreTrimmedAndBounded) {
  DesktopAgentBuilderSeed seed;
  seed.name = "  Planner ";
  seed.system_prompt = "\n Plan well. \n\n";
  seed.role = " Plans ";
  // A blank provider becomes null, while the model below is not blank and keeps its spaces as
  // given.
  seed.provider = "  ";
  seed.model = " gpt-x ";
  // Tool names are trimmed and blank ones dropped, but the repeated name stays.
  seed.tools = {" read ", "", "read"};
  for (int i = 0; i < 21; ++i) seed.boundaries.push_back(" b" + std::to_string(i) + " ");
  // Blank boundaries go before the cap of 20 is applied. Of these 22 entries b0 to b19 remain;
  // capping first would leave only 19.
  seed.boundaries.insert(seed.boundaries.begin(), "   ");
  for (int i = 0; i < 25; ++i) seed.skills.push_back({"Skill " + std::to_string(i), "", std::nullopt});
  seed.skills[1] = {"Skill 0", "", std::string("---\nname: skill-0\n---\n")};  // same slug: first file stays
  seed.skills[2] = {"!!!", "", std::nullopt};                                  // no slug: skipped, still counted
  materialize_seed(ws(), seed);

  auto agent = json::parse(read_text(ws() / "agent.json"));
  EXPECT_EQ(agent["name"], "Planner");
  EXPECT_EQ(agent["role"], "Plans");
  EXPECT_EQ(agent["model"]["provider"], nullptr);
  EXPECT_EQ(agent["model"]["model"], " gpt-x ");
  EXPECT_EQ(agent["tools"], (json{"read", "read"}));
  ASSERT_EQ(agent["boundaries"].size(), 20u);
  EXPECT_EQ(agent["boundaries"][0], "b0");
  // The first 24 of the 25 entries are taken, and the one without a slug then drops out, leaving
  // 23. That puts skill-23 at index 22 and leaves Skill 24 unwritten.
  ASSERT_EQ(agent["skills"].size(), 23u);
  EXPECT_EQ(agent["skills"][0]["name"], "skill-0");
  EXPECT_EQ(agent["skills"][1]["name"], "skill-0");
  EXPECT_EQ(agent["skills"][22]["name"], "skill-23");
  // For a seed the fallback sentence is stored in agent.json too, not only in the skill file.
  EXPECT_EQ(agent["skills"][0]["description"], "Use skill-0 when its focused workflow is required.");
  // The heading comes from the default text of the first entry, which shows that the second
  // entry's content did not replace the file.
  EXPECT_TRUE(read_text(ws() / "skills/skill-0/SKILL.md").find("# Skill 0\n") != std::string::npos);
  EXPECT_FALSE(fs::exists(ws() / "skills/skill-24"));
  EXPECT_EQ(read_text(ws() / "SYSTEM_PROMPT.md"), "Plan well.\n");
}

TEST_F(Workspace, ADraftRewritesItsFilesAndDropsStaleSkills) {
  // A folder with a SKILL.md and no entry in the draft is a stale skill and is removed whole. One
  // without a SKILL.md is left alone, and extra files of a skill that stays are kept.
  write_text(ws() / "skills/old/SKILL.md", "old");
  write_text(ws() / "skills/tmp/notes.md", "kept: no SKILL.md");
  write_text(ws() / "skills/kept/SKILL.md", "kept");
  write_text(ws() / "skills/kept/extra.md", "bundle");
  auto d = draft_with({skill("Trip Planner"), skill("kept", "skills/kept/./SKILL.md", "  # kept\n", " d ")});
  d.provider = "   ";
  d.thinking = " high ";
  for (int i = 0; i < 21; ++i) d.boundaries.push_back("b" + std::to_string(i));
  write_draft(ws(), d);

  // The default text is built from the slug, so the heading reads "# trip-planner" and not "# Trip
  // Planner" as it would from a seed.
  EXPECT_EQ(read_text(ws() / "skills/trip-planner/SKILL.md"),
            default_skill_content("trip-planner", "", "trip-planner"));
  EXPECT_TRUE(read_text(ws() / "skills/trip-planner/SKILL.md")
                  .find("description: \"Use trip-planner when its focused workflow is required.\"\n") !=
              std::string::npos);
  // The given content is trimmed and ends with exactly one newline.
  EXPECT_EQ(read_text(ws() / "skills/kept/SKILL.md"), "# kept\n");
  EXPECT_EQ(read_text(ws() / "skills/kept/extra.md"), "bundle");
  EXPECT_FALSE(fs::exists(ws() / "skills/old"));
  EXPECT_TRUE(fs::exists(ws() / "skills/tmp/notes.md"));
  EXPECT_EQ(read_text(ws() / "SYSTEM_PROMPT.md"), "You plan trips.\n");

  auto agent = json::parse(read_text(ws() / "agent.json"));
  EXPECT_EQ(agent["name"], "Trip helper");
  EXPECT_EQ(agent["model"]["provider"], nullptr);
  // As with seeds, a model value that is not blank keeps its spaces, and a blank one becomes null.
  EXPECT_EQ(agent["model"]["thinking"], " high ");
  EXPECT_EQ(agent["boundaries"].size(), 20u);
  // The name is stored as its slug. The missing description stays empty here, although the skill
  // file has the fallback sentence.
  EXPECT_EQ(agent["skills"][0],
            (json{{"name", "trip-planner"}, {"description", ""}, {"path", "skills/trip-planner/SKILL.md"}}));
  // An accepted path is stored as it was spelled, inner "." included.
  EXPECT_EQ(agent["skills"][1]["path"], "skills/kept/./SKILL.md");
  EXPECT_EQ(agent["skills"][1]["description"], "d");
}

TEST_F(Workspace, ADraftThatCannotBeWrittenNamesItsFirstFault) {
  std::vector<DesktopAgentBuilderSkillDraft> many;
  for (int i = 0; i < 25; ++i) many.push_back(skill("s" + std::to_string(i)));
  // The limit is 24 skills. "Notes" and "notes!" share a slug, and "#%" has none. The name errors
  // quote the name as given, while the path errors quote the slug.
  const std::pair<DesktopAgentBuilderDraft, std::string> cases[] = {
      {draft_with(many), "A Factory draft may contain at most 24 skills"},
      {draft_with({skill("Notes"), skill("notes!")}), "Skill 'notes!' has an invalid or duplicate name"},
      {draft_with({skill("#%")}), "Skill '#%' has an invalid or duplicate name"},
      {draft_with({skill("Notes", "skills/other/SKILL.md")}), "Skill 'notes' must use path skills/notes/SKILL.md"},
      {draft_with({skill("Notes", "./skills/notes/SKILL.md")}), "Skill 'notes' must use path skills/notes/SKILL.md"},
  };
  for (const auto& [d, message] : cases) {
    fs::create_directories(ws());
    EXPECT_EQ(error_of([&] { write_draft(ws(), d); }), message);
  }
  // The 25 skills fail before anything is touched.
  EXPECT_FALSE(fs::exists(ws() / "skills/s0"));
}

TEST_F(Workspace, AnAtomicUpdateChecksTheVersionTwiceAndLeavesNoStagingBehind) {
  materialize_seed(ws(), std::nullopt);
  // A version of only spaces counts as missing, which has its own message, different from that of
  // a version that does not match.
  EXPECT_EQ(error_of([&] {
              atomically_update_workspace(ws(), " ", WorkspaceFileUpdate{"agent.json", "{}"});
            }),
            "Tamsu Factory draft version is required");
  EXPECT_EQ(error_of([&] {
              atomically_update_workspace(ws(), std::string(64, '0'), WorkspaceFileUpdate{"agent.json", "{}"});
            }),
            "This Factory draft changed in another session. Refresh it before editing again.");

  // Matching after trimming; the content exactly as given, folders created.
  atomically_update_workspace(ws(), "  " + fingerprint() + "\n", WorkspaceFileUpdate{"skills/a/b/c.md", " x "});
  EXPECT_EQ(read_text(ws() / "skills/a/b/c.md"), " x ");

  // A result over the total size fails the update and leaves the workspace as it was.
  const std::string before = fingerprint();
  EXPECT_EQ(
      error_of([&] {
        // 2097153 is one byte more than 2 * 1024 * 1024.
        atomically_update_workspace(ws(), before, WorkspaceFileUpdate{"skills/a/big.md", std::string(2097153, 'x')});
      }),
      "Tamsu Factory draft files may total at most 2 MB");
  EXPECT_EQ(fingerprint(), before);
  // Stage and backup directories would show up as siblings of the workspace, so a single name
  // means both are gone.
  EXPECT_EQ(names_in(draft()), (std::set<std::string>{"workspace"}));

  // A draft update that fails inside the stage changes nothing either.
  EXPECT_EQ(error_of([&] {
              // The same function takes a whole draft in place of a single file; here the two
              // names share a slug, so write_draft refuses it.
              atomically_update_workspace(ws(), before, draft_with({skill("Notes"), skill("notes")}));
            }),
            "Skill 'notes' has an invalid or duplicate name");
  EXPECT_EQ(fingerprint(), before);
  EXPECT_EQ(names_in(draft()), (std::set<std::string>{"workspace"}));
}

// The system's renames, with a hook that runs before the nth one.
class HookedRenames final : public core::fs::FileSystem {
 public:
  // nth counts from 1. The hook may capture locals of the test by reference, so the object must
  // not outlive them.
  HookedRenames(int nth, std::function<void()> hook) : nth_(nth), hook_(std::move(hook)) {}
  // Results and errno pass through unchanged, so the update sees real system errors and not
  // invented ones.
  int openat(int d, const char* n, int f, mode_t m) override { return real().openat(d, n, f, m); }
  ssize_t write(int fd, const void* p, std::size_t s) override { return real().write(fd, p, s); }
  int fchmod(int fd, mode_t m) override { return real().fchmod(fd, m); }
  int fsync(int fd) override { return real().fsync(fd); }
  int renameat(int a, const char* f, int b, const char* t) override {
    // The count goes up before the comparison, and it only grows, so the hook runs at most once.
    // With nth 2 the first rename passes untouched. The hook runs before the real call, so errno
    // afterwards belongs to that rename.
    if (++count_ == nth_) hook_();
    return real().renameat(a, f, b, t);
  }
  int close(int fd) override { return real().close(fd); }
  int unlinkat(int d, const char* n, int f) override { return real().unlinkat(d, n, f); }

 private:
  static core::fs::FileSystem& real() { return core::fs::real_file_system(); }
  int nth_;
  std::function<void()> hook_;
  int count_ = 0;
};

TEST_F(Workspace, AFailedSwapKeepsThePreviousWorkspaceWhenANewOneAppeared) {
  test::write_valid_workspace(ws());
  const std::string before = fingerprint();
  // Between the two renames the builder session writes into the empty place.
  HookedRenames renames(2, [&] { write_text(ws() / "agent.json", "session wrote this"); });
  const std::string error = error_of([&] {
    atomically_update_workspace(ws(), before, WorkspaceFileUpdate{"SYSTEM_PROMPT.md", "new"}, &renames);
  });
  EXPECT_TRUE(error.starts_with("Unable to apply the Factory draft update: ")) << error;
  std::string kept;
  // The rest of the backup's name is not known to the test, so it is found by its prefix.
  for (const auto& name : names_in(draft())) {
    if (name.starts_with(".workspace-backup-")) kept = name;
  }
  ASSERT_FALSE(kept.empty()) << "the previous workspace must survive";
  // The message must name the backup's full path, as that is how a user can find the earlier
  // files.
  EXPECT_TRUE(error.ends_with("the previous workspace is kept at " + (draft() / kept).string())) << error;
  // The backup has to hold the old content unchanged, not just exist.
  EXPECT_EQ(workspace_fingerprint(draft() / kept).digest, before);
  EXPECT_EQ(read_text(ws() / "agent.json"), "session wrote this");
  // The stage is removed even though the backup stays.
  EXPECT_EQ(names_in(draft()), (std::set<std::string>{"workspace", kept}));
}

TEST_F(Workspace, AFailedSwapWithoutANewWorkspaceMovesTheOldOneBack) {
  test::write_valid_workspace(ws());
  const std::string before = fingerprint();
  // The stage disappears before it is moved in, so the second rename fails.
  HookedRenames renames(2, [&] {
    // names_in returns a set of its own, so deleting directories does not disturb the loop.
    for (const auto& name : names_in(draft())) {
      if (name.starts_with(".workspace-stage-")) fs::remove_all(draft() / name);
    }
  });
  const std::string error = error_of([&] {
    atomically_update_workspace(ws(), before, WorkspaceFileUpdate{"SYSTEM_PROMPT.md", "new"}, &renames);
  });
  // The whole message is compared: it does not mention a kept workspace, because nothing took the
  // old one's place and it could be moved back.
  EXPECT_EQ(error, "Unable to apply the Factory draft update: No such file or directory");
  EXPECT_EQ(fingerprint(), before);
  EXPECT_EQ(names_in(draft()), (std::set<std::string>{"workspace"}));
}

TEST_F(Workspace, TheTreeCopyRefusesLinksAndKeepsPermissions) {
  write_text(ws() / "skills/a/run.sh", "#!/bin/sh\n");
  fs::permissions(ws() / "skills/a/run.sh", fs::perms::owner_all);
  copy_workspace_tree(ws(), draft() / "copy");
  // The mask leaves the nine ordinary permission bits. Equality means that the owner's execute bit
  // survived and that group and others gained nothing.
  EXPECT_EQ(fs::status(draft() / "copy/skills/a/run.sh").permissions() & fs::perms::all, fs::perms::owner_all);
  // The link points to a file in the same tree, so links are refused wherever they lead. The
  // message has the full path, while validation reports it relative to the workspace.
  fs::create_symlink("run.sh", ws() / "skills/a/link");
  EXPECT_EQ(error_of([&] { copy_workspace_tree(ws(), draft() / "copy2"); }),
            "Tamsu Factory drafts cannot contain symbolic links: " + (ws() / "skills/a/link").string());
}

TEST_F(Workspace, LegacyFilesMoveInUnlessTheWorkspaceHasThem) {
  // The legacy layout keeps these files directly in the draft folder, one level above the
  // workspace.
  write_text(draft() / "agent.json", "legacy agent");
  write_text(draft() / "SYSTEM_PROMPT.md", "legacy prompt");
  write_text(draft() / "skills/a/SKILL.md", "legacy skill");
  write_text(ws() / "agent.json", "current agent");
  migrate_legacy_workspace(draft(), ws());
  // With a current agent.json in the workspace, the legacy one is neither moved nor deleted, so no
  // content is lost.
  EXPECT_EQ(read_text(draft() / "agent.json"), "legacy agent");
  EXPECT_EQ(read_text(ws() / "agent.json"), "current agent");
  EXPECT_EQ(read_text(ws() / "SYSTEM_PROMPT.md"), "legacy prompt");
  EXPECT_EQ(read_text(ws() / "skills/a/SKILL.md"), "legacy skill");
  EXPECT_FALSE(fs::exists(draft() / "SYSTEM_PROMPT.md"));
  // The skills folder moves as a whole and leaves no empty directory behind.
  EXPECT_FALSE(fs::exists(draft() / "skills"));
}

TEST_F(Workspace, TheBuilderSkillsAreWrittenOnceBesideTheWorkspace) {
  materialize_builder_skills(draft());
  // These lie outside the workspace, so they take no part in its fingerprint and are not reported
  // as unsupported files.
  const fs::path skills = draft() / "resources/skills";
  EXPECT_EQ(read_text(skills / "agent-creator/SKILL.md"), agent_creator_skill_text());
  EXPECT_EQ(read_text(skills / "skill-creator/SKILL.md"), skill_creator_skill_text());
  // The second call must find the file present and leave it alone; otherwise it would undo a
  // user's edit.
  write_text(skills / "skill-creator/SKILL.md", "edited by hand");
  materialize_builder_skills(draft());
  EXPECT_EQ(read_text(skills / "skill-creator/SKILL.md"), "edited by hand");
}

TEST(BuilderSkillTexts, SkillCreatorByteForByteAndAgentCreatorByItsParts) {
  const std::string_view skill = skill_creator_skill_text();
  // The exact size guards the passages between the checked pieces: text added or removed there
  // changes the count.
  EXPECT_EQ(skill.size(), 911u);
  EXPECT_TRUE(
      skill.starts_with("---\nname: skill-creator\ndescription: Design and maintain focused Tamsu skills with "
                        "complete SKILL.md instructions.\n---\n\n# Skill creator\n\nCreate a skill only when "
                        "reusable procedural guidance is necessary for the candidate agent.\n\n"));
  EXPECT_NE(skill.find("\n\n```yaml\n---\nname: skill-name\ndescription: A precise description of when this skill "
                       "should be used.\n---\n```\n\n"),
            std::string_view::npos);
  EXPECT_TRUE(skill.ends_with("unexplained placeholders, or permissions broader than the agent needs.\n"));

  const std::string_view agent = agent_creator_skill_text();
  EXPECT_EQ(agent.size(), 2377u);
  EXPECT_TRUE(
      agent.starts_with("---\nname: agent-creator\ndescription: Create and refine a Tamsu agent draft as real "
                        "workspace files.\n---\n\n# Agent creator\n\nUse this skill whenever the user asks "
                        "to create or change the agent in this workspace.\n"));
  const std::string_view in_order[] = {
      "The draft is defined by these files:",
      "`agent.json`",
      "`SYSTEM_PROMPT.md`",
      "`skills/<skill-name>/SKILL.md`",
      "## Required workflow",
      "1. Read the existing draft files before proposing a change.",
      "2. Ask a concise follow-up only when a missing choice materially changes the result.",
      "3. Use `write` or `edit` to make the requested change. A prose proposal is not a completed change.",
      "4. Keep names, descriptions, prompts, and file contents in English.",
      "5. Keep the tool list minimal. Never add shell, network, outreach, scheduling, or session-reading tools "
      "unless the product explicitly supports and the user explicitly requests them.",
      "6. After editing, summarize the files changed and ask the user to run the draft test before publishing.",
      "`web_search` and `web_fetch` when those tools are available",
      "Preserve the configured model route already present in `agent.json`. Do not replace it with a model from an "
      "example or guess another model ID. If no route is configured, leave the provider and model as `null` so "
      "Tamsu can use the active authenticated route.",
      "## `agent.json` shape",
      "```json\n{",
  };
  // Each search starts where the last match ended, so the parts must appear in this order and
  // without overlap, not merely somewhere in the text.
  std::size_t at = 0;
  for (auto part : in_order) {
    const std::size_t found = agent.find(part, at);
    ASSERT_NE(found, std::string_view::npos) << part;
    at = found + part.size();
  }
  // The example is the file format itself: it reads as agent.json.
  const std::size_t open = agent.find("```json\n") + 8;
  const auto example = json::parse(agent.substr(open, agent.find("```", open) - open));
  EXPECT_EQ(example["model"], (json{{"provider", nullptr}, {"model", nullptr}, {"thinking", nullptr}}));
  EXPECT_EQ(example["skills"][0]["path"], "skills/skill-name/SKILL.md");
  // The example is written out again and parsed by the project's own JSON reader, because
  // read_agent_file takes that reader's value. This ties the text shown to the model to the format
  // the code accepts.
  EXPECT_EQ(read_agent_file(core::json::parse(example.dump())).name, "Agent name");
  EXPECT_TRUE(
      agent.ends_with("\n\nDo not invent a successful validation or runtime test. Tamsu performs those checks "
                      "outside the conversation.\n"));
}

}  // namespace
}  // namespace tamsu::desktop::chat::agent_builder
