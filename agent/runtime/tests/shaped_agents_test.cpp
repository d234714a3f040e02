/*
 * Checks how a saved agent is read back from a folder named by its id, which holds a prompt file
 * and a JSON metadata file. The reader looks in the preferred folder first and then in the legacy
 * one, fills in defaults for missing metadata and returns the values that the activation summary
 * prints. Failures arrive as one error type whose message names the file concerned, with the JSON
 * error kept as its cause. The tests write real files in a sandbox, and some depend on what an
 * earlier step left there.
 */
#include "tamsu/runtime/shaped_agents.hpp"

#include <gtest/gtest.h>

#include "extensions/support.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/storage/config.hpp"

namespace tamsu::runtime {
namespace {

namespace fs = std::filesystem;

class ShapedAgentTest : public ::testing::Test {
 protected:
  fs::path preferred(const std::string& id) const { return preferred_global_agents_dir() / id; }
  fs::path legacy(const std::string& id) const { return core::config::global_dir() / "agents" / id; }
  // Overwrites both files, so a test can reuse one id with new contents.
  void save(const fs::path& folder, const std::string& prompt, const std::string& meta) {
    ext_test::write_text(folder / "SYSTEM_PROMPT.md", prompt);
    ext_test::write_text(folder / "agent.json", meta);
  }
  // Gives an empty string when the read succeeds. Another type of exception is not caught and
  // fails the test.
  std::string error_of(const std::string& id) {
    try {
      read_saved_shape_agent(id);
      return "";
    } catch (const ShapedAgentError& e) {
      return e.what();
    }
  }
  ext_test::Sandbox sandbox_;
};

TEST_F(ShapedAgentTest, TheFourValuesAndTheirDefaults) {
  struct Case {
    std::string meta;
    std::string name, role;
    std::uint64_t pages, skills;
  };
  // A missing value and a null both give the default, and the default name is the id. An empty
  // string is a real value and is kept. In the last case the skill count is 2: "a" and the empty
  // name count, the missing and the null name do not. The repeated "other" key is accepted because
  // it is not one of the keys read.
  for (const Case& c : std::vector<Case>{
           {"{}", "helper", "Shaped Agent", 0, 0},
           {R"({"identity":null,"resource":null,"skills":null,"name":null})", "helper", "Shaped Agent", 0, 0},
           {R"({"identity":{},"resource":{}})", "helper", "Shaped Agent", 0, 0},
           {R"({"name":"","identity":{"role":""}})", "", "", 0, 0},
           {R"({"name":"Ada","identity":{"role":"Reviewer","x":1},"resource":{"knowledge_pages":12},
               "skills":[{"name":"a"},{"name":""},{},{"name":null}],"other":[1],"other":"twice"})",
            "Ada", "Reviewer", 12, 2},
       }) {
    save(preferred("helper"), "You help.", c.meta);
    auto agent = read_saved_shape_agent("helper");
    EXPECT_EQ(agent.display_name, c.name) << c.meta;
    EXPECT_EQ(agent.role, c.role) << c.meta;
    EXPECT_EQ(agent.knowledge_pages, c.pages) << c.meta;
    EXPECT_EQ(agent.skill_count, c.skills) << c.meta;
    EXPECT_EQ(agent.system_prompt, "You help.");
  }
  // Uses the files the last case of the loop left on disk.
  EXPECT_EQ(shaped_agent_activation_summary(read_saved_shape_agent("helper")),
            "✅ Activated: Ada\nRole: Reviewer\nKnowledge: 12 pages | Skills: 2");
}

TEST_F(ShapedAgentTest, StrictReading) {
  // Null is fine as a skill's name but not as an entry of the list. Page counts must be whole and
  // not negative, a known key may not repeat, and text after the closing brace is refused.
  for (const char* bad :
       {R"({"skills":["a"]})", R"({"skills":[null]})", R"({"resource":{"knowledge_pages":-1}})",
        R"({"resource":{"knowledge_pages":2.5}})", R"({"name":"a","name":"a"})", R"({"identity":"x"})",
        R"({"skills":{}})", R"({"identity":{"role":3}})", "{} x", "not json"}) {
    EXPECT_THROW(parse_shaped_agent_meta(bad), core::json::ReadError) << bad;
  }
}

TEST_F(ShapedAgentTest, FolderLookup) {
  // With no preferred folder for this id, the legacy one is used; once both exist, the preferred
  // one wins.
  save(legacy("old"), "legacy prompt", "{}");
  EXPECT_EQ(read_saved_shape_agent("old").system_prompt, "legacy prompt");
  EXPECT_EQ(read_saved_shape_agent("old").folder, legacy("old"));
  save(preferred("old"), "preferred prompt", "{}");
  EXPECT_EQ(read_saved_shape_agent("old").system_prompt, "preferred prompt");
  // An empty prompt file is a valid prompt and not the same as a missing one.
  save(preferred("empty"), "", "{}");
  EXPECT_EQ(read_saved_shape_agent("empty").system_prompt, "");
}

TEST_F(ShapedAgentTest, FailuresNameTheFile) {
  // The id exists in neither place, and the message names the preferred path rather than the
  // legacy one.
  EXPECT_EQ(error_of("nobody"),
            "failed to read shaped agent prompt: " + (preferred("nobody") / "SYSTEM_PROMPT.md").string());
  ext_test::write_text(preferred("no-meta") / "SYSTEM_PROMPT.md", "p");
  EXPECT_EQ(error_of("no-meta"),
            "failed to read shaped agent metadata: " + (preferred("no-meta") / "agent.json").string());
  ext_test::write_text(preferred("no-prompt") / "agent.json", "{}");
  EXPECT_EQ(error_of("no-prompt"),
            "failed to read shaped agent prompt: " + (preferred("no-prompt") / "SYSTEM_PROMPT.md").string());
  // The byte e9 on its own is not valid UTF-8, so a file that exists is reported just like one
  // that cannot be read.
  save(preferred("latin1"), "caf\xe9", "{}");
  EXPECT_EQ(error_of("latin1"),
            "failed to read shaped agent prompt: " + (preferred("latin1") / "SYSTEM_PROMPT.md").string());
  save(preferred("bad"), "p", R"({"name":1})");
  // Catches the exception by hand, because error_of would keep its text and lose the cause.
  try {
    read_saved_shape_agent("bad");
    FAIL();
  } catch (const ShapedAgentError& e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to parse shaped agent metadata: " + (preferred("bad") / "agent.json").string());
    // Must hold before the next line, as rethrowing a null exception pointer is undefined.
    ASSERT_TRUE(e.cause());
    EXPECT_THROW(std::rethrow_exception(e.cause()), core::json::ReadError);
  }
}

TEST_F(ShapedAgentTest, AnIdThatIsNotOnePlainNameIsRefused) {
  // A prompt one level up that a "../" id would reach.
  save(preferred_global_agents_dir().parent_path() / "outside", "secret", "{}");
  // The last id is built with an explicit length. Without it the string would end at the zero byte
  // and become "a", a valid id.
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "../outside", "a/b", std::string("a\0b", 3)}) {
    const std::string error = error_of(id);
    EXPECT_TRUE(error.starts_with("invalid shaped agent id: ")) << error;
  }
}

}  // namespace
}  // namespace tamsu::runtime
