#pragma once
// The terminal client's local slash commands: which submitted texts the
// client carries out itself and which host operation each one calls, and the
// texts of "/help" and of "/install --help". Whether a text names a shared
// command at all is core::slash_commands::matches_shared_local_slash_submission.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::cli {

// What the front end does for each command. An operation reports failure by
// throwing; the dispatcher hands the error back unchanged.
class LocalSlashCommandHost {
 public:
  virtual ~LocalSlashCommandHost() = default;
  virtual void slash_copy() = 0;
  virtual void slash_fork() = 0;
  virtual void slash_help() = 0;
  virtual void slash_name(std::optional<std::string> name) = 0;
  virtual void slash_tree() = 0;
  virtual void slash_image(std::string path) = 0;
  virtual void slash_login() = 0;
  virtual void slash_export(std::optional<std::string> path) = 0;
  virtual void slash_import(std::optional<std::string> path) = 0;
  virtual void slash_logout() = 0;
  virtual void slash_reload() = 0;
  virtual void slash_resume() = 0;
  virtual void slash_compact(std::optional<std::string> instructions) = 0;
  virtual void slash_hotkeys() = 0;
  virtual void slash_settings() = 0;
  virtual void slash_new_session() = 0;
  virtual void slash_model_select(std::optional<std::string> name) = 0;
  virtual void slash_session_info() = 0;
  // Sets the host's stop flag and cancels its run token.
  virtual void request_quit() = 0;
};

struct LocalSlashResult {
  enum class Kind { NotLocal, Handled, Failed };
  Kind kind = Kind::NotLocal;
  std::exception_ptr error;  // set exactly when Failed
};

// Exact words after trimming; an argument follows the word after one space
// and is trimmed.
LocalSlashResult dispatch_local_slash_command(LocalSlashCommandHost& host, std::string_view text);

std::vector<std::string> shared_slash_command_help_lines();
std::vector<std::string> install_help_lines();
// The lines joined by line feeds, without a final one.
std::string install_help_text();

}  // namespace tamsu::cli
