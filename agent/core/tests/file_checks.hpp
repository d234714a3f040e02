#pragma once
// The settings tests' folder and file helpers, and a count of what a folder
// holds (temporary files left behind show up there).

#include <filesystem>

#include "tamsu/testing/temp_dir.hpp"

namespace tamsu_test {

using ::tamsu::testing::mode_of;
using ::tamsu::testing::read_text;
using ::tamsu::testing::TempDir;
using ::tamsu::testing::write_text;

inline int entries_in(const std::filesystem::path& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace tamsu_test
