#pragma once
// The tools of one session: the built-in tools, then the plugin tools, cut
// down to what the session selected. Built once per session; the turn runner
// reads its definitions for every request and its tools and metadata for
// every call.

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/json/tree.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::runtime {

// What a registry is built with.
struct ToolSelection {
  struct All {
    bool operator==(const All&) const = default;
  };
  struct None {
    bool operator==(const None&) const = default;
  };
  // The listed names, in list order; repeats and unknown names are dropped when building.
  struct Only {
    std::vector<std::string> names;
    bool operator==(const Only&) const = default;
  };
  std::variant<All, None, Only> value;
  bool operator==(const ToolSelection&) const = default;
};

// What the command line or the front end asked for.
struct ToolSelectionPreference {
  struct Default {};
  struct None {};
  struct Explicit {
    std::vector<std::string> names;
  };
  std::variant<Default, None, Explicit> value;

  // Default with a default list: only that list; default without one: all;
  // none: none; explicit: only the list as given.
  ToolSelection resolve(const std::vector<std::string>* default_tools) const;
};

using RegisteredTool = std::shared_ptr<const tools::Tool>;

struct ToolRegistry {
  std::vector<RegisteredTool> tools;
  // One function-tool object per tool, same order:
  // {"function":{"description","name","parameters"},"type":"function"}.
  std::vector<core::json::Tree> definitions;
  std::map<std::string, tools::ToolMetadata, std::less<>> metadata;

  // Built-in tools then `plugin_tools`; of several tools with one name only
  // the last stays (at its own place); then the selection. Never fails.
  static ToolRegistry from_builtin_and_extensions(std::vector<RegisteredTool> plugin_tools, ToolSelection selection);
};

}  // namespace tamsu::runtime
