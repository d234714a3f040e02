#pragma once
// Runs a tool's coroutine to its end on a private event loop.

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tamsu/core/error.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::tools::testing {

inline ToolResult run_tool(const Tool& tool, nlohmann::json args, const ToolContext& ctx,
                           core::CancellationToken cancel = {}) {
  asio::io_context io;
  std::optional<ToolResult> result;
  std::exception_ptr error;
  asio::co_spawn(io, tool.execute(std::move(args), ctx, cancel), [&](std::exception_ptr e, ToolResult r) {
    if (e) {
      error = e;
    } else {
      result = std::move(r);
    }
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// The tool error's text of a failed call; empty when the call succeeded.
inline std::string tool_error_of(const Tool& tool, nlohmann::json args, const ToolContext& ctx) {
  try {
    run_tool(tool, std::move(args), ctx);
  } catch (const core::TamsuError& e) {
    return e.display();
  }
  return {};
}

inline std::string text_of(const ToolResult& r) {
  if (r.content.empty()) return {};
  const auto* text = std::get_if<core::types::ContentBlock::Text>(&r.content.front().value);
  return text ? text->text : std::string();
}

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    path_ = std::filesystem::temp_directory_path() /
            ("tamsu-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    path_ = std::filesystem::canonical(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& content, bool executable = false) const {
    auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    if (executable) {
      std::filesystem::permissions(file, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec);
    }
    return file;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tamsu::tools::testing
