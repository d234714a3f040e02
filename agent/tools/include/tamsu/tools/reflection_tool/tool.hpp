#pragma once
// reflection: the model saves a short lesson learned from a user correction,
// a repeated failure, an outcome or a manual note, scoped to the
// conversation, the group or the project. The tool checks the call and hands
// it to the host's reflection storage, which keeps the lesson file and the
// index row and decides how a scope id becomes a file name.

#include <cstddef>
#include <string>
#include <string_view>

#include "tamsu/tools/tool.hpp"

namespace tamsu::tools {

// The tool's input as read, and what the storage callback receives.
struct ReflectionLessonRequest {
  std::string scope;
  std::string scope_id;
  std::string source;
  std::string lesson;
  bool operator==(const ReflectionLessonRequest&) const = default;
};

struct ReflectionLessonResponse {
  std::string lesson_id;
  std::string scope;
  std::string scope_id;
  std::string artifact_path;
  bool operator==(const ReflectionLessonResponse&) const = default;
};

namespace reflection_tool {

inline constexpr std::size_t kMaxLessonChars = 500;

// Keys "scope", "scopeId", "source", "lesson" (all strings), or an array of
// four in that order. Throws core::json::ReadError.
ReflectionLessonRequest read_reflection_lesson_request(const nlohmann::json& args);

class ReflectionTool final : public Tool {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json parameters_schema() const override;
  ToolMetadata metadata() const override;
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx,
                                      core::CancellationToken cancel) const override;
};

}  // namespace reflection_tool

using reflection_tool::ReflectionTool;

}  // namespace tamsu::tools
