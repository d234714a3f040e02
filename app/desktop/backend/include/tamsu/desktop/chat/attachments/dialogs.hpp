#pragma once
// The native file dialogs of attachments behind a port: a multi-select open
// dialog "Choose attachments" and a "Save As" dialog that confirms an
// overwrite. The real form is GTK's native file chooser (the desktop portal
// when one runs); tests use a fake. The commands open them on the main
// thread through the shell's runner while the command waits off it.

#include <optional>
#include <string>
#include <vector>

#include "tamsu/desktop/checked.hpp"

namespace tamsu::desktop::shell {
class CommandRegistry;
}

namespace tamsu::desktop::chat::attachments {

class AttachmentDialogs {
 public:
  virtual ~AttachmentDialogs() = default;
  // Main thread. The chosen files' paths (none when cancelled), or why no
  // dialog could open.
  virtual Checked<std::vector<std::string>> choose_attachments() = 0;
  // Main thread. The path to save to, nothing when cancelled, or why no
  // dialog could open. `default_name` is the name the dialog proposes.
  virtual Checked<std::optional<std::string>> choose_save_path(const std::string& default_name) = 0;
};

// GTK's native file chooser; "no display" without one.
AttachmentDialogs& native_attachment_dialogs();

void register_dialog_commands(shell::CommandRegistry& registry, AttachmentDialogs& dialogs);

}  // namespace tamsu::desktop::chat::attachments
