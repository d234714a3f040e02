// reflection: the checks in their order, the length rule in characters, and
// the request handed to the storage unchanged.

#include <gtest/gtest.h>

#include "host_callbacks.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/tools/reflection_tool/tool.hpp"
#include "tool_test_support.hpp"

namespace tamsu::tools {
namespace {

using testing::error_of;
using testing::host_callback;
using testing::run_tool;
using testing::text_of;

// All four fields are valid here, so a case that changes one of them fails for that field alone.
nlohmann::json lesson(const std::string& text) {
  return {{"scope", "project"}, {"scopeId", "../../etc"}, {"source", "manual"}, {"lesson", text}};
}

// The count n is in copies of s, not bytes: 500 copies of a two-byte character give 1000 bytes.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

class Reflection : public ::testing::Test {
 protected:
  // The callback holds a pointer to the fixture and appends each request it gets to requests, so
  // the context must not outlive the fixture. An empty requests therefore means the tool stopped
  // before it reached the storage.
  ToolContext storage() {
    ToolContext ctx;
    ctx.reflection_runtime =
        host_callback<ReflectionLessonRequest, ReflectionLessonResponse>([this](ReflectionLessonRequest r) {
          requests.push_back(r);
          return ReflectionLessonResponse{"lesson-1", r.scope, r.scope_id, "/a/reflection-lessons/p.md"};
        });
    return ctx;
  }
  ReflectionTool tool;
  std::vector<ReflectionLessonRequest> requests;
};

TEST_F(Reflection, ChecksInOrder) {
  // The base comes in by value and goes back changed, so calls can be nested to spoil two fields
  // at once.
  auto with = [](nlohmann::json base, const char* key, nlohmann::json value) {
    base[key] = std::move(value);
    return base;
  };
  auto ctx = storage();
  struct Case {
    nlohmann::json input;
    std::string error;
  };
  // The third case has both a blank scopeId and an unknown source, and the scopeId message must
  // win, which fixes the order of those two checks. The scope cases show that neither case folding
  // nor trimming is applied: "Project" and " project" both fail.
  const Case cases[] = {
      {with(lesson("x"), "scope", "Project"), "reflection scope is invalid"},
      {with(lesson("x"), "scope", " project"), "reflection scope is invalid"},
      {with(with(lesson("x"), "scopeId", "   "), "source", "guess"), "reflection scopeId cannot be empty"},
      {with(lesson("x"), "source", "Manual"), "reflection source is invalid"},
      {lesson(" \n "), "reflection lesson cannot be empty"},
      {lesson(repeat("a", 501)), "reflection lesson must be 500 characters or fewer"},
      {with(lesson("x"), "scopeId", 5), "Invalid reflection parameters: invalid type: integer `5`, expected a string"},
      {nlohmann::json{{"scope", "group"}, {"scopeId", "g"}, {"source", "outcome"}},
       "Invalid reflection parameters: missing field `lesson`"},
      {nlohmann::json::array({"group", "g", "outcome"}),
       "Invalid reflection parameters: invalid length 3, expected struct ReflectionLessonRequest with 4 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { run_tool(tool, c.input, ctx); }), "Tool error: " + c.error) << c.input.dump();
  }
  EXPECT_TRUE(requests.empty());

  // A context without the callback must refuse even a valid lesson, with a message that names the
  // missing storage.
  ToolContext none;
  EXPECT_EQ(error_of([&] { run_tool(tool, lesson("x"), none); }),
            "Tool error: reflection is unavailable because scoped lesson storage is not configured");
}

TEST_F(Reflection, LimitCountsCharactersOfTheTrimmedLesson) {
  auto ctx = storage();
  // The sizes are 500, 503 and 1000 bytes, yet each text has 500 characters once the outer blanks
  // are gone. A limit counted in bytes would refuse the last one, and one counted before trimming
  // the second.
  for (const std::string& text : {repeat("a", 500), "  " + repeat("a", 500) + "\n", repeat("\xC3\xA9", 500)}) {
    EXPECT_EQ(error_of([&] { run_tool(tool, lesson(text), ctx); }), "") << text.size();
  }
  EXPECT_EQ(requests.size(), 3u);
}

TEST_F(Reflection, HandsTheRequestOnAsRead) {
  auto ctx = storage();
  auto input = lesson("  keep the blanks  ");
  // A key the request does not know must be ignored, not refused.
  input["extra"] = 1;
  auto result = run_tool(tool, input, ctx);
  // This has to stop the test on failure, because requests[0] is read right after it.
  ASSERT_EQ(requests.size(), 1u);
  // The scope id reaches the storage as written; turning it into a file name is the storage's job.
  EXPECT_EQ(requests[0], (ReflectionLessonRequest{"project", "../../etc", "manual", "  keep the blanks  "}));
  EXPECT_EQ(text_of(result), "Reflection lesson saved to /a/reflection-lessons/p.md");
  EXPECT_EQ(result.artifact_path, std::filesystem::path("/a/reflection-lessons/p.md"));
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(
      core::json::to_text(*result.details),
      R"({"artifactPath":"/a/reflection-lessons/p.md","lessonId":"lesson-1","scope":"project","scopeId":"../../etc","status":"saved"})");
  EXPECT_EQ(tool.metadata(), (ToolMetadata{false, ToolRiskLevel::Low, ToolLayer::Reflection}));
}

}  // namespace
}  // namespace tamsu::tools
