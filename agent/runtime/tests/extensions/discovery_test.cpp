/*
 * Tests the search that gathers skills, extension files and prompt templates from global, project,
 * shared, settings, command-line and package locations. Each test lays out a sandbox on disk, runs
 * one discovery and compares the names, source labels and relative paths found. Expected lists are
 * mostly ordered, because the order of places decides which source a file is credited to when it
 * can be reached twice. Trust in the project and package filters then narrow the result, and the
 * small path, pattern and label helpers have direct tests of their own.
 */
#include "tamsu/runtime/extensions/discovery.hpp"

#include <gtest/gtest.h>

#include "support.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/runtime/extensions/bootstrap.hpp"
#include "tamsu/runtime/extensions/error.hpp"
#include "tamsu/runtime/extensions/packages.hpp"
#include "tamsu/runtime/project_trust.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamsu::runtime::extensions;
using ext_test::write_text;
using tamsu::core::settings::PackageEntry;
using tamsu::core::settings::PackageFilter;
using tamsu::core::settings::Settings;

std::string skill_md(const std::string& name, const std::string& description = "d") {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n# Title\nbody\n";
}

// "name source file" per skill, file relative to `root`.
std::vector<std::string> skills_of(const DiscoveredResources& found, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& s : found.skills) {
    // The path is made relative by text alone, without touching the disk, so a file reached
    // through a symlink would show the route by which it was found.
    out.push_back(s.info.name + " " + s.info.source + " " +
                  fs::path(s.info.file_path).lexically_relative(root).string());
  }
  return out;
}

// Keeps the order in which discovery returned the files, so callers check precedence as well as
// presence.
std::vector<std::string> files_of(const std::vector<fs::path>& files, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.lexically_relative(root).string());
  return out;
}

// Shortens the calls below: the project is the working folder, and whatever a test leaves out is
// empty.
DiscoveredResources discover(const ext_test::Sandbox& sb, const Settings& settings = {},
                             const ExtensionBootstrap& bootstrap = {},
                             const std::vector<ResolvedPackage>& packages = {}) {
  return discover_runtime_resources(sb.project(), settings, bootstrap, packages);
}

TEST(Discovery, SkillsFromEverySearchPlaceInOrderFirstSourceWins) {
  ext_test::Sandbox sb;
  const fs::path r = sb.root();
  write_text(r / "named/cli-skill/SKILL.md", skill_md("cli-skill"));
  write_text(sb.global() / "skills/pdf/SKILL.md", skill_md("pdf"));
  // Without front matter the skill is named after its parent folder, hence "skills". It comes
  // before pdf in the result because entries of a folder are sorted by name.
  write_text(sb.global() / "skills/loose.md", "no front matter\n");
  write_text(sb.legacy_global() / "skills/old/SKILL.md", skill_md("old"));
  write_text(sb.project_folder() / "skills/proj/SKILL.md", skill_md("proj"));
  write_text(sb.home() / ".agents/skills/shared/SKILL.md", skill_md("shared"));
  // Loose .md files count in the global skills folder above, but in an .agents/skills folder only
  // SKILL.md files are taken.
  write_text(sb.home() / ".agents/skills/ignored.md", "loose in a shared folder\n");
  write_text(sb.project() / ".agents/skills/near/SKILL.md", skill_md("near"));
  // The sandbox root is a parent of the project, so the upward walk reaches this folder. It lies
  // outside the project and is labelled external, while near is labelled project.
  write_text(r / ".agents/skills/far/SKILL.md", skill_md("far"));
  write_text(r / "elsewhere/ext-skill/SKILL.md", skill_md("ext-skill"));
  // Front matter is not parsed as full YAML: the quotation marks stay part of the name.
  write_text(sb.project() / "docs/tip.md", "---\nname: \"quoted\"\n---\nTip\n");

  Settings settings;
  // The first path was already found under the project's own skills folder, so proj is listed
  // once, at its earlier position. The last one is relative and resolves against the project.
  settings.skills = {(sb.project_folder() / "skills/proj").string(), r.string() + "/elsewhere", "docs/tip.md"};
  ExtensionBootstrap bootstrap;
  bootstrap.skill_paths = {r / "named"};
  EXPECT_EQ(skills_of(discover(sb, settings, bootstrap), r),
            (std::vector<std::string>{
                "cli-skill settings:external named/cli-skill/SKILL.md",
                "skills settings:global global/skills/loose.md",
                "pdf settings:global global/skills/pdf/SKILL.md",
                "old settings:global global/.ovra-agent/skills/old/SKILL.md",
                "proj settings:project project/.tamsu/skills/proj/SKILL.md",
                "shared settings:external home/.agents/skills/shared/SKILL.md",
                "near settings:project project/.agents/skills/near/SKILL.md",
                "far settings:external .agents/skills/far/SKILL.md",
                "ext-skill settings:external elsewhere/ext-skill/SKILL.md",
                "\"quoted\" settings:project project/docs/tip.md",
            }));
}

