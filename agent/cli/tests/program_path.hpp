#pragma once
// The `tamsu` program these tests start: it is built beside the test programs,
// so the path comes from the running test's own location rather than from a
// compile definition (which would make every build folder compile the tests anew).

#include <filesystem>
#include <string>

namespace tamsu::cli {

inline const std::string& tamsu_program_path() {
  static const std::string path = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tamsu").string();
  return path;
}

}  // namespace tamsu::cli
