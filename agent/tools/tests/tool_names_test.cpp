#include "tamsu/tools/tool_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsu/tools/registry.hpp"

namespace tamsu::tools {
namespace {

TEST(ToolNames, BuiltinNamesAreExact) {
  for (const char* name : {"ls", "read", "bash", "edit", "find", "grep", "write", "web_fetch", "reach_out",
                           "web_search", "browser_fetch"}) {
    EXPECT_TRUE(is_builtin_tool_name(name)) << name;
  }
  for (const char* name : {"", "Read", "reads", "rea", "web-fetch", "browser_fetch ", "functions.read", "task"}) {
    EXPECT_FALSE(is_builtin_tool_name(name)) << name;
  }
}

// The built-in names are the registry's: every tool it builds, and nothing a
// plugin or an extension registers under a name of its own.
TEST(ToolNames, BuiltinNamesAreTheRegistrysTools) {
  const auto tools = builtin_tools();
  ASSERT_EQ(tools.size(), builtin_tool_order().size());
  for (const auto& tool : tools) {
    EXPECT_TRUE(is_builtin_tool_name(tool->name())) << tool->name();
    std::string upper(tool->name());
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    EXPECT_EQ(normalize_requested_tool_name("functions." + upper), tool->name());
  }
  for (const char* name : {"my_plugin_tool", "Update_Plan_Extra", "search_session", "calendar"}) {
    EXPECT_FALSE(is_builtin_tool_name(name)) << name;
    EXPECT_EQ(normalize_requested_tool_name(name), name);
  }
}

TEST(ToolNames, NormalizeRequestedName) {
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
  EXPECT_EQ(result.data(), requested.data() + 10);
  EXPECT_EQ(result.size(), requested.size() - 10);
}

}  // namespace
}  // namespace tamsu::tools
