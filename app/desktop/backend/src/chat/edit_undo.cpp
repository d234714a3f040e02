/*
 * Undoes an earlier edit tool call by running the edit tool again with old and new texts swapped.
 * desktop_chat_undo_edit loads the session, finds the stored call, builds the reversed arguments
 * and executes them in the session's workspace. The stored answer decides which pairs are
 * reversed, because an edit may have been applied only in part.
 */
#include "tamsu/desktop/chat/edit_undo.hpp"

#include <regex>
#include <set>
#include <utility>

#include "session_command_support.hpp"
#include "tamsu/desktop/chat/cwd.hpp"
#include "tamsu/desktop/chat/error.hpp"
#include "tamsu/desktop/chat/session_lifecycle.hpp"
#include "tamsu/runtime/desktop/identity.hpp"
#include "tamsu/runtime/desktop/session.hpp"
#include "tamsu/runtime/desktop/transcript.hpp"
#include "tamsu/runtime/desktop/workspace.hpp"
#include "tamsu/tools/edit.hpp"

namespace tamsu::desktop::chat {

namespace {

// The indexes of the pairs the edit's answer lists as not applied.
std::set<std::size_t> undo_failed_pairs(std::string_view answer) {
  std::set<std::size_t> failed;
  // Without an errors section no pair is known to have failed, so all of them count as applied.
  const std::size_t errors = answer.find("\nErrors:\n");
  if (errors == std::string_view::npos) return failed;
  // The slice keeps the newline that ends the heading, which lets the patterns match the first
  // error too. "Edit 2: " adds 2, and "Edits 0 and 3 overlap" adds both 0 and 3. These numbers are
  // compared with zero-based positions in the edits array.
  const std::string listed(answer.substr(errors));
  static const std::regex one(R"(\nEdit (\d+): )");
  static const std::regex both(R"(\nEdits (\d+) and (\d+) overlap)");
  for (std::sregex_iterator it(listed.begin(), listed.end(), one), end; it != end; ++it)
    failed.insert(std::stoul((*it)[1]));
  for (std::sregex_iterator it(listed.begin(), listed.end(), both), end; it != end; ++it) {
    failed.insert(std::stoul((*it)[1]));
    failed.insert(std::stoul((*it)[2]));
  }
  return failed;
}

// The result points into detail and is valid only while that detail lives. Null means no assistant
// message holds an edit call with this id.
const rd::DesktopChatStoredTool* find_undone_edit(const rd::DesktopChatSessionDetail& detail, std::string_view id) {
  for (const auto& message : detail.messages) {
    if (message.role != "assistant") continue;
    for (const auto& tool : message.tools)
      if (tool.id == id && tool.name == "edit") return &tool;
  }
  return nullptr;
}

}  // namespace

nlohmann::json edit_undo_arguments(std::string_view arguments, std::string_view answer) {
  // Parsing runs without exceptions: malformed text gives a discarded value, which the is_object
  // test below refuses.
  const nlohmann::json args = nlohmann::json::parse(arguments, nullptr, false);
  // An answer starting "Applied 0/3" is refused here, while "Applied 2/3" goes on and has its
  // failed pair skipped below.
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string() || !args.contains("edits") ||
      !args["edits"].is_array() || !answer.starts_with("Applied ") || answer.starts_with("Applied 0/")) {
    throw ChatError("Unable to undo this edit: nothing of it was applied.");
  }
  const auto failed = undo_failed_pairs(answer);
  nlohmann::json reversed = nlohmann::json::array();
  for (std::size_t i = 0; i < args["edits"].size(); ++i) {
    if (failed.contains(i)) continue;
    const nlohmann::json& pair = args["edits"][i];
    const std::string old_text = pair.value("oldText", "");
    const std::string new_text = pair.value("newText", "");
    if (old_text.empty()) continue;
    // Removed text leaves an empty newText, so the reverse would have nothing to search for. The
    // whole undo is refused rather than done in part.
    if (new_text.empty()) throw ChatError("Unable to undo an edit that removed text.");
    // A pair that turned "a" into "b" now turns "b" into "a".
    reversed.push_back({{"oldText", new_text}, {"newText", old_text}});
  }
  if (reversed.empty()) throw ChatError("Unable to undo this edit: nothing of it was applied.");
  return {{"path", args["path"]}, {"edits", std::move(reversed)}};
}

asio::awaitable<std::string> desktop_chat_undo_edit(DesktopChatManager manager, std::string session_id,
                                                    std::string tool_call_id) {
  auto cwd_job = [] { return chat_cwd(); };
  const std::filesystem::path cwd = co_await detail::on_pool_as_sentence(std::move(cwd_job));
  auto resolve = ensure_loaded_session(manager, cwd, std::move(session_id));
  const std::string id = co_await std::move(resolve);
  SharedRuntimeSession session = co_await detail::loaded_or_unavailable(manager, id);
  // The found edit points into a detail local to this job, so the arguments are built here and
  // returned by value. The tool itself runs after the job, in the coroutine.
  auto prepare = [tool_call_id](rd::DesktopRuntimeSession& runtime) {
    const rd::DesktopChatSessionDetail detail = runtime.detail();
    const rd::DesktopChatStoredTool* edit = find_undone_edit(detail, tool_call_id);
    if (edit == nullptr) throw ChatError("That edit is no longer in this session.");
    tools::ToolContext context;
    context.execution_policy = rd::turn_execution_policy(runtime);
    context.cwd = rd::execution_workspace(runtime, "", context.execution_policy).string();
    return std::make_pair(edit_undo_arguments(edit->arguments, edit->result_text.value_or("")), context);
  };
  auto prepared = co_await detail::with_runtime(session, std::move(prepare));
  const tools::EditTool tool;
  // The token is a new one that nothing else here holds, so this code offers no way to cancel the
  // undo.
  auto running = tool.execute(std::move(prepared.first), prepared.second, core::CancellationToken());
  tools::ToolResult result;
  try {
    result = co_await std::move(running);
  } catch (const std::exception& e) {
    throw ChatError(e.what());
  }
  const std::string text = rd::text_from_blocks(result.content);
  // The tool can fail by throwing or by marking its result as an error; both reach the caller as a
  // ChatError.
  if (result.is_error) throw ChatError(text);
  // Only the first line is returned. With no newline, find gives npos and the whole text is kept.
  co_return text.substr(0, text.find('\n'));
}

}  // namespace tamsu::desktop::chat
