#pragma once
// The records that describe a builder draft: `agent.json` of a workspace,
// the seed of a new workspace and the structured draft the interface edits
// and the status shows, with their JSON readers and writers. Readers throw
// core::json::ReadError ("missing field `name`", "duplicate field `x`").

#include <optional>
#include <string>
#include <vector>

namespace tamsu::core::json {
class Value;
class Writer;
}  // namespace tamsu::core::json

namespace tamsu::desktop::chat::agent_builder {

struct DesktopAgentBuilderModelFile {
  std::optional<std::string> provider{};
  std::optional<std::string> model{};
  std::optional<std::string> thinking{};
  bool operator==(const DesktopAgentBuilderModelFile&) const = default;
};

struct DesktopAgentBuilderSkillFile {
  std::string name{};  // the skill's slug
  std::string description{};
  std::optional<std::string> path{};
  bool operator==(const DesktopAgentBuilderSkillFile&) const = default;
};

// `agent.json`.
struct DesktopAgentBuilderAgentFile {
  std::string name{};
  std::string role{};
  std::string description{};
  std::string source_summary{};
  std::vector<std::string> boundaries{};
  DesktopAgentBuilderModelFile model{};
  std::string access{};  // "only-me" or "participant-conversations"
  std::vector<std::string> tools{};
  std::vector<std::string> plugins{};
  std::vector<DesktopAgentBuilderSkillFile> skills{};
  bool operator==(const DesktopAgentBuilderAgentFile&) const = default;
};

struct DesktopAgentBuilderSkillSeed {
  std::string name{};
  std::string description{};
  std::optional<std::string> content{};  // the whole SKILL.md
  bool operator==(const DesktopAgentBuilderSkillSeed&) const = default;
};

struct DesktopAgentBuilderSeed {
  std::string name{};
  std::string role{};
  std::string description{};
  std::string system_prompt{};
  std::string source_summary{};
  std::vector<std::string> boundaries{};
  std::string access{};
  std::optional<std::string> provider{};
  std::optional<std::string> model{};
  std::optional<std::string> thinking{};
  std::vector<std::string> tools{};
  std::vector<std::string> plugins{};
  std::vector<DesktopAgentBuilderSkillSeed> skills{};
  bool operator==(const DesktopAgentBuilderSeed&) const = default;
};

struct DesktopAgentBuilderSkillDraft {
  std::string name{};
  std::string description{};
  std::string path{};     // empty: the path formed from the slug
  std::string content{};  // blank: the default content
  bool operator==(const DesktopAgentBuilderSkillDraft&) const = default;
};

struct DesktopAgentBuilderDraft {
  std::string name{};
  std::string role{};
  std::string description{};
  std::string system_prompt{};
  std::string source_summary{};
  std::vector<std::string> boundaries{};
  std::string access{};
  std::optional<std::string> provider{};
  std::optional<std::string> model{};
  std::optional<std::string> thinking{};
  std::vector<std::string> tools{};
  std::vector<std::string> plugins{};
  std::vector<DesktopAgentBuilderSkillDraft> skills{};
  bool operator==(const DesktopAgentBuilderDraft&) const = default;
};

// Every key, absent values as null.
void write_json(core::json::Writer& w, const DesktopAgentBuilderAgentFile& v);
void write_json(core::json::Writer& w, const DesktopAgentBuilderDraft& v);

// An object in which only `name` is required (and `name` of each skill).
DesktopAgentBuilderAgentFile read_agent_file(const core::json::Value& v);
// Objects or arrays in key order; every seed key may be missing.
DesktopAgentBuilderSeed read_seed(const core::json::Value& v);
DesktopAgentBuilderDraft read_draft(const core::json::Value& v);

}  // namespace tamsu::desktop::chat::agent_builder
