/*
 * Checks which tool names count as built in and how a requested name is brought to its usable
 * form. Normalizing first takes off one leading "functions." and then lowers the case if that
 * gives a built-in name. Any other name comes back as it was after the prefix step.
 */
#include "tamsu/core/agent_session/tool_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamsu::core::agent_session {
namespace {

TEST(ToolNames, BuiltinNamesAreExact) {
  for (const char* name : {"ls", "read", "bash", "edit", "find", "grep", "write", "web_fetch", "reach_out",
                           "web_search", "browser_fetch"}) {
    EXPECT_TRUE(is_builtin_tool_name(name)) << name;
  }
  // Near misses: other case, one letter more or less, a hyphen, a trailing blank, and a prefix
  // that this check does not strip itself.
  for (const char* name : {"", "Read", "reads", "rea", "web-fetch", "browser_fetch ", "functions.read", "task"}) {
    EXPECT_FALSE(is_builtin_tool_name(name)) << name;
  }
}

TEST(ToolNames, NormalizeRequestedName) {
  // One prefix is removed at most, so "functions.functions.read" keeps its second one, and a bare
  // "functions." leaves an empty name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"read", "read"},
      {"functions.read", "read"},
      {"READ", "read"},
      {"Web_Search", "web_search"},
      {"functions.Bash", "bash"},
      {"BROWSER_FETCH", "browser_fetch"},
      // The prefix test is case-sensitive.
      {"FUNCTIONS.read", "FUNCTIONS.read"},
      // Plugin tools keep their case; only the prefix goes.
      {"MyPlugin_Tool", "MyPlugin_Tool"},
      {"functions.MyPlugin_Tool", "MyPlugin_Tool"},
      {"functions.", ""},
      {"functions.functions.read", "functions.read"},
      // Non-ASCII letters are not folded, so this never becomes a built-in name.
      {"R\xC3\x89"
       "AD",
       "R\xC3\x89"
       "AD"},
      {"functions.WRITE", "write"},
      {"functions", "functions"},
  };
  for (const auto& [requested, want] : cases) {
    EXPECT_EQ(normalize_requested_tool_name(requested), want) << requested;
  }
}

TEST(ToolNames, UnchangedNamesViewTheInput) {
  const std::string requested = "functions.my_tool";
  auto result = normalize_requested_tool_name(requested);
  // The result points into the caller's string, past the ten characters of "functions.", so that
  // string must outlive it.
  EXPECT_EQ(result.data(), requested.data() + 10);
  EXPECT_EQ(result.size(), requested.size() - 10);
}

}  // namespace
}  // namespace tamsu::core::agent_session
