/*
 * Checks how a draft workspace on disk is fingerprinted, validated and read back. The fixture
 * tests build a directory under a temporary folder, then run the fingerprint, the validator or the
 * limited reads over it. The validator collects its findings as a list of errors, a status per
 * file and, where agent.json could be read, a draft; the fingerprint and the limited reads fail
 * with a message that error_of captures. Statuses start with agent.json and SYSTEM_PROMPT.md, go
 * on with the skill entries and end with the other files in path order, which is why tests address
 * them by index.
 */
#include "tamsu/desktop/chat/agent_builder/validation.hpp"
#include "tamsu/core/text/digest.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "builder_fixture.hpp"

namespace tamsu::desktop::chat::agent_builder {
namespace {

using test::error_of;
using test::write_text;

class Validation : public ::testing::Test {
 protected:
  // The fixture does not create this directory. Tests that need it present but empty create it
  // themselves; elsewhere the writing helpers bring it into being.
  fs::path ws() const { return dir_.path() / "workspace"; }
  WorkspaceValidation check() const { return validate_workspace(ws()); }
  // Each call validates the directory again from disk, so a test can change files between two
  // calls and see the new result.
  std::vector<std::string> errors() const { return check().validation.errors; }

  tamsu::testing::TempDir dir_{"validation"};
};

// The arguments are pasted into the JSON without escaping, so a quote or backslash in one of them
// would break the agent.json under test.
std::string skill_entry(std::string_view name, std::string_view path, std::string_view description = "Keeps notes") {
  return R"({"name": ")" + std::string(name) + R"(", "description": ")" + std::string(description) + R"(", "path": ")" +
         std::string(path) + R"("})";
}

TEST_F(Validation, TheFingerprintDigestsPathsAndContentsInComponentOrder) {
  fs::create_directories(ws());
  // A directory without files digests like the empty string: no root path and no file count is
  // mixed in.
  EXPECT_EQ(workspace_fingerprint(ws()).digest, tamsu::core::text::sha256_hex(""));
  write_text(ws() / "a.b", "dot");
  write_text(ws() / "a/b", "slash");
  write_text(ws() / ".hidden", "");
  const auto fp = workspace_fingerprint(ws());
  // By plain bytes a.b would sort before a/b, as '.' (0x2E) is less than '/' (0x2F). Comparing by
  // component sets "a" against "a.b", and the shorter "a" goes first.
  EXPECT_EQ(fp.files, (std::vector<std::string>{".hidden", "a/b", "a.b"}));
  using namespace std::string_literals;
  // Each file adds its path, a NUL, its contents and another NUL, so the empty .hidden shows two
  // NULs in a row. The s suffix is needed: read as a plain C string, the expected text would end
  // at the first NUL.
  EXPECT_EQ(fp.digest, tamsu::core::text::sha256_hex(".hidden\0\0a/b\0slash\0a.b\0dot\0"s));

  fs::last_write_time(ws() / "a/b", fs::file_time_type::clock::now() - std::chrono::hours(5));
  EXPECT_EQ(workspace_fingerprint(ws()).digest, fp.digest) << "times are not part of it";
  write_text(ws() / "a/b", "slash!");
  EXPECT_NE(workspace_fingerprint(ws()).digest, fp.digest);
}

TEST_F(Validation, TheFingerprintOfAKnownWorkspace) {
  // A file longer than one read is digested in pieces.
  write_text(ws() / "notes/long.md", std::string(70000, 'x'));
  write_text(ws() / "SKILL.md", "hi");
  // The digest is a literal, so a change in order, separators or chunked reading shows here even
  // if it would slip past a comparison of two computed digests.
  EXPECT_EQ(workspace_fingerprint(ws()).digest, "be7d285ded487408f30ac1945ff7e84052b56da08864a9e4ef6a286246ae88b7");
}

