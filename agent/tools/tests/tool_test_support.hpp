#pragma once
// Shared helpers of the tool tests: running a coroutine to its end, temporary
// folders, and a PATH of chosen programs.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tamsu/core/env.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/testing/run_sync.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::tools::testing {

using ::tamsu::testing::run_sync;

inline ToolResult run_tool(const Tool& tool, nlohmann::json args, const ToolContext& ctx,
                           core::CancellationToken cancel = {}) {
  return run_sync(tool.execute(std::move(args), ctx, std::move(cancel)));
}

// The text of a result's first block.
inline std::string text_of(const ToolResult& r) {
  return std::get<core::types::ContentBlock::Text>(r.content.at(0).value).text;
}

// The display text of the TamsuError a call throws, or "" when it does not throw one.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const core::TamsuError& e) {
    return e.display();
  }
  return "";
}

using ::tamsu::testing::slurp;
using ::tamsu::testing::TempDir;

inline ToolContext context_in(const std::filesystem::path& cwd,
                              ToolExecutionPolicy policy = ToolExecutionPolicy::Yolo) {
  ToolContext ctx;
  ctx.cwd = cwd.string();
  ctx.artifacts_dir = (cwd / "artifacts").string();
  ctx.execution_policy = policy;
  return ctx;
}

// A folder of programs for PATH: links to real ones and small scripts.
class FakeBin {
 public:
  explicit FakeBin(const std::filesystem::path& dir) : dir_(dir) { std::filesystem::create_directories(dir_); }
  // Links `name` to the program found on the current PATH (or at `target`).
  void link(const std::string& name, const std::string& target = "") {
    std::filesystem::path real = target.empty() ? which(name) : std::filesystem::path(target);
    std::filesystem::create_symlink(real, dir_ / name);
  }
  void script(const std::string& name, const std::string& body) {
    auto p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  std::string path() const { return dir_.string(); }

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

}  // namespace tamsu::tools::testing
