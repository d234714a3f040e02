/*
 * Loads a saved agent from its folder and sums it up for display. Reading starts with a check of
 * the id, then picks the folder, reads the prompt and the metadata file, parses the latter and
 * fills gaps with defaults. Read and parse failures come out as ShapedAgentError, carrying the
 * caught exception. Both files must be readable, but the metadata fields are optional.
 */
#include "tamsu/runtime/shaped_agents.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "tamsu/core/error.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::runtime {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

std::string read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw core::IoError::from_errno(errno);
  std::stringstream text;
  // An empty file sets failbit on text, as nothing was inserted, but that state is not consulted,
  // so the result is an empty string.
  text << in.rdbuf();
  if (in.bad()) throw core::IoError::from_errno(errno);
  std::string out = text.str();
  if (!core::text::is_valid_utf8(out)) throw std::runtime_error("stream did not contain valid UTF-8");
  return out;
}

ShapedAgentIdentity read_identity(const json::Value& v) {
  ShapedAgentIdentity out;
  json::read_struct(
      v, "ShapedAgentIdentity",
      {{"role", json::Optional, [&](const json::Value& x) { out.role = json::read_optional(x, json::read_string); }}});
  return out;
}

ShapedAgentResource read_resource(const json::Value& v) {
  ShapedAgentResource out;
  json::read_struct(v, "ShapedAgentResource", {{"knowledge_pages", json::Optional, [&](const json::Value& x) {
                                                  out.knowledge_pages = json::read_optional(x, json::read_u64);
                                                }}});
  return out;
}

ShapedAgentSkill read_skill(const json::Value& v) {
  ShapedAgentSkill out;
  json::read_struct(
      v, "ShapedAgentSkill",
      {{"name", json::Optional, [&](const json::Value& x) { out.name = json::read_optional(x, json::read_string); }}});
  return out;
}

// The id becomes one folder name below the agents folder. A slash or .. would lead elsewhere, an
// empty id or . would name the agents folder itself, and a NUL would cut the path short at the
// system call.
bool plain_component(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace

fs::path preferred_global_agents_dir() { return core::config::preferred_global_settings_dir() / "agents"; }

ShapedAgentMeta parse_shaped_agent_meta(std::string_view text) {
  const json::Value v = json::parse(text);
  ShapedAgentMeta out;
  json::read_struct(
      v, "ShapedAgentMeta",
      {
          {"name", json::Optional, [&](const json::Value& x) { out.name = json::read_optional(x, json::read_string); }},
          {"identity", json::Optional,
           [&](const json::Value& x) { out.identity = json::read_optional(x, read_identity); }},
          {"resource", json::Optional,
           [&](const json::Value& x) { out.resource = json::read_optional(x, read_resource); }},
          {"skills", json::Optional,
           [&](const json::Value& x) {
             out.skills =
                 json::read_optional(x, [](const json::Value& list) { return json::read_seq(list, read_skill); });
           }},
      });
  return out;
}

fs::path saved_shape_agent_folder(std::string_view agent_id) {
  const fs::path preferred = preferred_global_agents_dir() / std::string(agent_id);
  std::error_code ec;
  // The preferred place wins if both exist. With an error code passed, a failed lookup counts as
  // not found instead of throwing.
  if (fs::exists(preferred, ec)) return preferred;
  const fs::path legacy = core::config::global_dir() / "agents" / std::string(agent_id);
  if (fs::exists(legacy, ec)) return legacy;
  // Neither exists, so the caller gets the preferred path and its read error names that one.
  return preferred;
}

SavedShapeAgent read_saved_shape_agent(std::string_view agent_id) {
  // Has to come before saved_shape_agent_folder, which joins the id to its paths as it stands.
  if (!plain_component(agent_id)) {
    throw ShapedAgentError(fmt::format("invalid shaped agent id: {}", json::debug_quote(agent_id)), nullptr);
  }
  SavedShapeAgent out;
  out.folder = saved_shape_agent_folder(agent_id);
  const fs::path prompt_path = out.folder / "SYSTEM_PROMPT.md";
  try {
    out.system_prompt = read_utf8_file(prompt_path);
  } catch (const std::exception&) {
    throw ShapedAgentError("failed to read shaped agent prompt: " + prompt_path.string(), std::current_exception());
  }
  const fs::path meta_path = out.folder / "agent.json";
  std::string meta_text;
  try {
    meta_text = read_utf8_file(meta_path);
  } catch (const std::exception&) {
    throw ShapedAgentError("failed to read shaped agent metadata: " + meta_path.string(), std::current_exception());
  }
  ShapedAgentMeta meta;
  // Only json::ReadError is translated here; another exception type passes through unchanged.
  try {
    meta = parse_shaped_agent_meta(meta_text);
  } catch (const json::ReadError&) {
    throw ShapedAgentError("failed to parse shaped agent metadata: " + meta_path.string(), std::current_exception());
  }
  // A missing name falls back to the id, while a present but empty name is kept.
  out.display_name = meta.name.value_or(std::string(agent_id));
  out.role = meta.identity && meta.identity->role ? *meta.identity->role : "Shaped Agent";
  out.knowledge_pages = meta.resource && meta.resource->knowledge_pages ? *meta.resource->knowledge_pages : 0;
  if (meta.skills) {
    // Adds one for a skill with a name and zero for one without, so three skills of which one is
    // unnamed add 2.
    for (const auto& skill : *meta.skills) out.skill_count += skill.name.has_value();
  }
  return out;
}

std::string shaped_agent_activation_summary(const SavedShapeAgent& agent) {
  return fmt::format("✅ Activated: {}\nRole: {}\nKnowledge: {} pages | Skills: {}", agent.display_name, agent.role,
                     agent.knowledge_pages, agent.skill_count);
}

}  // namespace tamsu::runtime
