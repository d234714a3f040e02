/*
 * Checks how a package source string turns into a folder on disk. A source is parsed into a kind
 * plus the text kept for it, that text is hashed into an install root, and the root is looked up
 * among project and global folders, current and legacy. resolve_package_directories does this for
 * the settings and bootstrap lists together, dropping duplicates and holding back what an
 * untrusted project supplies. Each test that touches folders builds its own Sandbox first, and the
 * trust tests depend on order, since the same call is made before and after trust_project.
 */
#include "tamsu/runtime/extensions/packages.hpp"

#include <gtest/gtest.h>

#include "support.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/runtime/extensions/bootstrap.hpp"
#include "tamsu/runtime/extensions/error.hpp"
#include "tamsu/runtime/project_trust.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamsu::runtime::extensions;
using tamsu::core::settings::PackageFilter;
using tamsu::core::settings::Settings;
using Kind = PackageSource::Kind;

// Local is the fallback, so parsing rejects none of these texts. Matching is exact from the first
// character, which is why "NPM:x" and " npm:x" become local paths. Only "npm:" is cut off; git
// sources keep their prefix and reference.
TEST(PackageSource, ParsesEachForm) {
  struct Case {
    std::string text;
    Kind kind;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"npm", Kind::Local, "npm"},
      {"npm:", Kind::Npm, ""},
      {"npm:@scope/x@1.0", Kind::Npm, "@scope/x@1.0"},
      {"git:host/repo@main", Kind::Git, "git:host/repo@main"},
      {"https://h/r.git@main", Kind::Git, "https://h/r.git@main"},
      {"http://h/r", Kind::Git, "http://h/r"},
      {"ssh://git@h/r", Kind::Git, "ssh://git@h/r"},
      {"git://h/r", Kind::Git, "git://h/r"},
      {"git@github.com:a/b.git", Kind::Local, "git@github.com:a/b.git"},
      {"NPM:x", Kind::Local, "NPM:x"},
      {" npm:x", Kind::Local, " npm:x"},
      {"./ext", Kind::Local, "./ext"},
      {"/abs/ext", Kind::Local, "/abs/ext"},
      {"a:b", Kind::Local, "a:b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PackageSource::parse(c.text), (PackageSource{c.kind, c.kept})) << c.text;
  }
}

TEST(StripGitRef, SplitsOnlyATrailingReference) {
  struct Case {
    std::string text;
    std::string repository;
    std::optional<std::string> reference;
  };
  const std::vector<Case> cases = {
      {"https://h/r.git@main", "https://h/r.git", "main"},
      {"https://h/r.git", "https://h/r.git", std::nullopt},
      {"ssh://git@h/r", "ssh://git@h/r", std::nullopt},
      {"git@h:r", "git@h:r", std::nullopt},
      {"git@h:r@v2", "git@h:r", "v2"},
      {"h/r@", "h/r", ""},
      {"r@v1", "r", "v1"},
  };
  for (const auto& c : cases) {
    const auto [repository, reference] = strip_git_ref(c.text);
    EXPECT_EQ(repository, c.repository) << c.text;
    EXPECT_EQ(reference, c.reference) << c.text;
  }
}

