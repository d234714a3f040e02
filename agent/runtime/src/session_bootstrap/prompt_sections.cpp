/*
 * Assembles the text of a session's system prompt. One function settles the base text and any
 * extra instructions, and another appends the project, skill, tool and lesson sections to a base
 * it is given. The section builders defined here return either an empty string or a block that
 * opens with a blank line and a heading, so their results are concatenated without separators or
 * checks. Which sections appear depends on the settings, the registered tools and the lesson files
 * found on disk.
 */
#include "tamsu/runtime/session_prompt.hpp"

#include <sys/stat.h>

#include <array>

#include "tamsu/core/agent/system_prompt.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/extensions/bootstrap.hpp"
#include "tamsu/runtime/reflection.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::runtime::session_bootstrap {

namespace fs = std::filesystem;
namespace text = core::text;

namespace {

// Falls back to the working directory itself when no project root is found. The project section
// and the lesson section both resolve through here, so for one directory they name the same root.
fs::path project_root_or(const fs::path& cwd) {
  if (auto root = core::config::project_root(cwd)) return *root;
  return cwd;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool is_set_nonblank(const std::optional<std::string>& s) { return s && !text::is_blank(*s); }

// Words joined by single spaces, up to the first ". ", cut at 160 characters.
std::string summarize(std::string_view description) {
  std::string words;
  bool pending_space = false;
  // next_char moves i past one whole character, so the bytes from start to i are copied together
  // and a multi-byte character is never split. A space is only noted here and written before the
  // next word, which drops leading and trailing white space.
  for (std::size_t i = 0; i < description.size();) {
    const std::size_t start = i;
    const char32_t c = text::next_char(description, i);
    if (text::is_white_space(c)) {
      pending_space = !words.empty();
      continue;
    }
    if (pending_space) words.push_back(' ');
    pending_space = false;
    words.append(description.substr(start, i - start));
  }
  // The search runs on the collapsed text, so a full stop before a line break ends the summary
  // too: "Reads a file.\nReturns text." gives "Reads a file", without its stop. With no match,
  // substr takes everything, and a lone "Reads a file." keeps its stop.
  const auto stop = words.find(". ");
  std::string_view first = text::trim(std::string_view(words).substr(0, stop));
  // The limit counts characters, not bytes: 159 kept plus the ellipsis make exactly 160.
  if (text::char_count(first) > 160) return std::string(text::take_chars(first, 159)) + "…";
  return std::string(first);
}

// The values index both the groups array and kNames in the tools section, so the order here and
// the order of the names there must change together.
enum Group { kObservation, kPlanning, kExecution, kReflection };

// Names are tested before metadata, so "bash" lands in Execution whatever layer it declares. Tools
// not named here go by their layer, with Operator folded into Planning.
Group group_of(const tools::Tool& tool) {
  const std::string_view name = tool.name();
  if (name == "bash" || name == "edit" || name == "write") return kExecution;
  if (name == "reach_out" || name == "update_plan" || name == "task_operator") return kPlanning;
  if (name == "reflection") return kReflection;
  switch (tool.metadata().layer) {
    case tools::ToolLayer::Observation: return kObservation;
    case tools::ToolLayer::Planning:
    case tools::ToolLayer::Operator: return kPlanning;
    case tools::ToolLayer::Execution: return kExecution;
    case tools::ToolLayer::Reflection: return kReflection;
  }
  return kObservation;
}

// A directory counts as present as well as a file, and any stat failure, such as a denied path,
// counts as absent instead of throwing.
bool has_metadata(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string compose_base_system_prompt(const std::optional<std::string>& custom,
                                       const std::optional<std::string>& appended,
                                       const std::optional<std::string>& instructions) {
  // Presence decides, not content: a custom prompt that is set but empty still replaces the
  // default.
  const std::string_view base = custom ? std::string_view(*custom) : kDefaultSystemPrompt;
  // Appended text displaces the instructions instead of joining them, and does so even when it is
  // empty, in which case the base is returned unchanged.
  const std::optional<std::string>& extra = appended ? appended : instructions;
  if (!extra || extra->empty()) return std::string(base);
  return core::agent::build_system_prompt(base, *extra);
}

std::string compose_system_prompt(const SystemPromptInputs& in) {
  std::string out(in.base);
  // The flag governs only the project and tool sections. Skills and lessons are added either way,
  // and the lesson builder decides for itself from the tool list.
  if (in.describe_project_and_tools) out += build_project_system_prompt_section(in.project_settings, in.project_dir);
  out += extensions::build_skill_system_prompt_section(in.resources);
  if (in.describe_project_and_tools) out += build_available_tools_system_prompt_section(in.tools);
  out += build_reflection_lesson_artifacts_system_prompt_section(in.tools, in.artifacts_dir, in.session_id,
                                                                 in.project_dir);
  return out;
}

std::string build_project_system_prompt_section(const core::settings::Settings& project, const fs::path& cwd) {
  // A project name alone does not bring the section in. This tests presence, so a context of only
  // blanks passes and yields just the name and root lines.
  if (project.project_shared_sources.empty() && !project.project_context && !project.project_system_prompt) {
    return "";
  }
  const fs::path root = project_root_or(cwd);
  std::string name;
  if (is_set_nonblank(project.project_name)) {
    // The configured name comes first, then the last component of the root. A root such as "/" has
    // no such component, and one that is not valid UTF-8 is refused, so both end up as "Project".
    name = text::trim(*project.project_name);
  } else if (const std::string last = root.filename().native(); !last.empty() && text::is_valid_utf8(last)) {
    name = last;
  } else {
    name = "Project";
  }
  std::vector<std::string> parts{"Project: " + name, "Project root: " + root.string()};
  if (is_set_nonblank(project.project_context)) {
    parts.push_back("Shared project context:\n" + std::string(text::trim(*project.project_context)));
  }
  if (is_set_nonblank(project.project_system_prompt)) {
    parts.push_back("Project background instructions:\n" + std::string(text::trim(*project.project_system_prompt)));
  }
  if (!project.project_shared_sources.empty()) {
    std::vector<std::string> lines;
    for (const auto& source : project.project_shared_sources) {
      // Label "Wiki", path "docs" and detail "design notes" give "- Wiki (docs): design notes"; a
      // blank path or detail drops out along with its punctuation.
      std::string line = "- " + std::string(text::trim(source.label));
      if (is_set_nonblank(source.path)) line += " (" + std::string(text::trim(*source.path)) + ")";
      if (is_set_nonblank(source.detail)) line += ": " + std::string(text::trim(*source.detail));
      lines.push_back(std::move(line));
    }
    parts.push_back("Shared information sources:\n" + join(lines, "\n"));
  }
  return "\n\n## Shared project memory\n" + join(parts, "\n\n");
}

std::string format_big_tool_group(std::string_view group, const std::vector<std::string>& lines) {
  std::string out = "- " + std::string(group) + ":";
  // An empty group keeps its heading, so the four groups promised by the section's introduction
  // are there whatever tools are registered.
  if (lines.empty()) return out + "\n  - No active subtools.";
  for (const auto& line : lines) out += "\n" + line;
  return out;
}

std::string build_available_tools_system_prompt_section(const std::vector<RegisteredTool>& tools) {
  if (tools.empty()) return "";
  std::array<std::vector<std::string>, 4> groups;
  for (const auto& tool : tools) {
    std::string summary = summarize(tool->description());
    // Added after summarize has cut the description, so the list of actions survives the length
    // limit.
    if (tool->name() == "task_operator") summary += " (manifest/estimate/spawn/message/wait/list/close)";
    groups[group_of(*tool)].push_back("  - `" + std::string(tool->name()) + "`: " + summary);
  }
  static constexpr std::array<std::string_view, 4> kNames{"Observation", "Planning & coordination", "Execution",
                                                          "Reflection"};
  std::vector<std::string> formatted;
  for (std::size_t i = 0; i < groups.size(); ++i) formatted.push_back(format_big_tool_group(kNames[i], groups[i]));
  return "\n\n## Available tools\n"
         "Use these four big tool groups for selection: choose a big tool group first, then call an active "
         "subtool listed under it. The callable subtools are the tool names from the runtime catalog; tool "
         "descriptions and schemas remain the source of truth for arguments, side effects, retry safety, and "
         "errors.\n" +
         join(formatted, "\n");
}

std::string build_reflection_lesson_artifacts_system_prompt_section(const std::vector<RegisteredTool>& tools,
                                                                    const fs::path& artifacts_dir,
                                                                    std::string_view session_id, const fs::path& cwd) {
  bool has_reflection = false;
  // The section tells the model to call `reflection`, so it is left out when that tool is not
  // registered.
  for (const auto& tool : tools) has_reflection = has_reflection || tool->name() == "reflection";
  if (!has_reflection) return "";
  // Project lessons are keyed by the root path, not the working directory, so sessions started in
  // different subfolders of one detected project look up the same artifact.
  const std::string project_key = project_root_or(cwd).string();
  const fs::path conversation = reflection::reflection_lesson_artifact_path(artifacts_dir, "conversation", session_id);
  const fs::path project = reflection::reflection_lesson_artifact_path(artifacts_dir, "project", project_key);
  std::vector<std::string> lines;
  // Only artifacts that exist are listed, and with neither on disk the whole section disappears.
  if (has_metadata(conversation)) {
    lines.push_back("- Conversation scope `" + std::string(session_id) + "`: " + conversation.string());
  }
  if (has_metadata(project)) lines.push_back("- Project scope `" + project_key + "`: " + project.string());
  if (lines.empty()) return "";
  return "\n\n## Scoped lesson artifacts\n"
         "Lesson content lives in files, not this prompt. Use `read` on the relevant artifact before relying on "
         "prior lessons; after corrections, repeated failures, or outcomes, report the update and call "
         "`reflection` to save a concise lesson.\n" +
         join(lines, "\n");
}

}  // namespace tamsu::runtime::session_bootstrap