TEST_F(Validation, TheFingerprintsLimitsHoldBeforeAnyContentIsRead) {
  // The files are empty, so only the count can reach a limit.
  for (int i = 0; i < 128; ++i) write_text(ws() / ("f" + std::to_string(i)), "");
  EXPECT_EQ(workspace_fingerprint(ws()).files.size(), 128u);
  // File 129 lies in a subfolder, which shows that the count covers the whole tree and not just
  // the top directory.
  write_text(ws() / "sub/one-more", "");
  EXPECT_EQ(error_of([&] { workspace_fingerprint(ws()); }), "Tamsu Factory drafts may contain at most 128 files");
  fs::remove_all(ws());

  write_text(ws() / "a", std::string(2097152, 'x'));
  EXPECT_EQ(workspace_fingerprint(ws()).files.size(), 1u) << "exactly 2 MiB is allowed";
  // One more byte fails on the sizes alone, although the file cannot be read.
  write_text(ws() / "b", "y");
  fs::permissions(ws() / "b", fs::perms::none);
  EXPECT_EQ(error_of([&] { workspace_fingerprint(ws()); }), "Tamsu Factory draft files may total at most 2 MB");
  fs::permissions(ws() / "b", fs::perms::owner_all);
  fs::remove(ws() / "a");
  // Root ignores permission bits and would read the file, so this part runs for other users only.
  // With the large file gone the total is one byte, and the failure now comes from opening b.
  if (::geteuid() != 0) {
    fs::permissions(ws() / "b", fs::perms::none);
    EXPECT_EQ(error_of([&] { workspace_fingerprint(ws()); }), "Permission denied");
    fs::permissions(ws() / "b", fs::perms::owner_all);
  }
}

TEST_F(Validation, AnEmptyWorkspaceLacksBothFiles) {
  fs::create_directories(ws());
  const auto checked = check();
  EXPECT_FALSE(checked.draft);
  EXPECT_FALSE(checked.validation.valid);
  EXPECT_EQ(checked.validation.fingerprint, tamsu::core::text::sha256_hex(""));
  ASSERT_EQ(checked.validation.errors.size(), 2u);
  // The text after the colon depends on the system error, so only the prefix is compared.
  EXPECT_TRUE(checked.validation.errors[0].starts_with("Unable to resolve " + (ws() / "agent.json").string() + ": "));
  EXPECT_TRUE(
      checked.validation.errors[1].starts_with("Unable to resolve " + (ws() / "SYSTEM_PROMPT.md").string() + ": "));
  // The two required files get a status even when they are absent.
  EXPECT_EQ(checked.validation.files, (std::vector<DesktopAgentBuilderFileStatus>{
                                          {"agent.json", "agent", false}, {"SYSTEM_PROMPT.md", "prompt", false}}));
}

TEST_F(Validation, AValidWorkspaceReadsBackItsDraft) {
  test::write_valid_workspace(ws());
  write_text(ws() / "skills/notes/refs/a.md", "support");
  const auto checked = check();
  EXPECT_TRUE(checked.validation.valid) << ::testing::PrintToString(checked.validation.errors);
  EXPECT_EQ(checked.validation.fingerprint, workspace_fingerprint(ws()).digest);
  EXPECT_EQ(checked.validation.files,
            (std::vector<DesktopAgentBuilderFileStatus>{{"agent.json", "agent", true},
                                                        {"SYSTEM_PROMPT.md", "prompt", true},
                                                        {"skills/notes/SKILL.md", "skill", true},
                                                        {"skills/notes/refs/a.md", "skill-support", true}}));
  ASSERT_TRUE(checked.draft);
  EXPECT_EQ(checked.draft->system_prompt, "You plan trips.");
  ASSERT_EQ(checked.draft->skills.size(), 1u);
  // The draft carries the whole SKILL.md text, frontmatter included.
  EXPECT_EQ(checked.draft->skills[0],
            (DesktopAgentBuilderSkillDraft{"notes", "Keeps notes", "skills/notes/SKILL.md", test::skill_md("notes")}));
}

