// The update package unpacked: plain files and folders inside the root only,
// every other kind of entry, unsafe name or damage refusing the package.
#include "tamsu/desktop/updater/package.hpp"

#include <gtest/gtest.h>

#include "tamsu/desktop/updater/error.hpp"
#include "tamsu/testing/error_of.hpp"
#include "updater/release_fixture.hpp"

namespace tamsu::desktop::updater {
namespace {

using namespace fixture;
using tamsu::testing::error_of;
using tamsu::testing::mode_of;
using tamsu::testing::TempDir;

// The two programs a package must hold to be accepted as an installation. Tests append their own
// entries after these, so that a refusal is caused by the added entry and not by a missing
// program.
std::vector<TarEntry> programs() {
  return {{"tamsu-desktop", "#!/bin/sh\n", '0', 0755}, {"binaries/tamsu", "#!/bin/sh\n", '0', 0755}};
}

TEST(UnpackPackage, UnpacksFilesAndFoldersWithSafeModes) {
  TempDir dir;
  auto entries = programs();
  // The path has 141 characters, more than the 100 of the name field. tar_of cuts it at the last
  // slash, leaving 96 characters in the prefix and 44 in the name, and the reader has to join them
  // again.
  const std::string deep = "share/" + std::string(90, 'd') + "/" + std::string(40, 'f') + ".txt";  // needs the prefix
  entries.push_back({deep, "deep"});
  entries.push_back({"share/empty/", "", '5', 0700});
  entries.push_back({"share/tool", "x", '0', 06777});  // set-id and world-writable bits are dropped
  write_text(dir / "p.tar", tar_of(entries));
  fs::create_directories(dir / "root");
  unpack_package(dir / "p.tar", dir / "root");
  EXPECT_EQ(read_text(dir / "root" / deep), "deep");
  EXPECT_EQ(mode_of(dir / "root/share/tool"), 0755u);
  // The entry says 0700, and masking that with 0755 would leave 0700. The expected 0755 shows that
  // folder modes are set outright rather than narrowed.
  EXPECT_EQ(mode_of(dir / "root/share/empty"), 0755u);
  EXPECT_EQ(mode_of(dir / "root" / deep), 0644u);
  EXPECT_EQ(mode_of(dir / "root/binaries/tamsu"), 0755u);

  // GNU tar's own archive of an install folder reads the same.
  TempDir other;
  make_install(other.path());
  // Archiving "." gives names that start with "./" and an entry for the folder itself, so both
  // forms must be accepted.
  run({"tar", "-cf", (other / "gnu.tar").string(), "-C", (other / "app").string(), "."});
  fs::create_directories(other / "root");
  unpack_package(other / "gnu.tar", other / "root");
  // Compares paths and texts only; the modes are covered by the checks above.
  EXPECT_EQ(contents_of(other / "root"), contents_of(other / "app"));
}

TEST(UnpackPackage, RefusesWhatIsNotAPlainFileOrFolderInsideTheRoot) {
  const std::string not_plain = "The update package holds an entry that is not a plain file or folder: ";
  const std::string unsafe = "The update package holds an unsafe path: ";
  const std::string damaged = "The update package is damaged.";
  struct Case {
    std::vector<TarEntry> extra;
    std::string error;
  };
  const std::string escaping_prefix = "../" + std::string(90, 'x') + "/tool";  // ".." in the prefix field
  const Case cases[] = {
      {{{"binaries/sh", "", '2', 0777, "/bin/sh"}}, not_plain + "binaries/sh"},  // symbolic link
      {{{"hard", "", '1', 0644, "tamsu-desktop"}}, not_plain + "hard"},
      {{{"tty", "", '3'}}, not_plain + "tty"},
      {{{"disk", "", '4'}}, not_plain + "disk"},
      {{{"pipe", "", '6'}}, not_plain + "pipe"},
      {{{"././@LongLink", "x", 'L'}}, not_plain + "././@LongLink"},  // GNU long names are not read
      {{{"../outside", "x"}}, unsafe + "../outside"},
      {{{"/tmp/outside", "x"}}, unsafe + "/tmp/outside"},
      {{{"binaries/../../outside", "x"}}, unsafe + "binaries/../../outside"},
      {{{escaping_prefix, "x"}}, unsafe + escaping_prefix},
      {{{".", "x"}}, unsafe + "."},
      {{{"tamsu-desktop", "again"}}, "The update package holds tamsu-desktop twice."},
      {{{"tamsu-desktop/inside", "x"}}, damaged},  // a file where a folder goes
      {{{"share/", "x", '5'}}, damaged},           // a folder with data
  };
  // Every case gets a new folder, so an entry unpacked by one cannot show up in the next.
  for (const auto& c : cases) {
    TempDir dir;
    auto entries = programs();
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    write_text(dir / "p.tar", tar_of(entries));
    fs::create_directories(dir / "root");
    EXPECT_EQ(error_of([&] { unpack_package(dir / "p.tar", dir / "root"); }), c.error) << c.error;
    // An entry that climbed one level out of the root would land beside it and appear in this
    // listing. What the root itself holds after a refusal is not checked.
    EXPECT_EQ(tamsu::testing::names_in(dir.path()), (std::set<std::string>{"p.tar", "root"})) << c.error;
  }
}

TEST(UnpackPackage, RefusesDamagedCutOffAndForeignArchives) {
  const std::string good = tar_of(programs());
  std::string bad_sum = good;
  // Turns the last "t" of "tamsu-desktop" into "z" while the stored checksum stays, so the
  // header's bytes add up to 6 more than it states.
  bad_sum[10] = 'z';
  std::string no_magic = good;
  no_magic.replace(257, 5, "xxxxx");
  // 512 + 5 keeps the first header and half of the program's ten bytes. Dropping 1024 bytes
  // removes just the two closing zero blocks, so whole entries alone are not enough. The last two
  // archives are well formed but lack binaries/tamsu as a file: a folder of that name does not
  // count.
  const std::pair<std::string, std::string> cases[] = {
      {bad_sum, "The update package is damaged."},
      {no_magic, "The update package is damaged."},
      {good.substr(0, 512 + 5), "The update package is damaged."},             // cut off inside a file
      {good.substr(0, good.size() - 1024), "The update package is damaged."},  // no end marker
      {tar_of({programs()[0]}), "The update package is not a Tamsu installation."},
      {tar_of({programs()[0], {"binaries/tamsu/", "", '5'}}), "The update package is not a Tamsu installation."},
  };
  for (const auto& [archive, error] : cases) {
    TempDir dir;
    write_text(dir / "p.tar", archive);
    fs::create_directories(dir / "root");
    EXPECT_EQ(error_of([&] { unpack_package(dir / "p.tar", dir / "root"); }), error);
  }
}

}  // namespace
}  // namespace tamsu::desktop::updater
