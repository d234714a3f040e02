/*
 * Builds the set of tools offered to a model from the built-in tools and those the caller passes
 * in. A preference is first resolved to a selection of all, none or named tools. The factory then
 * merges both sources, drops repeated names, applies the selection, and derives the JSON
 * definitions and the metadata from the tools that remain, so all three describe the same set.
 */
#include "tamsu/runtime/tool_registry.hpp"

#include <set>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "tamsu/tools/registry.hpp"

namespace tamsu::runtime {

// Default takes the caller's list when the pointer is set, even if that list is empty and so
// selects nothing; a null pointer means all tools.
ToolSelection ToolSelectionPreference::resolve(const std::vector<std::string>* default_tools) const {
  if (std::holds_alternative<Default>(value)) {
    if (default_tools) return {ToolSelection::Only{*default_tools}};
    return {ToolSelection::All{}};
  }
  if (std::holds_alternative<None>(value)) return {ToolSelection::None{}};
  return {ToolSelection::Only{std::get<Explicit>(value).names}};
}

namespace {

nlohmann::json function_definition(const tools::Tool& tool) {
  const tools::ToolDescriptor d = tool.definition();
  // nlohmann's default object keeps its keys sorted, the order providers get.
  return nlohmann::json{{"type", "function"},
                        {"function", {{"name", d.name}, {"description", d.description}, {"parameters", d.parameters}}}};
}

}  // namespace

ToolRegistry ToolRegistry::from_builtin_and_extensions(std::vector<RegisteredTool> plugin_tools,
                                                       ToolSelection selection) {
  std::vector<RegisteredTool> candidates = tools::builtin_tools();
  for (auto& tool : plugin_tools) candidates.push_back(std::move(tool));

  // The last candidate of each name wins and keeps its own position.
  std::unordered_map<std::string_view, std::size_t> last_of_name;
  // Later indexes overwrite earlier ones: for the names a, b, a the map ends with a at 2 and b at
  // 1, so b and then the second a remain. Plugin tools come after the built-in ones and therefore
  // replace those of the same name.
  for (std::size_t i = 0; i < candidates.size(); ++i) last_of_name[candidates[i]->name()] = i;
  std::vector<RegisteredTool> remaining;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (last_of_name.at(candidates[i]->name()) == i) remaining.push_back(candidates[i]);
  }

  ToolRegistry registry;
  // None matches neither branch, so the registry stays empty.
  if (std::holds_alternative<ToolSelection::All>(selection.value)) {
    registry.tools = std::move(remaining);
  } else if (const auto* only = std::get_if<ToolSelection::Only>(&selection.value)) {
    // Holds pointers into remaining, which must not change while this map is in use.
    std::unordered_map<std::string_view, const RegisteredTool*> by_name;
    for (const auto& tool : remaining) by_name[tool->name()] = &tool;
    std::set<std::string_view> taken;
    for (const auto& name : only->names) {
      // The order of the requested names is kept, a repeated name counts once, and an unknown name
      // is skipped without an error.
      if (!taken.insert(name).second) continue;
      if (auto it = by_name.find(name); it != by_name.end()) registry.tools.push_back(*it->second);
    }
  }

  for (const auto& tool : registry.tools) {
    registry.definitions.push_back(function_definition(*tool));
    registry.metadata.emplace(std::string(tool->name()), tool->metadata());
  }
  return registry;
}

}  // namespace tamsu::runtime