TEST_F(Validation, FilesOutsideAcceptedSkillFoldersAreUnsupported) {
  test::write_valid_workspace(ws());
  write_text(ws() / ".DS_Store", "x");
  write_text(ws() / "skills/notes/.DS_Store", "x");
  // This file is well formed, but agent.json has no entry for it, and only an entry makes a folder
  // under skills a skill folder.
  write_text(ws() / "skills/other/SKILL.md", test::skill_md("other"));
  EXPECT_EQ(errors(), (std::vector<std::string>{"Unsupported file in Tamsu Factory draft: .DS_Store",
                                                "Unsupported file in Tamsu Factory draft: skills/other/SKILL.md"}));
  const auto files = check().validation.files;
  // Indexes 0 to 2 are agent.json, the prompt and skills/notes/SKILL.md; the remaining files
  // follow in path order.
  EXPECT_EQ(files.at(3), (DesktopAgentBuilderFileStatus{".DS_Store", "unsupported", false}));
  EXPECT_EQ(files.at(4), (DesktopAgentBuilderFileStatus{"skills/notes/.DS_Store", "skill-support", true}));

  // Without a readable agent.json every other file is unsupported, SKILL.md included.
  write_text(ws() / "agent.json", "{\"name\": 5}");
  const auto broken = check();
  EXPECT_FALSE(broken.draft);
  EXPECT_EQ(broken.validation.errors.front(),
            "agent.json is invalid: invalid type: integer `5`, expected a string at line 1 column 10");
  // One error for agent.json and one for each of .DS_Store, skills/notes/.DS_Store,
  // skills/notes/SKILL.md and skills/other/SKILL.md. With no entries to name a skill folder, even
  // the former support file is unsupported.
  EXPECT_EQ(broken.validation.errors.size(), 5u);
  EXPECT_EQ(broken.validation.files.at(2), (DesktopAgentBuilderFileStatus{".DS_Store", "unsupported", false}));
  EXPECT_EQ(broken.validation.files.at(4),
            (DesktopAgentBuilderFileStatus{"skills/notes/SKILL.md", "unsupported", false}));
}

TEST_F(Validation, SupportFilesHaveBundleLimits) {
  test::write_valid_workspace(ws());
  // 524288 is 512 * 1024, the largest size accepted for one support file.
  write_text(ws() / "skills/notes/at-limit", std::string(524288, 'a'));
  write_text(ws() / "skills/notes/over-limit", std::string(524289, 'a'));
  // Numbering from 100 keeps three digits in each name, so text order equals number order.
  for (int i = 0; i < 62; ++i) write_text(ws() / "skills/notes/refs" / ("r" + std::to_string(100 + i)), "");
  const auto checked = check();
  // 64 support files in sorted order: at-limit, over-limit, refs/r100 ... refs/r161.
  std::size_t valid = 0;
  std::vector<std::string> invalid;
  for (const auto& f : checked.validation.files) {
    if (f.kind != "skill-support") continue;
    if (f.valid) {
      ++valid;
    } else {
      invalid.push_back(f.path);
    }
  }
  EXPECT_EQ(invalid, (std::vector<std::string>{"skills/notes/over-limit"}));
  EXPECT_EQ(valid, 63u);
  // r162 sorts last as support file 65. The refused over-limit still uses up one of the 64 places;
  // if it did not, r162 would be number 64 and pass.
  write_text(ws() / "skills/notes/refs/r162", "");
  EXPECT_EQ(check().validation.errors.back(),
            "Skill support file is invalid or exceeds bundle limits: skills/notes/refs/r162");
}

TEST_F(Validation, SkillEntriesUseTheirOwnPathAndFrontmatter) {
  // An inner "." or a doubled slash disappears when paths are compared by component. A leading
  // "./", a leading "/" and ".." do not, even where the path would lead to the same file.
  const std::pair<std::string, bool> paths[] = {
      {"skills/a/./SKILL.md", true}, {"skills//a/SKILL.md", true},      {"./skills/a/SKILL.md", false},
      {"/skills/a/SKILL.md", false}, {"skills/b/../a/SKILL.md", false}, {"", false},
  };
  for (const auto& [path, passes] : paths) {
    fs::remove_all(ws());
    write_text(ws() / "agent.json", test::agent_json("[" + skill_entry("a", path) + "]"));
    write_text(ws() / "SYSTEM_PROMPT.md", "p");
    // The file is always at the right place with the right frontmatter, so only the spelling in
    // the entry decides the outcome.
    write_text(ws() / "skills/a/SKILL.md", test::skill_md("a"));
    const auto e = errors();
    if (passes) {
      EXPECT_TRUE(e.empty()) << path << ": " << ::testing::PrintToString(e);
    } else {
      EXPECT_EQ(e.front(), "Skill 'a' must use path skills/a/SKILL.md") << path;
    }
  }

  fs::remove_all(ws());
  // "My Skill" and "my-skill" share the slug my-skill. The first entry takes it and matches the
  // frontmatter name by slug; the second is the duplicate.
  write_text(ws() / "agent.json", test::agent_json("[" + skill_entry("My Skill", "skills/my-skill/SKILL.md") + ", " +
                                                   skill_entry("my-skill", "skills/my-skill/SKILL.md") + ", " +
                                                   skill_entry("wrong", "skills/wrong/SKILL.md", " ") + "]"));
  write_text(ws() / "SYSTEM_PROMPT.md", "p");
  write_text(ws() / "skills/my-skill/SKILL.md", test::skill_md("my-skill"));
  // The frontmatter has another name and no description, and the entry's description is blank, so
  // this one file yields two errors.
  write_text(ws() / "skills/wrong/SKILL.md", "---\nname: other\n---\n");
  const auto checked = check();
  EXPECT_EQ(checked.validation.errors,
            (std::vector<std::string>{"Skill 'my-skill' has an invalid or duplicate name",
                                      "skills/wrong/SKILL.md must have YAML frontmatter name: wrong",
                                      "skills/wrong/SKILL.md and its agent.json entry must include a description"}));
  EXPECT_EQ(checked.validation.files.size(), 4u) << "the duplicate gets no status of its own";
  // Faults in skill entries also mark agent.json itself as invalid.
  EXPECT_FALSE(checked.validation.files[0].valid);
  EXPECT_EQ(checked.validation.files[3], (DesktopAgentBuilderFileStatus{"skills/wrong/SKILL.md", "skill", false}));
  ASSERT_TRUE(checked.draft);
  EXPECT_EQ(checked.draft->skills.size(), 2u) << "a skill with failed checks is still read back";
}

