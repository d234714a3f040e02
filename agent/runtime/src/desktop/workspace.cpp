/*
 * Decides which folder a desktop turn works in and describes that folder to the model.
 * execution_workspace takes the folder named in the message, else the saved one, else the
 * session's cwd, validates it and records a newly named one as a custom entry. Later turns and the
 * session detail read that entry back through saved_workspace_under. environment_prompt turns the
 * chosen folder and the policy into text added to the system prompt.
 */
#include "tamsu/runtime/desktop/workspace.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "entry_queries.hpp"
#include "tamsu/core/storage/local_paths.hpp"
#include "tamsu/runtime/agents_md.hpp"
#include "tamsu/runtime/desktop/error.hpp"
#include "tamsu/runtime/desktop/identity.hpp"
#include "tamsu/runtime/desktop/prompt_context.hpp"
#include "tamsu/runtime/desktop/session.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/runtime/desktop/session_detail.hpp"

namespace tamsu::runtime::desktop {

namespace fs = std::filesystem;
using nlohmann::json;
using tools::ToolExecutionPolicy;

namespace {

// Compares whole components, so /a/bc does not lie inside /a/b although the string starts with it.
// A folder lies inside itself. The test is lexical, so both paths must already be canonical.
bool lies_inside(const fs::path& candidate, const fs::path& folder) {
  auto c = candidate.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++c) {
    // A trailing separator is an empty last component of the folder.
    if (f->empty() && std::next(f) == folder.end()) return true;
    if (c == candidate.end() || *c != *f) return false;
  }
  return true;
}

// fs::canonical resolves symbolic links and fails for a path that does not exist; that failure
// becomes a DesktopRuntimeError.
fs::path canonical_or_fail(const fs::path& folder) {
  std::error_code ec;
  fs::path out = fs::canonical(folder, ec);
  if (ec) throw DesktopRuntimeError(fmt::format("Could not resolve local workspace: {}", ec.message()));
  return out;
}

}  // namespace

namespace {

// The remembered folder for a turn whose policy is already known.
std::optional<fs::path> saved_workspace_under(DesktopRuntimeSession& session, ToolExecutionPolicy policy) {
  if (policy == ToolExecutionPolicy::Shared || !session.saved_agent_persona) return std::nullopt;
  // The path $.data.path matches the object that execution_workspace stores. A missing or
  // non-string value counts as no saved folder.
  const auto path = detail::custom_entry_value(session.setup.conn, session.setup.session_id, "custom",
                                               kExecutionWorkspaceType, "$.data.path");
  if (!path || !path->is_string()) return std::nullopt;
  return fs::path(path->get<std::string>());
}

}  // namespace

std::optional<fs::path> saved_execution_workspace(DesktopRuntimeSession& session) {
  return saved_workspace_under(session, turn_execution_policy(session));
}

// Shared requests and sessions without a saved persona get their own cwd back unchecked. In the
// other cases all checks come before the write, so a rejected folder is never remembered.
fs::path execution_workspace(DesktopRuntimeSession& session, std::string_view message, ToolExecutionPolicy policy) {
  const fs::path own(session.setup.tool_context.cwd);
  if (policy == ToolExecutionPolicy::Shared || !session.saved_agent_persona) return own;
  const fs::path base = saved_workspace_under(session, policy).value_or(own);
  const auto referenced = referenced_workspace(message, base);
  const fs::path candidate = referenced.value_or(base);
  std::error_code ec;
  // With an error code, a folder that cannot be examined gets this message instead of a
  // filesystem_error.
  if (!fs::is_directory(candidate, ec)) {
    throw DesktopRuntimeError(
        "The selected local workspace is unavailable. Select an existing folder on this computer.");
  }
  fs::path canonical = canonical_or_fail(candidate);
  // The bound is the session's own cwd, not the saved folder, and it is tested on each turn. Since
  // both sides are canonical, a link inside the cwd that points elsewhere is judged by its target.
  if (policy == ToolExecutionPolicy::Safety && !lies_inside(canonical, canonical_or_fail(own))) {
    throw DesktopRuntimeError("The selected folder is outside this session's safety-mode workspace.");
  }
  // path's == compares component by component.
  if (!referenced || canonical == base) return canonical;
  // Reached only when the message names a folder other than the current base, so repeating the
  // same folder adds no entry. The row must exist before an entry is attached to it.
  session.ensure_session_row_created();
  detail::append_custom_entry(session.setup.conn, session.setup.session_id, kExecutionWorkspaceType,
                              json{{"path", canonical.string()}});
  return canonical;
}

DesktopChatSessionDetail DesktopRuntimeSession::detail(const login::AuthStore* store) {
  // Built on the first call and kept in the session for later ones.
  if (!detail_reads) detail_reads = make_detail_reads();
  auto out = build_detail_from_setup(setup, store, detail_reads.get());
  if (const auto folder = saved_execution_workspace(*this)) {
    out.cwd = display_path(*folder);
    out.project = load_project_info(*folder);
  }
  return out;
}

// A Shared prompt returns early and so contains neither local paths nor workspace instructions.
std::string environment_prompt(std::string_view system_prompt, const fs::path& workspace, ToolExecutionPolicy policy,
                               bool chat_history_available) {
  if (policy == ToolExecutionPolicy::Shared) {
    return fmt::format(
        "{}\n\nRuntime authority: non-owner shared request. Local files, shell commands and desktop applications "
        "are unavailable. Do not claim to have used them.",
        system_prompt);
  }
  const bool yolo = policy == ToolExecutionPolicy::Yolo;
  json environment = json::object();
  environment["chatHistoryAvailable"] = chat_history_available;
  environment["executionLocation"] = "local device";
  environment["executionPolicy"] = yolo ? "yolo" : "safety";
  const auto home = core::local_paths::home_directory();
  environment["homeDirectory"] = home ? json(display_path(*home)) : json(nullptr);
  environment["platform"] = "linux";
  environment["workingDirectory"] = display_path(workspace);
  std::string out(system_prompt);
  out += "\n\n<local_execution_context>\n";
  // Paths may hold bytes that are not UTF-8; the replace handler substitutes them, where the
  // default one would throw.
  out += environment.dump(-1, ' ', false, json::error_handler_t::replace);
  out += "\n";
  out += yolo ? "The owner has enabled YOLO. Carry out the owner's requested file, command and app operations "
                "without asking for Tamsu permission again. Operating-system permissions and missing credentials "
                "remain real boundaries; report the actual tool error."
              : "Safety mode is enabled. Respect the configured workspace and execution restrictions.";
  out +=
      "\nThe model provider's location does not change tool execution: file and shell tools run on this device. "
      "Resolve relative paths against workingDirectory and ~ against homeDirectory. A folder reference selects "
      "that folder when unambiguous. Use history tools before asking the owner to repeat available chat context. "
      "For action requests, continue through tool execution and verification, or identify a concrete blocker. "
      "Never report an issue created, a file read, or an app inspected without supporting results. Use local_app "
      "for desktop application discovery and automation when available; browser_fetch uses a fresh headless "
      "profile and cannot access the owner's signed-in browser tabs.\n</local_execution_context>";
  // Placed after the closing tag, so the instructions stand apart from the generated context.
  if (const auto instructions = agents_md::load_agents_md(workspace)) {
    out += "\n\nInstructions applicable to the selected workspace (retain their directory scope):\n";
    out += *instructions;
  }
  return out;
}

}  // namespace tamsu::runtime::desktop
