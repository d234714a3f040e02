#pragma once
// Records that extension, skill and prompt-template discovery fills and the
// agent session carries in its resources. Plain values: the session copies
// them unchanged and reads only a registered tool's name, prompt snippet and
// prompt guidelines.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tamsu::core::agent_session_extensions {

// One extension entry file that was loaded.
struct LoadedExtension {
  std::string path;  // display text of the file's path
  bool operator==(const LoadedExtension&) const = default;
};

// A tool an extension registered. Plugin-host tools fill only the name, the
// path "<tool:NAME>" and the source; the other members stay empty or absent.
struct RegisteredTool {
  std::string name;
  std::string description;
  std::optional<std::string> prompt_snippet;
  std::vector<std::string> prompt_guidelines;
  std::string path;
  std::string source;
  bool operator==(const RegisteredTool&) const = default;
};

// A command an extension registered.
struct RegisteredCommand {
  std::string name;
  std::string description;
  std::string path;
  std::string source;
  bool operator==(const RegisteredCommand&) const = default;
};

// The value of a runtime flag an extension defined: a switch or a text.
struct RuntimeFlagValue {
  std::variant<bool, std::string> value;
  bool operator==(const RuntimeFlagValue&) const = default;
};

// The four descriptive texts of a skill or a prompt template.
struct PromptTemplateInfo {
  std::string name;
  std::string description;
  std::string file_path;  // display text of the file's canonical path
  std::string source;     // "settings:global", "package:NAME", ...
  bool operator==(const PromptTemplateInfo&) const = default;
};

struct SkillDefinition {
  PromptTemplateInfo info;
  std::string content;  // whole file text, front matter included
  bool operator==(const SkillDefinition&) const = default;
};

struct PromptTemplateDefinition {
  PromptTemplateInfo info;
  std::string content;  // whole file text, front matter included
  bool operator==(const PromptTemplateDefinition&) const = default;
};

// Everything discovery and the plugin host contributed to one session.
struct SessionResourceBootstrap {
  std::vector<LoadedExtension> extensions;
  std::vector<RegisteredCommand> registered_commands;
  std::vector<RegisteredTool> registered_tools;
  std::map<std::string, RuntimeFlagValue> runtime_flags;
  std::vector<SkillDefinition> skills;
  std::vector<PromptTemplateDefinition> prompt_templates;
  bool operator==(const SessionResourceBootstrap&) const = default;
};

}  // namespace tamsu::core::agent_session_extensions
