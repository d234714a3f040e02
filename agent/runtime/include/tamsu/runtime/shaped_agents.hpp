#pragma once
// Saved shaped agents: a folder named by the agent's id holding its system
// prompt ("SYSTEM_PROMPT.md") and a short description ("agent.json"). The
// terminal program only reads them.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::runtime {

// The preferred global settings folder joined with "agents".
std::filesystem::path preferred_global_agents_dir();

struct ShapedAgentIdentity {
  std::optional<std::string> role;
  bool operator==(const ShapedAgentIdentity&) const = default;
};
struct ShapedAgentResource {
  std::optional<std::uint64_t> knowledge_pages;
  bool operator==(const ShapedAgentResource&) const = default;
};
struct ShapedAgentSkill {
  std::optional<std::string> name;
  bool operator==(const ShapedAgentSkill&) const = default;
};
struct ShapedAgentMeta {
  std::optional<std::string> name;
  std::optional<ShapedAgentIdentity> identity;
  std::optional<ShapedAgentResource> resource;
  std::optional<std::vector<ShapedAgentSkill>> skills;
  bool operator==(const ShapedAgentMeta&) const = default;
};

// Strict: a listed key twice or a value of another type fails
// (core::json::ReadError); null counts as missing; other keys are ignored.
ShapedAgentMeta parse_shaped_agent_meta(std::string_view text);

// What activation takes of a saved agent.
struct SavedShapeAgent {
  std::filesystem::path folder;
  std::string system_prompt;
  std::string display_name;
  std::string role;
  std::uint64_t knowledge_pages = 0;
  std::uint64_t skill_count = 0;
  bool operator==(const SavedShapeAgent&) const = default;
};

// One sentence naming the file, with the underlying error as its cause.
class ShapedAgentError : public std::runtime_error {
 public:
  ShapedAgentError(const std::string& message, std::exception_ptr cause)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The agent's folder: the preferred one when it exists, else the legacy one
// when that exists, else the preferred one.
std::filesystem::path saved_shape_agent_folder(std::string_view agent_id);

// Finds and reads the saved agent. An id that is not one plain path
// component is refused ("invalid shaped agent id: ..."), so no file outside
// the agents folders is read.
SavedShapeAgent read_saved_shape_agent(std::string_view agent_id);

// "✅ Activated: {name}\nRole: {role}\nKnowledge: {pages} pages | Skills: {count}".
std::string shaped_agent_activation_summary(const SavedShapeAgent& agent);

}  // namespace tamsu::runtime