TEST(Discovery, SkillNamesAndDescriptions) {
  ext_test::Sandbox sb;
  const fs::path skills = sb.global() / "skills";
  // Folders a and b give the same name on purpose. Duplicates are recognised by file, not by name,
  // so both are kept.
  write_text(skills / "a/SKILL.md", "---\nname: same\n---\nbody\n");
  write_text(skills / "b/SKILL.md", "---\nname: same\ndescription:\nname: later\n---\n");
  // The blank first line means there is no front matter, so the name comes from folder c. The
  // description skips the blank line, the heading and the dashes, then trims the spaces and the
  // carriage return.
  write_text(skills / "c/SKILL.md", "\n# Heading\n---\n  First real line  \r\nsecond\n");
  // These bytes are not valid UTF-8. The file is skipped without failing discovery, which is why
  // three skills are expected from four folders.
  write_text(skills / "d/SKILL.md", "\xff\xfe not text");
  const auto found = discover(sb);
  ASSERT_EQ(found.skills.size(), 3u);
  std::map<std::string, std::string> by_folder;
  for (const auto& s : found.skills)
    by_folder[fs::path(s.info.file_path).parent_path().filename()] = s.info.name + "|" + s.info.description;
  // No description key: the first meaningful line, which is the front-matter line with the name.
  EXPECT_EQ(by_folder["a"], "same|name: same");
  // A later key replaces an earlier one; a present empty description stays empty.
  EXPECT_EQ(by_folder["b"], "later|");
  EXPECT_EQ(by_folder["c"], "c|First real line");
  // The content is the whole file including its front matter, not just the body.
  EXPECT_EQ(found.skills[0].content, "---\nname: same\n---\nbody\n");
}

TEST(Discovery, RecursiveSkillSearchEntersEachFolderOnce) {
  ext_test::Sandbox sb;
  const fs::path skills = sb.global() / "skills";
  write_text(skills / "group/inner/SKILL.md", skill_md("inner"));
  // The link leads back to the search root. Without a record of visited folders the walk would
  // descend through group/loop/group/loop and report inner again by a longer path.
  fs::create_directory_symlink(skills, skills / "group/loop");
  const auto found = discover(sb);
  EXPECT_EQ(skills_of(found, skills), (std::vector<std::string>{"inner settings:global group/inner/SKILL.md"}));
}

// In an extensions folder, direct files with a known lower-case suffix are taken, and a subfolder
// contributes only its index file. Here that leaves a.ts and dir/index.ts: notes.txt and b.JS have
// the wrong suffix, index.ts is preferred to index.js, other.ts is not an index, and empty/sub is
// one level too deep.
TEST(Discovery, ExtensionEntriesAndPromptTemplates) {
  ext_test::Sandbox sb;
  const fs::path ext = sb.global() / "extensions";
  write_text(ext / "a.ts", "");
  write_text(ext / "notes.txt", "");
  write_text(ext / "b.JS", "");
  write_text(ext / "dir/index.js", "");
  write_text(ext / "dir/index.ts", "");
  write_text(ext / "dir/other.ts", "");
  write_text(ext / "empty/sub/index.ts", "");
  write_text(sb.root() / "cli/c.mjs", "");
  write_text(sb.global() / "prompts/review.md", "# Review\n\nReview the diff\n");
  // Prompt folders are not searched recursively, so this file must not appear among the two
  // templates.
  write_text(sb.global() / "prompts/nested/deep.md", "x\n");
  write_text(sb.project_folder() / "prompts/fix.md", "");

  Settings settings;
  // Names a file the global folder search already returned; it must still be listed once.
  settings.extensions = {(ext / "a.ts").string()};
  ExtensionBootstrap bootstrap;
  // Command-line extensions come after the global folder and settings, whereas command-line skills
  // come first.
  bootstrap.extension_paths = {sb.root() / "cli/c.mjs"};
  const auto found = discover(sb, settings, bootstrap);
  EXPECT_EQ(files_of(found.extension_files, sb.root()),
            (std::vector<std::string>{"global/extensions/a.ts", "global/extensions/dir/index.ts", "cli/c.mjs"}));
  ASSERT_EQ(found.prompt_templates.size(), 2u);
  EXPECT_EQ(found.prompt_templates[0].info.name, "review");
  EXPECT_EQ(found.prompt_templates[0].info.description, "Review the diff");
  EXPECT_EQ(found.prompt_templates[0].info.source, "settings:global");
  EXPECT_EQ(found.prompt_templates[1].info.name, "fix");
  EXPECT_EQ(found.prompt_templates[1].info.description, "");
  EXPECT_EQ(found.prompt_templates[1].info.source, "settings:project");
}

