/*
 * Exercises the text rules applied to model ids and to the file names of reflection lessons, with
 * fixed inputs and no network, settings or files. The id checks build on one another: an id is
 * tested for safety, stripped of its prefix, then sorted into chat or embedding families. The path
 * checks recompute the digest themselves, so the naming scheme is pinned exactly.
 */
#include <gtest/gtest.h>

#include "tamsu/core/text/digest.hpp"
#include "tamsu/runtime/live_models.hpp"
#include "tamsu/runtime/reflection.hpp"

namespace {

using namespace tamsu::runtime::live_models;
using tamsu::runtime::reflection::reflection_lesson_artifact_path;

TEST(ModelIds, SafeIds) {
  for (const char* id : {"gpt-4o", "meta/llama-3", "  gpt-4o  "}) EXPECT_TRUE(is_safe_model_id(id)) << id;
  // One slash may separate owner and model, but a leading, trailing or second slash refuses the
  // id. Inner whitespace does too, including the no-break space U+00A0, while outer spaces are
  // tolerated above.
  for (const char* id : {"/x", "x/", "a/b/c", "a b", "", "   ", "a\u00a0b"}) {
    EXPECT_FALSE(is_safe_model_id(id)) << id;
  }
  // The limit is inclusive: 128 characters pass and 129 fail.
  EXPECT_TRUE(is_safe_model_id(std::string(128, 'a')));
  EXPECT_FALSE(is_safe_model_id(std::string(129, 'a')));
}

TEST(ModelIds, Normalize) {
  EXPECT_EQ(normalize_model_id("  models/gemini-2.0-flash "), "gemini-2.0-flash");
  // The prefix is stripped repeatedly, but just at the start, so "gemini-models/x" below stays
  // whole.
  EXPECT_EQ(normalize_model_id("models/models/x"), "x");
  EXPECT_EQ(normalize_model_id("gemini-models/x"), "gemini-models/x");
}

TEST(ModelIds, ChatFamiliesAndEmbeddings) {
  for (const char* id : {"openai/GPT-4o", "o3-mini", "o1", "claude-sonnet-4", "llama3", "qwen2.5", "phi-4"}) {
    EXPECT_TRUE(looks_like_model_id(id)) << id;
  }
  // A family needs more than its first letter: "o1" matches above, "omni-1" does not.
  for (const char* id : {"o", "omni-1", "text-embedding-3-small", "nomic-embed-text", "whisper-1", "a/b/gpt-4"}) {
    EXPECT_FALSE(looks_like_model_id(id)) << id;
  }
  for (const char* id : {"owner/text-embedding-foo", "nomic-embed-text", "BGE-large", "mistral-embed", "all-MiniLM-L6",
                         "gemini-embedding-001", "snowflake-arctic-embed2"}) {
    EXPECT_TRUE(looks_like_embedding_model_id(id)) << id;
  }
  for (const char* id : {"", "llama3", "embedded-llama"}) EXPECT_FALSE(looks_like_embedding_model_id(id)) << id;
}

TEST(LessonArtifactPath, SlugAndHash) {
  const std::filesystem::path root = "/art";
  // The hash covers the trimmed key, so outer spaces do not change the file.
  const std::string hash = tamsu::core::text::sha256_hex("team/alpha").substr(0, 12);
  EXPECT_EQ(reflection_lesson_artifact_path(root, "group", "  team/alpha "),
            root / "reflection-lessons" / "group" / ("team-alpha-" + hash + ".md"));
  // No character here survives into the slug, so "scope" takes its place.
  const std::string odd = "::/é";
  EXPECT_EQ(reflection_lesson_artifact_path(root, "project", odd).filename(),
            "scope-" + tamsu::core::text::sha256_hex(odd).substr(0, 12) + ".md");
  // The slug is cut to 64 characters, but the hash still covers all 100.
  const std::string long_key(100, 'K');
  EXPECT_EQ(reflection_lesson_artifact_path(root, "conversation", long_key).filename(),
            std::string(64, 'K') + "-" + tamsu::core::text::sha256_hex(long_key).substr(0, 12) + ".md");
  // Keys that slug alike stay apart through the hash.
  EXPECT_NE(reflection_lesson_artifact_path(root, "group", "a b"),
            reflection_lesson_artifact_path(root, "group", "a:b"));
  EXPECT_EQ(reflection_lesson_artifact_path(root, "group", "-.x_Y-").filename().string().substr(0, 5), ".x_Y-");
}

}  // namespace
