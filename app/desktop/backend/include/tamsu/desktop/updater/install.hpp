#pragma once
// Where an update goes: the install folder of the running program, a staging
// folder beside it on the same file system, and the swap by renames that puts
// the unpacked package in the install folder's place. Until the swap the
// install folder is never touched; the swap either happens whole or not.

#include <filesystem>
#include <string_view>

namespace tamsu::desktop::updater {

inline constexpr std::string_view kManagedBySystem =
    "This copy of Tamsu is managed by the system; update it with your package manager.";
inline constexpr std::string_view kNotAPackageInstall =
    "This copy of Tamsu was not installed from a release package, so it cannot update itself.";

// The folder of `program`, which must be laid out as a package unpacks
// (`tamsu-desktop` and `binaries/tamsu`), else kNotAPackageInstall; when this
// user may not replace it, kManagedBySystem. Throws UpdateError.
std::filesystem::path install_folder_of(const std::filesystem::path& program);

// A private folder ".<install name>.update-XXXXXX" beside the install folder
// for the download and the unpacked package, removed with what it holds when
// dropped (after a swap, that is the previous version).
class Staging {
 public:
  explicit Staging(const std::filesystem::path& install);
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  std::filesystem::path package() const { return folder_ / "package.tar"; }
  // The empty folder the package unpacks into.
  std::filesystem::path root() const { return folder_ / "root"; }

  // Puts root() in the install folder's place (exchanged in one step where
  // the file system can, else two renames, the first undone when the second
  // fails); root() then holds the previous version. Throws UpdateError.
  void swap_in();

 private:
  std::filesystem::path install_;
  std::filesystem::path folder_;
};

}  // namespace tamsu::desktop::updater
