#pragma once
// A working folder with a small tree, and PATH settings that hide or replace
// the search programs.

#include <set>

#include "tamsu/core/env.hpp"
#include "tool_test_support.hpp"

namespace tamsu::tools::testing {

inline std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (!line.empty()) out.insert(line);
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out;
}

class SearchTest : public ::testing::Test {
 protected:
  SearchTest() : bin(tools_dir.path() / "bin") {}

  // PATH holds only the fake folder: what is not linked or scripted there is missing.
  void use_only(std::initializer_list<const char*> real_programs) {
    for (const char* p : real_programs) bin.link(p);
    path_override.emplace("PATH", bin.path());
  }
  bool have(const char* program) { return !FakeBin::which(program).empty(); }

  TempDir dir;
  TempDir tools_dir;
  FakeBin bin;
  std::optional<core::env::ScopedOverride> path_override;
};

}  // namespace tamsu::tools::testing
