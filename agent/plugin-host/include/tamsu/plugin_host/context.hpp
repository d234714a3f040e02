#pragma once
// The session facts sent to plugins with every event and command.
//
// Stored entries travel as their JSON text, made once per entry and shared:
// an entry never changes once appended, and every event carries the whole
// session, so nothing is serialised again per message.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamsu::plugin_host {

// One stored entry as compact JSON text (object keys in byte order).
using EntryJson = std::shared_ptr<const std::string>;

struct PluginContext {
  std::string cwd;
  bool has_ui = false;
  std::vector<EntryJson> session_entries;
  // The active path from the root to the leaf.
  std::vector<EntryJson> session_branch;
  std::optional<std::string> leaf_id;
  // Entry id to label text.
  std::map<std::string, std::string> labels;
  std::optional<std::string> session_file;
  std::optional<std::string> session_id;
  std::optional<std::string> session_name;
  std::optional<std::string> system_prompt;
};

// Appends the context's JSON object: every member present, in byte order,
// absent texts as null.
void append_context_json(std::string& out, const PluginContext& context);

}  // namespace tamsu::plugin_host
