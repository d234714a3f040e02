#pragma once
// The tool tests' one fixture: running a tool call to its end, its texts and
// errors, and a context rooted in a folder. Folders, fake programs and
// coroutine runs come from the shared test library.

#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/testing/error_of.hpp"
#include "tamsu/testing/fake_bin.hpp"
#include "tamsu/testing/run_sync.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::tools::testing {

using ::tamsu::testing::FakeBin;
using ::tamsu::testing::read_text;
using ::tamsu::testing::run_sync;
using ::tamsu::testing::TempDir;
using ::tamsu::testing::write_text;

inline ToolResult run_tool(const Tool& tool, nlohmann::json args, const ToolContext& ctx,
                           core::CancellationToken cancel = {}) {
  return run_sync(tool.execute(std::move(args), ctx, std::move(cancel)));
}

// The text of a result's first block; "" when it has none.
inline std::string text_of(const ToolResult& r) {
  if (r.content.empty()) return {};
  const auto* text = std::get_if<core::types::ContentBlock::Text>(&r.content.front().value);
  return text ? text->text : std::string();
}

// The display text of the TamsuError a call throws, or "" when it does not throw.
template <class F>
std::string error_of(F&& f) {
  return ::tamsu::testing::error_of<core::TamsuError>(std::forward<F>(f));
}

// The tool error's text of a failed call; "" when the call succeeded.
inline std::string tool_error_of(const Tool& tool, nlohmann::json args, const ToolContext& ctx) {
  return error_of([&] { run_tool(tool, std::move(args), ctx); });
}

inline ToolContext context_in(const std::filesystem::path& cwd,
                              ToolExecutionPolicy policy = ToolExecutionPolicy::Yolo) {
  ToolContext ctx;
  ctx.cwd = cwd.string();
  ctx.artifacts_dir = (cwd / "artifacts").string();
  ctx.execution_policy = policy;
  return ctx;
}

}  // namespace tamsu::tools::testing
