// The session's tool registry: name clashes, the three selections and the
// function-tool definitions, over the real built-in tools.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tamsu/runtime/tool_registry.hpp"
#include "tamsu/tools/registry.hpp"

namespace tamsu::runtime {
namespace {

// A tool a plugin registered; only its name and metadata matter here.
class PluginTool : public tools::Tool {
 public:
  // Both strings are owned by the tool because name() and description() hand out views into them,
  // which are valid only while the tool lives.
  PluginTool(std::string name, std::string description)
      : name_(std::move(name)), description_(std::move(description)) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  nlohmann::json parameters_schema() const override {
    // The explicit object() keeps "properties" an empty object; a bare {} would become null and
    // change the definition that the last test compares.
    return {{"type", "object"}, {"properties", nlohmann::json::object()}};
  }
  tools::ToolMetadata metadata() const override {
    // The Operator layer is what the replacement test reads back from the registry's metadata map.
    return {false, tools::ToolRiskLevel::High, tools::ToolLayer::Operator};
  }
  asio::awaitable<tools::ToolResult> execute(nlohmann::json, const tools::ToolContext&,
                                             core::CancellationToken) const override {
    // The co_return makes this a coroutine, as the awaitable return type demands. The tests here
    // build registries and never execute a tool.
    co_return tools::ToolResult{};
  }

 private:
  std::string name_;
  std::string description_;
};

// The default description marks a tool as coming from a plugin; tests that register one name twice
// pass their own texts to tell the two apart.
RegisteredTool plugin(std::string name, std::string description = "from a plugin") {
  return std::make_shared<PluginTool>(std::move(name), std::move(description));
}

std::vector<std::string> names(const ToolRegistry& r) {
  std::vector<std::string> out;
  // Each view is copied into a string, so the result stays valid after the registry is gone.
  for (const auto& t : r.tools) out.emplace_back(t->name());
  return out;
}

// Expected lists are derived from the real built-in order, so adding a built-in tool does not
// break these tests.
std::vector<std::string> builtin_names() {
  std::vector<std::string> out;
  for (auto n : tools::builtin_tool_order()) out.emplace_back(n);
  return out;
}

// resolve() turns a preference into a selection without looking at the tools. Repeats in an
// explicit list therefore pass through as they are; the registry drops them later.
TEST(ToolSelectionPreference, Resolve) {
  const std::vector<std::string> defaults{"read", "bash"};
  using P = ToolSelectionPreference;
  using S = ToolSelection;
  struct Case {
    P preference;
    // Null means that no default list exists, which resolves to All; that differs from a
    // preference of None, which ignores the defaults.
    const std::vector<std::string>* defaults;
    S expected;
  };
  const Case cases[] = {
      {P{P::Default{}}, &defaults, S{S::Only{defaults}}},
      {P{P::Default{}}, nullptr, S{S::All{}}},
      {P{P::None{}}, &defaults, S{S::None{}}},
      {P{P::Explicit{{"bash", "bash", "ls"}}}, &defaults, S{S::Only{{"bash", "bash", "ls"}}}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].preference.resolve(cases[i].defaults), cases[i].expected) << i;
  }
}

TEST(ToolRegistry, ExplicitListKeepsListOrderDropsRepeatsAndUnknownNames) {
  auto r =
      ToolRegistry::from_builtin_and_extensions({}, {ToolSelection::Only{{"read", "read", "bash", "no_such_tool"}}});
  EXPECT_EQ(names(r), (std::vector<std::string>{"read", "bash"}));
  // The size is asserted first because the lines below index the definitions, which stand in the
  // same order as the tools.
  ASSERT_EQ(r.definitions.size(), 2u);
  EXPECT_EQ(r.metadata.size(), 2u);
  EXPECT_EQ((*r.definitions[0])["function"]["name"], "read");
  EXPECT_EQ((*r.definitions[1])["function"]["name"], "bash");
}

TEST(ToolRegistry, PluginToolNamedLikeBuiltinReplacesItAfterTheBuiltins) {
  auto r = ToolRegistry::from_builtin_and_extensions({plugin("bash"), plugin("deploy")}, {ToolSelection::All{}});
  auto expected = builtin_names();
  // The built-in bash leaves its old place and the plugin's version is appended, so replacing a
  // tool also moves it behind the remaining built-ins.
  std::erase(expected, "bash");
  expected.push_back("bash");
  expected.push_back("deploy");
  EXPECT_EQ(names(r), expected);
  // The list ends with bash and deploy, so the second last index is the replaced bash.
  const auto bash_index = expected.size() - 2;
  EXPECT_EQ(r.tools[bash_index]->description(), "from a plugin");
  EXPECT_EQ(r.metadata.at("bash").layer, tools::ToolLayer::Operator);
}

TEST(ToolRegistry, LaterPluginToolOfOneNameWins) {
  // "deploy" is registered twice with "other" in between. The selection list decides the order,
  // and the later registration supplies both the tool and its definition.
  auto r = ToolRegistry::from_builtin_and_extensions(
      {plugin("deploy", "first"), plugin("other"), plugin("deploy", "second")},
      {ToolSelection::Only{{"deploy", "other"}}});
  EXPECT_EQ(names(r), (std::vector<std::string>{"deploy", "other"}));
  EXPECT_EQ(r.tools[0]->description(), "second");
  EXPECT_EQ((*r.definitions[0])["function"]["description"], "second");
}

TEST(ToolRegistry, NoneIsEmptyEvenWithPluginTools) {
  auto r = ToolRegistry::from_builtin_and_extensions(
      {plugin("deploy")}, ToolSelectionPreference{ToolSelectionPreference::None{}}.resolve(nullptr));
  EXPECT_TRUE(r.tools.empty());
  EXPECT_TRUE(r.definitions.empty());
  EXPECT_TRUE(r.metadata.empty());
}

TEST(ToolRegistry, DefaultListNamingAPluginTool) {
  // The plugin tool is named first and stays first: under an explicit list the list order counts,
  // not the rule of built-ins before plugins.
  const std::vector<std::string> defaults{"deploy", "read"};
  auto r = ToolRegistry::from_builtin_and_extensions(
      {plugin("deploy")}, ToolSelectionPreference{ToolSelectionPreference::Default{}}.resolve(&defaults));
  EXPECT_EQ(names(r), defaults);
}

TEST(ToolRegistry, DefaultWithoutListIsEveryBuiltinThenPlugins) {
  auto r = ToolRegistry::from_builtin_and_extensions(
      {plugin("deploy")}, ToolSelectionPreference{ToolSelectionPreference::Default{}}.resolve(nullptr));
  auto expected = builtin_names();
  expected.push_back("deploy");
  EXPECT_EQ(names(r), expected);
  // Tools, definitions and metadata must agree in size, one of each for every selected tool.
  EXPECT_EQ(r.definitions.size(), expected.size());
  EXPECT_EQ(r.metadata.size(), expected.size());
}

TEST(ToolRegistry, DefinitionIsTheSortedFunctionToolForm) {
  auto r = ToolRegistry::from_builtin_and_extensions({plugin("deploy", "Ships it")}, {ToolSelection::Only{{"deploy"}}});
  ASSERT_EQ(r.definitions.size(), 1u);
  // The schema is written with "type" before "properties" but comes out sorted, which keeps the
  // serialized form stable.
  EXPECT_EQ(
      r.definitions[0]->dump(),
      R"({"function":{"description":"Ships it","name":"deploy","parameters":{"properties":{},"type":"object"}},"type":"function"})");
}

}  // namespace
}  // namespace tamsu::runtime