TEST(PackageDirectories, NpmFoldersAndInstallRoots) {
  ext_test::Sandbox sandbox;
  const auto cwd = sandbox.project();
  const auto scoped = resolve_package_directory(cwd, "npm:@scope/tool@1.2.0");
  EXPECT_EQ(scoped, package_install_root(PackageKind::Npm, "@scope/tool@1.2.0", false, cwd) / "node_modules" /
                        "@scope" / "tool");
  const auto unversioned = resolve_package_directory(cwd, "npm:@scope/tool");
  // Three parent_path steps climb from tool over @scope and node_modules to the install root. The
  // roots differ because one key carries "@1.2.0" and the other does not.
  EXPECT_NE(unversioned.parent_path().parent_path().parent_path(), scoped.parent_path().parent_path().parent_path());
  EXPECT_EQ(unversioned.lexically_relative(unversioned.parent_path().parent_path().parent_path()),
            fs::path("node_modules/@scope/tool"));
  EXPECT_EQ(resolve_package_directory(cwd, "npm:tool@next").filename(), "tool");
  // A leading '@' marks a scope and not a version, so a scope without a slash stays whole.
  EXPECT_EQ(resolve_package_directory(cwd, "npm:@scope").filename(), "@scope");
  EXPECT_NE(resolve_package_directory(cwd, "npm:tool@1"), resolve_package_directory(cwd, "npm:tool@2"));
  EXPECT_EQ(resolve_package_directory(cwd, "npm:tool"),
            package_install_root(PackageKind::Npm, "tool", false, cwd) / "node_modules" / "tool");
  // A git key is the whole source, prefix and reference included.
  EXPECT_EQ(resolve_package_directory(cwd, "git:h/r@main"),
            package_install_root(PackageKind::Git, "git:h/r@main", false, cwd));
  EXPECT_NE(resolve_package_directory(cwd, "git:h/r@main"), resolve_package_directory(cwd, "git:h/r"));
  EXPECT_EQ(resolve_package_directory(cwd, "./ext"), cwd / "./ext");  // missing: joined, not canonical
  try {
    // "npm:" parses without complaint; the empty spec is refused only here, when a folder is
    // needed.
    resolve_package_directory(cwd, "npm:");
    FAIL() << "empty spec resolved";
  } catch (const ExtensionError& e) {
    EXPECT_STREQ(e.what(), "empty npm package spec");
  }
}