TEST_F(Validation, ATooLargeSkillFileHasNoDraftButItsFolderStillJudgesSupportFiles) {
  test::write_valid_workspace(ws());
  // 98305 is 96 * 1024 + 1, one byte over the limit.
  write_text(ws() / "skills/notes/SKILL.md", std::string(98305, 'x'));
  write_text(ws() / "skills/notes/refs.md", "r");
  const auto checked = check();
  // The message holds the resolved path, so the expected one is made canonical too; they would
  // differ where the temporary folder is itself reached through a link.
  EXPECT_EQ(
      checked.validation.errors,
      (std::vector<std::string>{fs::canonical(ws() / "skills/notes/SKILL.md").string() + " is larger than 96 KB"}));
  EXPECT_EQ(checked.validation.files[2], (DesktopAgentBuilderFileStatus{"skills/notes/SKILL.md", "skill", false}));
  EXPECT_EQ(checked.validation.files[3],
            (DesktopAgentBuilderFileStatus{"skills/notes/refs.md", "skill-support", true}));
  ASSERT_TRUE(checked.draft);
  // Unlike a skill that merely fails its checks, one whose text could not be read is left out of
  // the draft.
  EXPECT_TRUE(checked.draft->skills.empty());
}

TEST_F(Validation, ASymbolicLinkEmptiesTheFingerprintAndTheFileList) {
  test::write_valid_workspace(ws());
  write_text(ws() / "stray.md", "x");
  // The link leads to a file in its own folder. It is refused for being a link, not for where it
  // points.
  fs::create_symlink("SKILL.md", ws() / "skills/notes/link");
  const auto checked = check();
  EXPECT_EQ(checked.validation.fingerprint, "");
  EXPECT_EQ(checked.validation.errors,
            (std::vector<std::string>{"Tamsu Factory drafts cannot contain symbolic links: skills/notes/link"}));
  // What remains is agent.json, the prompt and the skill's SKILL.md. Even stray.md goes
  // unreported, because the other files are not judged once the tree is refused.
  EXPECT_EQ(checked.validation.files.size(), 3u) << "no support or unsupported statuses";
}

