/*
 * Writes a plugin context as one JSON object straight into a string, so that entries already held
 * as JSON text are not parsed and written again. The helpers turn an absent text or entry into
 * null, which keeps every key present.
 */
#include "tamsu/plugin_host/context.hpp"

#include "tamsu/core/json/writer.hpp"

namespace tamsu::plugin_host {

namespace {

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    core::json::append_quoted(out, *text);
  } else {
    out += "null";
  }
}

void append_entries(std::string& out, const std::vector<EntryJson>& entries) {
  // Two brackets, and for each entry its text (4 for null) and a comma: for {} and null that is 2
  // + 3 + 5 = 10, one more than [{},null] takes.
  std::size_t bytes = 2;
  for (const auto& e : entries) bytes += (e ? e->size() : 4) + 1;
  out.reserve(out.size() + bytes);
  out += '[';
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out += ',';
    first = false;
    // The text goes in unchecked, so an entry must already be valid JSON.
    out += e ? *e : std::string("null");
  }
  out += ']';
}

}  // namespace

void append_context_json(std::string& out, const PluginContext& c) {
  out += "{\"cwd\":";
  core::json::append_quoted(out, c.cwd);
  out += ",\"has_ui\":";
  out += c.has_ui ? "true" : "false";
  out += ",\"labels\":{";
  bool first = true;
  for (const auto& [id, label] : c.labels) {
    if (!first) out += ',';
    first = false;
    core::json::append_quoted(out, id);
    out += ':';
    core::json::append_quoted(out, label);
  }
  out += "},\"leaf_id\":";
  append_optional(out, c.leaf_id);
  out += ",\"session_branch\":";
  append_entries(out, c.session_branch);
  out += ",\"session_entries\":";
  append_entries(out, c.session_entries);
  out += ",\"session_file\":";
  append_optional(out, c.session_file);
  out += ",\"session_id\":";
  append_optional(out, c.session_id);
  out += ",\"session_name\":";
  append_optional(out, c.session_name);
  out += ",\"system_prompt\":";
  append_optional(out, c.system_prompt);
  out += '}';
}

}  // namespace tamsu::plugin_host
