/*
 * Runs the commands that need a native dialog: picking attachments and saving one under a chosen
 * name. Each coroutine sends only the dialog call to the main thread and resumes with a nested
 * result, where an empty outer optional means the main loop ended and an inner sentence means the
 * dialog failed. Both cases are thrown as the command's rejection, while a cancelled dialog is an
 * ordinary answer.
 */
#include "tamsu/desktop/chat/attachments/dialogs.hpp"

#include <cerrno>
#include <system_error>

#include <asio/awaitable.hpp>

#include "command_json.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/attachments/file_commands.hpp"
#include "tamsu/desktop/chat/attachments/storage.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"
#include "tamsu/desktop/shell/main_thread.hpp"

namespace tamsu::desktop::chat::attachments {

namespace fs = std::filesystem;
using shell::CommandCall;
using shell::CommandOwner;

namespace {

asio::awaitable<std::string> pick_attachment_paths(shell::App& app, AttachmentDialogs& dialogs) {
  auto step = [&dialogs] { return dialogs.choose_attachments(); };
  std::optional<Checked<std::vector<std::string>>> chosen = co_await shell::run_on_main(app.main_thread(), step);
  if (!chosen) throw std::runtime_error("Attachment picker stopped unexpectedly: the main loop has ended");
  if (const std::string* failure = failure_of(*chosen)) {
    throw std::runtime_error("Unable to open attachment picker: " + *failure);
  }
  std::string out = "[";
  // Tracks the comma by what was written, not by position, because blank paths are skipped: a
  // blank, "/a" and "/b" give ["/a","/b"]. A cancelled picker gives [].
  bool first = true;
  for (const std::string& path : std::get<std::vector<std::string>>(*chosen)) {
    std::string_view trimmed = core::text::trim(path);
    if (trimmed.empty()) continue;
    if (!first) out += ",";
    first = false;
    out += detail::string_text(trimmed);
  }
  co_return out + "]";
}

asio::awaitable<std::string> save_attachment_as(shell::App& app, AttachmentDialogs& dialogs, std::string path,
                                                std::optional<std::string> name) {
  // Resolved before the dialog opens, so a missing file or a folder is rejected without asking the
  // user for a target.
  const fs::path source = detail::value_or_throw(ensure_attachment_file_path(path));
  const std::string default_name = safe_attachment_name(chosen_copy_name(source, name));
  auto step = [&dialogs, default_name] { return dialogs.choose_save_path(default_name); };
  std::optional<Checked<std::optional<std::string>>> chosen = co_await shell::run_on_main(app.main_thread(), step);
  if (!chosen) throw std::runtime_error("Save dialog stopped unexpectedly: the main loop has ended");
  if (const std::string* failure = failure_of(*chosen)) {
    throw std::runtime_error("Unable to open the save dialog: " + *failure);
  }
  const std::optional<std::string>& target = std::get<std::optional<std::string>>(*chosen);
  // Cancelling resolves to JSON null instead of rejecting, and so does a blank path.
  if (!target || core::text::is_blank(*target)) co_return "null";
  const fs::path destination(std::string(core::text::trim(*target)));
  std::error_code ec;
  // A bare file name has no parent to create; `ec` then stays clear and the next check passes.
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path(), ec);
  if (ec) throw std::runtime_error(system_error_text(ec.value()));
  // Saving a file over itself would truncate it before the copy reads it.
  if (fs::equivalent(source, destination, ec)) co_return detail::string_text(display_path(destination));
  // A destination that does not exist yet also lands here, since equivalent returns false for it.
  // An existing one is truncated, and a failed copy leaves it incomplete.
  if (int error = copy_over_file(source, destination); error != 0) throw std::runtime_error(system_error_text(error));
  co_return detail::string_text(display_path(destination));
}

}  // namespace

void register_dialog_commands(shell::CommandRegistry& registry, AttachmentDialogs& dialogs) {
  registry.add_async_text(CommandOwner::Attachments, "desktop_chat_pick_attachment_paths",
                          [&dialogs](const CommandCall& call) { return pick_attachment_paths(call.app(), dialogs); });
  registry.add_async_text(CommandOwner::Attachments, "desktop_save_attachment_as", [&dialogs](const CommandCall& call) {
    auto args = call.args();
    // Arguments are read into owned strings before the coroutine starts and are passed by value,
    // so nothing in it refers back to the call's parsed arguments.
    std::string path = args.string("path");
    std::optional<std::string> name = args.optional("name", core::json::read_string);
    return save_attachment_as(call.app(), dialogs, std::move(path), std::move(name));
  });
}

}  // namespace tamsu::desktop::chat::attachments
