/*
 * Checks a request to save a lesson and hands it to a callback taken from the context; nothing
 * here writes the lesson itself. The JSON arguments become a typed request first, then the fields
 * are tested in turn, and the first one refused ends the call with a tool error. Only a request
 * that passes reaches the callback, whose answer supplies the location reported back.
 */
#include "tamsu/tools/reflection_tool/tool.hpp"

#include <nlohmann/json.hpp>

#include "host_call.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::tools::reflection_tool {

using core::TamsuError;
namespace json = core::json;

// All four fields are required, but this only settles their presence and type. Allowed values,
// blank text and length are left to execute, so a caller that uses this alone gets unchecked
// strings.
ReflectionLessonRequest read_reflection_lesson_request(const nlohmann::json& args) {
  json::Value v = json::Value::from_tree(args);
  ReflectionLessonRequest r;
  json::read_struct(v, "ReflectionLessonRequest",
                    {
                        {"scope", json::Required, [&](const json::Value& x) { r.scope = json::read_string(x); }},
                        {"scopeId", json::Required, [&](const json::Value& x) { r.scope_id = json::read_string(x); }},
                        {"source", json::Required, [&](const json::Value& x) { r.source = json::read_string(x); }},
                        {"lesson", json::Required, [&](const json::Value& x) { r.lesson = json::read_string(x); }},
                    },
                    {.positional = true});
  return r;
}

std::string_view ReflectionTool::name() const { return "reflection"; }

std::string_view ReflectionTool::description() const {
  return "Reflection tool for saving concise scoped lessons from user corrections, repeated failures, or outcomes. "
         "Use conversation, group, or project scope only; never global memory by default. Side effect: appends a "
         "markdown lesson artifact and stores metadata. Lessons are max 500 characters; retrying may create a "
         "duplicate lesson.";
}

// The enum lists here repeat the values execute compares against, so a new scope or source has to
// be added in both places.
nlohmann::json ReflectionTool::parameters_schema() const {
  return {
      {"type", "object"},
      {"properties",
       {
           {"scope", {{"type", "string"}, {"enum", {"conversation", "group", "project"}}}},
           {"scopeId", {{"type", "string"}}},
           {"source", {{"type", "string"}, {"enum", {"user_correction", "repeated_failure", "outcome", "manual"}}}},
           {"lesson",
            {{"type", "string"},
             {"description", "Concise lesson to append to the scoped lesson artifact file, max 500 characters."}}},
       }},
      {"required", {"scope", "scopeId", "source", "lesson"}},
      {"additionalProperties", false},
  };
}

ToolMetadata ReflectionTool::metadata() const { return {false, ToolRiskLevel::Low, ToolLayer::Reflection}; }

asio::awaitable<ToolResult> ReflectionTool::execute(nlohmann::json args, const ToolContext& ctx,
                                                    core::CancellationToken /*cancel*/) const {
  ReflectionLessonRequest request;
  try {
    request = read_reflection_lesson_request(args);
  } catch (const json::ReadError& e) {
    // A malformed tree is reported as a tool error that keeps the reader's own message, so the
    // caller learns which part was wrong.
    throw TamsuError::tool("Invalid reflection parameters: " + e.message());
  }
  const auto& scope = request.scope;
  if (scope != "conversation" && scope != "group" && scope != "project") {
    throw TamsuError::tool("reflection scope is invalid");
  }
  // Trimming serves the test only: an id of two spaces counts as empty, while an accepted id keeps
  // its surrounding spaces.
  if (core::text::trim(request.scope_id).empty()) throw TamsuError::tool("reflection scopeId cannot be empty");
  const auto& source = request.source;
  if (source != "manual" && source != "outcome" && source != "user_correction" && source != "repeated_failure") {
    throw TamsuError::tool("reflection source is invalid");
  }
  std::string_view lesson = core::text::trim(request.lesson);
  if (lesson.empty()) throw TamsuError::tool("reflection lesson cannot be empty");
  // Counts characters of the trimmed lesson rather than bytes, so accented text is not charged
  // extra. The message spells out 500 and must change along with kMaxLessonChars.
  if (core::text::char_count(lesson) > kMaxLessonChars) {
    throw TamsuError::tool("reflection lesson must be 500 characters or fewer");
  }
  // Copied because ctx is const and the call below takes the callback by move. Testing it last
  // means a bad request gets its own error even when no storage is configured.
  auto callback = ctx.reflection_runtime;
  if (!callback) throw TamsuError::tool("reflection is unavailable because scoped lesson storage is not configured");

  // The request goes on as read: the storage derives file names from the scope id itself.
  ReflectionLessonResponse answer = co_await detail::call_host(std::move(callback), std::move(request));
  // Built from the answer, since request has been moved away; scope, source and lesson all refer
  // into it and must not be read from here on.
  nlohmann::json details = {{"status", "saved"},
                            {"lessonId", answer.lesson_id},
                            {"scope", answer.scope},
                            {"scopeId", answer.scope_id},
                            {"artifactPath", answer.artifact_path}};
  std::string text = "Reflection lesson saved to " + answer.artifact_path;
  co_return text_result_with(std::move(text), std::move(details), false, answer.artifact_path);
}

}  // namespace tamsu::tools::reflection_tool
