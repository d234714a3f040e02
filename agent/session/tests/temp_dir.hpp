/*
 * Ties a test's scratch directory to the lifetime of one object.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed afterwards.

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <string>

namespace tamsu::session::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tamsu-session-XXXXXX").string();
    // mkdtemp writes the final name into pattern itself and returns a pointer to it, so path_ has
    // to copy it before pattern goes out of scope.
    char* made = ::mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace tamsu::session::testing
