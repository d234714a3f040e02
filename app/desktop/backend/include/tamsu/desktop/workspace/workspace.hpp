#pragma once
// The development checkout the desktop was built from: whether its agent
// sources and the built terminal program are there, and reading and writing a
// small allow-list of agent identity and configuration files inside it.
// Failures throw WorkspaceError with the sentence the interface shows.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamsu::desktop::shell {
class CommandRegistry;
}

namespace tamsu::desktop::workspace {

class WorkspaceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a checkout lies: the `app/desktop` folder of the tree (the parent of
// the back end's source folder) and the target name of the carried program.
struct WorkspaceLayout {
  std::filesystem::path source_root{};
  std::string target_triple{};
};

// The tree this program was built from, fixed by the build.
WorkspaceLayout built_layout();

inline constexpr std::string_view kWorkspaceFileName = "tamsu.workspace.json";
inline constexpr std::string_view kDefaultRuntimePath = "../../agent";
// This tree's CMake layout: the terminal program's manifest inside the agent
// sources, and its build output in the tree's build folder.
inline constexpr std::string_view kBuildManifest = "cli/CMakeLists.txt";
inline constexpr std::string_view kDefaultRuntimeBinary = "../build/agent/cli/tamsu";

struct WorkspaceConfig {
  std::string runtime_path{};
  std::string runtime_binary{};
  bool operator==(const WorkspaceConfig&) const = default;
};

// The workspace file read strictly ("tamsuRuntimePath"/"ovraAgentPath",
// "tamsuRuntimeBinary"/"ovraAgentBinary", both required, none twice, or an
// array of the two); none for a missing, unreadable or invalid file.
std::optional<WorkspaceConfig> parse_workspace_config(std::string_view text);
WorkspaceConfig load_workspace_config(const std::filesystem::path& source_root);

// The DesktopWorkspaceStatus record as JSON text; never fails.
std::string desktop_workspace_status(const WorkspaceLayout& layout);

// The file a repository-relative path names, when its name is allowed
// (settings.json, identity.md, config.json, AGENTS.md, CLAUDE.md) and it lies
// inside the (canonical) repository root.
std::filesystem::path resolve_allowed_workspace_text_path(const WorkspaceLayout& layout, std::string_view path,
                                                          bool write);
std::string desktop_read_workspace_text_file(const WorkspaceLayout& layout, std::string_view path);
// Replaces the file atomically (the old mode kept); returns the path written.
std::string desktop_write_workspace_text_file(const WorkspaceLayout& layout, std::string_view path,
                                              std::string_view contents);

// The bodies of the three workspace commands of the table, over `layout`.
void register_commands(shell::CommandRegistry& registry, WorkspaceLayout layout);
void register_commands(shell::CommandRegistry& registry);

}  // namespace tamsu::desktop::workspace