TEST(PackageDirectories, InstallRootHashIsSha256OfTheKey) {
  ext_test::Sandbox sandbox;
  // sha256("abc")
  EXPECT_EQ(package_install_root(PackageKind::Git, "abc", false, sandbox.project()),
            sandbox.global() / "git" / "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The third argument chooses between the global folder (false) and the project's (true). The
  // kind is a folder level of its own, so equal npm and git keys share a hash without sharing a
  // root.
  EXPECT_EQ(package_install_root(PackageKind::Npm, "abc", true, sandbox.project()),
            sandbox.project_folder() / "npm" / "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PackageDirectories, ExistingLegacyRootsAreFoundInOrder) {
  ext_test::Sandbox sandbox;
  const auto cwd = sandbox.project();
  // The hash is the last path component, and it is reused below to build the same root under each
  // candidate folder.
  const std::string hash = package_install_root(PackageKind::Git, "git:h/r", false, cwd).filename();
  const auto root = [&](PackageSearch search) {
    return resolve_install_root(PackageKind::Git, "git:h/r", cwd, search);
  };
  constexpr auto kProject = PackageSearch::ProjectThenGlobal;
  // With no root on disk, the answer is the current global one, although it does not exist yet.
  EXPECT_EQ(root(kProject), sandbox.global() / "git" / hash);
  // Folders are created from the lowest priority to the highest, so each new one must displace the
  // previous answer. Created the other way round, the first would win throughout and the order
  // would go unchecked.
  fs::create_directories(sandbox.legacy_global() / "git" / hash);
  EXPECT_EQ(root(kProject), sandbox.legacy_global() / "git" / hash);
  fs::create_directories(sandbox.legacy_project_folder() / "git" / hash);
  EXPECT_EQ(root(kProject), sandbox.legacy_project_folder() / "git" / hash);
  fs::create_directories(sandbox.project_folder() / "git" / hash);
  EXPECT_EQ(root(kProject), sandbox.project_folder() / "git" / hash);
  // The global folders alone: the project's roots are never looked at.
  EXPECT_EQ(root(PackageSearch::GlobalOnly), sandbox.legacy_global() / "git" / hash);
  fs::remove_all(sandbox.legacy_global());
  EXPECT_EQ(root(PackageSearch::GlobalOnly), sandbox.global() / "git" / hash);
}

// A cloned project can ship, in its own settings folder, a copy of a package
// the global settings name: until the project is trusted the user's install
// is the one resolved (and, when missing, the one installed).
TEST(PackageDirectories, AnUntrustedProjectsCopiesOfGlobalPackagesAreNeverResolved) {
  ext_test::Sandbox sandbox;
  const auto cwd = sandbox.project();
  ext_test::write_text(sandbox.global() / "settings.json", R"({"packages": ["npm:shared", "git:h/r"]})");
  const fs::path npm_hash = package_install_root(PackageKind::Npm, "shared", false, cwd).filename();
  const fs::path git_hash = package_install_root(PackageKind::Git, "git:h/r", false, cwd).filename();
  // Both the current and the legacy project folder get copies, so a lookup that reached either one
  // would show up. The global installs are not created, which means their expected paths name
  // missing folders.
  for (const auto& folder : {sandbox.project_folder(), sandbox.legacy_project_folder()}) {
    fs::create_directories(folder / "npm" / npm_hash / "node_modules" / "shared");
    fs::create_directories(folder / "git" / git_hash);
  }
  const auto dirs = [&] {
    std::vector<fs::path> out;
    // Settings are loaded again on each call, so changes to the project's file and to its trust
    // both take effect.
    for (const auto& p : resolve_package_directories(cwd, Settings::load_merged(cwd), ExtensionBootstrap{})) {
      out.push_back(p.dir);
    }
    return out;
  };
  const std::vector<fs::path> global = {sandbox.global() / "npm" / npm_hash / "node_modules" / "shared",
                                        sandbox.global() / "git" / git_hash};
  EXPECT_EQ(dirs(), global);
  // Naming them in the project's settings as well changes nothing.
  ext_test::write_text(sandbox.project_folder() / "settings.json", R"({"packages": ["npm:shared", "git:h/r"]})");
  EXPECT_EQ(dirs(), global);

  // Trust alone flips the result. Both project folders hold copies, and the current one comes
  // before the legacy one.
  tamsu::runtime::trust_project(cwd);
  EXPECT_EQ(dirs(), (std::vector<fs::path>{sandbox.project_folder() / "npm" / npm_hash / "node_modules" / "shared",
                                           sandbox.project_folder() / "git" / git_hash}));
}

TEST(PackageDirectories, OnePackagePerFolderTheSettingsEntryWins) {
  ext_test::Sandbox sandbox;
  const auto cwd = sandbox.project();
  fs::create_directories(cwd / "pkg");
  Settings settings;
  PackageFilter filter{"./pkg", std::nullopt, std::vector<std::string>{"skills/*"}, std::nullopt};
  settings.packages = {filter, std::string("npm:tool")};
  ExtensionBootstrap bootstrap;
  // The absolute path with its trailing slash names the same folder as "./pkg", and "npm:tool" is
  // repeated. Five entries thus shrink to three: the settings' two in their order, then
  // "npm:other".
  bootstrap.package_sources = {cwd.string() + "/pkg/", "npm:other", "npm:tool"};
  const auto packages = resolve_package_directories(cwd, settings, bootstrap);
  ASSERT_EQ(packages.size(), 3u);
  EXPECT_EQ(packages[0].dir, cwd / "pkg");
  EXPECT_EQ(packages[0].entry, tamsu::core::settings::PackageEntry(filter));
  EXPECT_EQ(packages[1].entry.source(), "npm:tool");
  EXPECT_EQ(packages[2].entry.source(), "npm:other");

  // One unusable source fails the whole call instead of being skipped.
  settings.packages.push_back(std::string("npm:"));
  EXPECT_THROW(resolve_package_directories(cwd, settings, bootstrap), ExtensionError);
}

TEST(PackageDirectories, PackagesOnlyAnUntrustedProjectNamesAreLeftOut) {
  ext_test::Sandbox sandbox;
  const auto cwd = sandbox.project();
  ext_test::write_text(sandbox.global() / "settings.json", R"({"packages": ["npm:shared"]})");
  ext_test::write_text(sandbox.project_folder() / "settings.json", R"({"packages": ["npm:shared@2", "npm:own"]})");
  // Loaded once, before trust, and used for both checks. The difference between them therefore
  // comes from resolve_package_directories and not from loading.
  const Settings merged = Settings::load_merged(cwd);
  const auto sources = [&] {
    std::vector<std::string> out;
    for (const auto& p : resolve_package_directories(cwd, merged, ExtensionBootstrap{}))
      out.push_back(p.entry.source());
    return out;
  };
  // The global file names "shared" too, so the project's version of it stays.
  EXPECT_EQ(sources(), (std::vector<std::string>{"npm:shared@2"}));
  tamsu::runtime::trust_project(cwd);
  EXPECT_EQ(sources(), (std::vector<std::string>{"npm:shared@2", "npm:own"}));
}

}  // namespace