TEST_F(Validation, FieldChecksOfAgentJson) {
  // fields is the text between the braces of agent.json, and errors is the exact list expected, in
  // order.
  struct Case {
    std::string fields;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {R"("name": ")" + std::string(120, 'n') + R"(", "role": "r", "access": "only-me")", {}},
      {R"("name": "éé)" + std::string(119, 'n') + R"(", "role": "r", "access": "only-me")",
       {"agent.json name may contain at most 120 characters"}},
      {R"("name": "\tTrip", "role": "r", "access": "only-me")", {"agent.json name cannot contain control characters"}},
      {R"("name": "A\u0085B", "role": "r", "access": "only-me")",
       {"agent.json name cannot contain control characters"}},
      {R"("name": " ", "role": " ", "access": " participant-conversations ")",
       {"agent.json must include a name", "agent.json must include a role"}},
      {R"("name": "n", "role": "r")", {"agent.json access must be 'only-me' or 'participant-conversations'"}},
      {R"("name": "n", "role": "r", "access": "only-me", "tools": ["Read", " read ", "", ")" + std::string(97, 't') +
           R"("], "plugins": ["p", "P"])",
       {"agent.json contains duplicate tool 'read'", "agent.json contains an invalid tool name",
        "agent.json contains an invalid tool name", "agent.json contains duplicate plugin 'P'"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(ws());
    write_text(ws() / "agent.json", "{" + c.fields + "}");
    write_text(ws() / "SYSTEM_PROMPT.md", "p");
    const auto checked = check();
    EXPECT_EQ(checked.validation.errors, c.errors) << c.fields;
    EXPECT_EQ(checked.validation.files[0].valid, c.errors.empty()) << c.fields;
    EXPECT_TRUE(checked.draft) << "field errors still read the draft back";
  }

  write_text(ws() / "agent.json", R"({"name": "n", "name": "m"})");
  // Column 20 is the closing quote of the second "name" key.
  EXPECT_EQ(errors().front(), "agent.json is invalid: duplicate field `name` at line 1 column 20");
  write_text(ws() / "agent.json", R"({"role": "r"} )");
  // Column 13 is the closing brace; the space after it is not counted.
  EXPECT_EQ(errors().front(), "agent.json is invalid: missing field `name` at line 1 column 13");
  write_text(ws() / "SYSTEM_PROMPT.md", " \n\t");
  // agent.json is still broken from the step above, so the prompt's error is the last one rather
  // than the only one.
  EXPECT_EQ(errors().back(), "SYSTEM_PROMPT.md cannot be empty");
}

TEST(BuilderFrontmatter, TheLineRule) {
  struct Case {
    std::string_view text;
    std::optional<std::string> name;
  };
  // The opening line must come first but may have trailing spaces or a carriage return, and the
  // closing one may be missing. A key may be indented, yet needs its colon directly after it, so
  // "name :" and "named:" do not match. The first match wins, and nothing after the closing line
  // is read. Quotes are stripped from both ends even when they do not pair up. A key without a
  // value gives an empty string, which is not the same as no key.
  const Case cases[] = {
      {"--- \nname: x\n---\n", "x"},
      {"\n---\nname: x\n---\n", std::nullopt},
      {"---\nname: x\n", "x"},
      {"---\n   name: x\n---\n", "x"},
      {"---\nname: 'report-writer'\n---\n", "report-writer"},
      {"---\nname: \"'mixed\"'\n---\n", "mixed"},
      {"---\nname : x\n---\n", std::nullopt},
      {"---\r\nname: crlf\r\n---\r\n", "crlf"},
      {"---\n---\nname: x\n", std::nullopt},
      {"---\nnamed: x\nname: y\nname: z\n", "y"},
      {"---\nname:\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(frontmatter_field(c.text, "name"), c.name) << c.text;
}

TEST_F(Validation, ContainedReadsStayInside) {
  test::write_valid_workspace(ws());
  const fs::path outside = dir_.path() / "outside.md";
  write_text(outside, "secret");
  fs::create_symlink(outside, ws() / "leak.md");
  // The name looks harmless; only resolving the link shows that it leads out of the workspace.
  EXPECT_EQ(error_of([&] { read_limited_inside(ws(), "leak.md", 100); }),
            (ws() / "leak.md").string() + " escapes the Tamsu Factory workspace");
  // These are refused for their spelling, with a different message from that of a link leading
  // out.
  for (const char* bad : {"", "../x", "/etc/passwd"}) {
    EXPECT_EQ(error_of([&] { read_limited_inside(ws(), bad, 100); }), "Tamsu Factory file path is invalid") << bad;
  }
  // A leading "./" is accepted here, although a skill entry may not use one.
  EXPECT_EQ(read_limited_inside(ws(), "./skills/notes/./SKILL.md", 100), test::skill_md("notes"));
  write_text(ws() / "bin", "\xff\xfe");
  EXPECT_EQ(error_of([&] { read_limited(ws() / "bin", 100); }),
            "Unable to read " + (ws() / "bin").string() + ": stream did not contain valid UTF-8");
  // The limit is in bytes but the message shows whole kilobytes, and 10 / 1024 gives 0.
  EXPECT_EQ(error_of([&] { read_limited(ws() / "SYSTEM_PROMPT.md", 10); }),
            (ws() / "SYSTEM_PROMPT.md").string() + " is larger than 0 KB");
}

}  // namespace
}  // namespace tamsu::desktop::chat::agent_builder
