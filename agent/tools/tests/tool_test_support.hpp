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

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "tamsu/core/env.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::tools::testing {

template <class T>
T run_sync(asio::awaitable<T> op) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::optional<T> value;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) value = std::move(v);
    work.reset();
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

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

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamsu-tools-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

  std::filesystem::path write(const std::string& rel, std::string_view content) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::filesystem::path mkdir(const std::string& rel) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