// Extension files are code that would run, so those belonging to the project are held back until
// it is trusted, while skills are text and are found either way. The three items in the warning
// are run.ts, legacy.js and tools/own.ts; user.ts is named by the global settings and is kept.
TEST(Discovery, ProjectCodeWaitsForTrustButItsSkillsAreFound) {
  ext_test::Sandbox sb;
  write_text(sb.project_folder() / "extensions/run.ts", "");
  write_text(sb.legacy_project_folder() / "extensions/legacy.js", "");
  write_text(sb.project() / "tools/own.ts", "");
  write_text(sb.root() / "mine/user.ts", "");
  write_text(sb.project_folder() / "skills/proj/SKILL.md", skill_md("proj"));
  write_text(sb.global() / "settings.json", R"({"extensions": [")" + (sb.root() / "mine/user.ts").string() + R"("]})");
  write_text(sb.project_folder() / "settings.json", R"({"extensions": ["tools/own.ts"]})");
  // Loaded once and used before and after trusting. Both settings files contribute to the merged
  // list, so discovery itself has to tell which entries came from the project.
  const Settings merged = Settings::load_merged(sb.project());

  ext_test::LogCapture log;
  auto found = discover(sb, merged);
  EXPECT_EQ(files_of(found.extension_files, sb.root()), (std::vector<std::string>{"mine/user.ts"}));
  EXPECT_EQ(found.skills.size(), 1u);
  EXPECT_NE(log.text().find("warning 3 extension item(s) of the untrusted project " + sb.project().string()),
            std::string::npos)
      << log.text();

  EXPECT_FALSE(tamsu::runtime::is_project_trusted(sb.project()));
  tamsu::runtime::trust_project(sb.project());
  EXPECT_TRUE(tamsu::runtime::is_project_trusted(sb.project() / "tools"));  // the same project root
  // Only the owner may read or write the list of trusted projects.
  EXPECT_EQ(ext_test::mode_of(sb.global() / "trusted-projects.json"), 0600u);
  found = discover(sb, merged);
  EXPECT_EQ(files_of(found.extension_files, sb.root()),
            (std::vector<std::string>{"project/.tamsu/extensions/run.ts", "project/.ovra-agent/extensions/legacy.js",
                                      "mine/user.ts", "project/tools/own.ts"}));
}

// Patterns are tried against the path relative to the base. No list at all accepts everything,
// while an empty list accepts nothing. Plain patterns select, "!" removes what a pattern matches,
// and "+" and "-" name a path exactly and override the patterns.
TEST(Discovery, FilterPatterns) {
  const fs::path base = "/pkg";
  struct Case {
    std::string path;
    std::optional<std::vector<std::string>> patterns;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"/pkg/skills/a/SKILL.md", std::nullopt, true},
      {"/pkg/skills/a/SKILL.md", std::vector<std::string>{}, false},
      {"/pkg/skills/a/SKILL.md", std::vector<std::string>{"skills/*"}, true},  // "*" crosses "/"
      {"/pkg/skills/a/SKILL.md", std::vector<std::string>{"-skills/a/SKILL.md"}, false},
      {"/pkg/skills/a/SKILL.md", std::vector<std::string>{"skills/*", "-a/SKILL.md"}, false},
      {"/pkg/skills/a/SKILL.md", std::vector<std::string>{"skills/*", "-s/a/SKILL.md"}, true},
      {"/pkg/skills/a/SKILL.md", std::vector<std::string>{"+skills/a/SKILL.md"}, true},
      {"/pkg/skills/a/SKILL.md", std::vector<std::string>{"*", "!skills/a/*", "+a/SKILL.md"}, true},
      {"/pkg/skills/old/SKILL.md", std::vector<std::string>{"skills/*", "!skills/old/*"}, false},
      {"/pkg/.hidden/x.md", std::vector<std::string>{"*.md"}, true},
      {"/pkg/skills/a.md", std::vector<std::string>{"skills/[ab].md"}, true},
      {"/pkg/skills/a.md", std::vector<std::string>{"skills/[!ab].md"}, false},
      {"/pkg/skills/a.md", std::vector<std::string>{"Skills/*"}, false},
      {"/pkg/skills/a.md", std::vector<std::string>{"skills/[a"}, false},  // invalid: ignored
      {"/pkg/skills/a.md", std::vector<std::string>{"skills/[a", "skills/?.md"}, true},
      {"/other/x.md", std::vector<std::string>{"/other/*"}, true},  // outside the base: the full path
      {"/pkg/x.md", std::vector<std::string>{""}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_matches(c.path, base, c.patterns), c.expected)
        << c.path << " with " << (c.patterns ? c.patterns->size() : 0) << " pattern(s)";
  }
}

