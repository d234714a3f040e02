#pragma once
// A folder of programs to put on PATH: links to real programs and small
// shell scripts that stand in for the ones a test fakes.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::testing {

class FakeBin {
 public:
  explicit FakeBin(const std::filesystem::path& dir) : dir_(dir) { std::filesystem::create_directories(dir_); }

  // Links `name` to the program found in the system folders (or to `target`).
  void link(const std::string& name, const std::string& target = "") const {
    std::filesystem::path real = target.empty() ? which(name) : std::filesystem::path(target);
    std::filesystem::create_symlink(real, dir_ / name);
  }
  // Writes a /bin/sh script named `name` running `body`.
  std::filesystem::path script(const std::string& name, std::string_view body) const {
    auto p = dir_ / name;
    write_text(p, "#!/bin/sh\n" + std::string(body) + "\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                        std::filesystem::perms::others_exec);
    return p;
  }
  std::string path() const { return dir_.string(); }

  // The installed program `name`, or an empty path when there is none.
  static std::filesystem::path which(const std::string& name) {
    for (const char* d : {"/usr/local/bin", "/usr/bin", "/bin"}) {
      std::filesystem::path p = std::filesystem::path(d) / name;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace tamsu::testing