TEST(Discovery, PackagesContributeThroughManifestOrConventionalFolders) {
  ext_test::Sandbox sb;
  const fs::path manifest_pkg = sb.root() / "with-manifest";
  // The number in the list and the string given for prompts are ignored rather than reported. Once
  // the tamsu key exists, conventional folders are not searched, so skills/ignored stays out.
  write_text(manifest_pkg / "package.json", R"({"tamsu": {"extensions": ["src/main.ts", 5], "prompts": "nope"}})");
  write_text(manifest_pkg / "src/main.ts", "");
  write_text(manifest_pkg / "skills/ignored/SKILL.md", skill_md("ignored"));
  const fs::path plain = sb.root() / "node_modules/@scope/plain";
  // A package.json without a tamsu key does not count as a manifest, so the skills and prompts
  // folders are used. The label takes the last folder name, giving package:plain without the
  // scope.
  write_text(plain / "package.json", R"({"name": "plain"})");
  write_text(plain / "skills/s/SKILL.md", skill_md("s"));
  write_text(plain / "prompts/p.md", "p\n");
  // With neither a manifest nor conventional folders, an index file in the package root is the
  // extension.
  const fs::path bare = sb.project() / "bare-ext";
  write_text(bare / "index.ts", "");

  // The folder of the last package does not exist; it adds nothing and does not stop the others.
  const std::vector<ResolvedPackage> packages = {{manifest_pkg, PackageEntry(manifest_pkg.string())},
                                                 {plain, PackageEntry(std::string("npm:@scope/plain"))},
                                                 {bare, PackageEntry(std::string("./bare-ext"))},
                                                 {sb.root() / "missing", PackageEntry(std::string("./missing"))}};
  const auto found = discover(sb, {}, {}, packages);
  EXPECT_EQ(files_of(found.extension_files, sb.root()),
            (std::vector<std::string>{"with-manifest/src/main.ts", "project/bare-ext/index.ts"}));
  EXPECT_EQ(skills_of(found, sb.root()),
            (std::vector<std::string>{"s package:plain node_modules/@scope/plain/skills/s/SKILL.md"}));
  ASSERT_EQ(found.prompt_templates.size(), 1u);
  EXPECT_EQ(found.prompt_templates[0].info.source, "package:plain");
}

TEST(Discovery, PackageFiltersNarrowEachKind) {
  ext_test::Sandbox sb;
  const fs::path pkg = sb.root() / "pkg";
  write_text(pkg / "skills/new/SKILL.md", skill_md("new"));
  write_text(pkg / "skills/old/SKILL.md", skill_md("old"));
  write_text(pkg / "extensions/keep.ts", "");
  write_text(pkg / "extensions/drop.ts", "");
  // The filter's fields put extensions before skills, the reverse of the parameters here. Both
  // have the same type, so the compiler would not notice a swap.
  const auto with_filter = [&](std::optional<std::vector<std::string>> skills,
                               std::optional<std::vector<std::string>> extensions) {
    return ResolvedPackage{pkg,
                           PackageEntry(PackageFilter{pkg.string(), std::move(extensions), std::move(skills), {}})};
  };
  // Sorted so that these checks concern which skills pass, not the order in which they were found.
  const auto names = [](const DiscoveredResources& found) {
    std::vector<std::string> out;
    for (const auto& s : found.skills) out.push_back(s.info.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_TRUE(discover(sb, {}, {}, {with_filter(std::vector<std::string>{}, {})}).skills.empty());
  // An exclusion alone does not mean "everything else": new is not selected either, because no
  // pattern picks it.
  EXPECT_TRUE(discover(sb, {}, {}, {with_filter(std::vector<std::string>{"-skills/old/SKILL.md"}, {})}).skills.empty());
  EXPECT_EQ(names(discover(sb, {}, {}, {with_filter(std::vector<std::string>{"skills/*", "!skills/old/*"}, {})})),
            (std::vector<std::string>{"new"}));

  // A dropped extension file is free for a later source; the package's filter does not follow it.
  ExtensionBootstrap bootstrap;
  bootstrap.extension_paths = {pkg / "extensions/drop.ts"};
  const auto found = discover(sb, {}, {}, {with_filter({}, std::vector<std::string>{"extensions/keep.ts"})});
  EXPECT_EQ(files_of(found.extension_files, pkg), (std::vector<std::string>{"extensions/keep.ts"}));
  EXPECT_EQ(found.seen_extension_paths.count((pkg / "extensions/drop.ts").string()), 0u);
}

TEST(Discovery, BrokenPackageManifestFailsTheWholeDiscovery) {
  ext_test::Sandbox sb;
  write_text(sb.root() / "good/skills/s/SKILL.md", skill_md("s"));
  write_text(sb.root() / "bad/package.json", "{not json");
  // The good package comes first, so its skill could already have been collected when the second
  // one throws. The caller gets the exception, not a partial result.
  const std::vector<ResolvedPackage> packages = {{sb.root() / "good", PackageEntry(std::string("a"))},
                                                 {sb.root() / "bad", PackageEntry(std::string("b"))}};
  try {
    discover(sb, {}, {}, packages);
    FAIL() << "discovery passed a broken manifest";
  } catch (const ExtensionError& e) {
    // The message names the file that could not be parsed, and the parser's own error is kept as
    // the cause.
    EXPECT_EQ(e.message(), "parse " + (sb.root() / "bad/package.json").string());
    EXPECT_TRUE(e.cause());
  }
}

TEST(Discovery, DisabledSkillsExceptThoseTheFrontEndNames) {
  ext_test::Sandbox sb;
  write_text(sb.global() / "skills/pdf-tools/SKILL.md", skill_md("pdf-tools"));
  write_text(sb.global() / "skills/other/SKILL.md", skill_md("other"));
  write_text(sb.root() / "cli/pdf-tools/SKILL.md", skill_md("pdf-tools"));
  Settings settings;
  // Disabled names are trimmed and compared without regard to case, so this entry matches
  // pdf-tools. The empty entry disables nothing.
  settings.disabled_skills = {"  PDF-Tools ", ""};
  ExtensionBootstrap bootstrap;
  // A skill given on the command line is exempt from the disabled list. Only that copy is listed;
  // the global pdf-tools remains hidden.
  bootstrap.skill_paths = {sb.root() / "cli"};
  EXPECT_EQ(skills_of(discover(sb, settings, bootstrap), sb.root()),
            (std::vector<std::string>{"pdf-tools settings:external cli/pdf-tools/SKILL.md",
                                      "other settings:global global/skills/other/SKILL.md"}));

  write_text(sb.global() / "settings.json", R"({"disabled_skills": ["other"]})");
  const auto library = discover_skills_for_library(sb.project());
  // The two are the global pdf-tools and other. The copy under cli is not counted, since no
  // command-line paths are passed here.
  EXPECT_EQ(library.size(), 2u);  // the library lists disabled skills too
}

TEST(Discovery, InputPathsAndHelpers) {
  ext_test::Sandbox sb;
  fs::create_directories(sb.project() / "real");
  EXPECT_EQ(resolve_input_path(sb.project(), "real"), sb.project() / "real");
  EXPECT_EQ(resolve_input_path(sb.project(), "nope"), sb.project() / "nope");
  // Empty input means the base folder itself.
  EXPECT_EQ(resolve_input_path(sb.project(), ""), sb.project());
  EXPECT_EQ(resolve_input_path(sb.project(), "/abs/none"), "/abs/none");
  EXPECT_TRUE(is_extension_file("a.cjs"));
  EXPECT_FALSE(is_extension_file("a.TS"));
  EXPECT_FALSE(is_extension_file("a.tsx"));
  // Dashes, blank lines and headings are skipped and the result is trimmed. If nothing else
  // remains there is no value, rather than an empty string.
  EXPECT_EQ(first_meaningful_line("---\n\n# h\n \tx y \n"), "x y");
  EXPECT_EQ(first_meaningful_line("---\n#\n"), std::nullopt);
  // The trailing slash makes the path's last component empty, so the name has to come from the
  // folder before it. For "/" there is no folder name, and the word package stands in.
  EXPECT_EQ(resource_source_label("/x/y.md", sb.project(), fs::path("/a/node_modules/tool/")), "package:tool");
  EXPECT_EQ(resource_source_label("/x/y.md", sb.project(), fs::path("/")), "package:package");
}

}  // namespace
