// GTK's form of the attachment dialogs.

#include <gtk/gtk.h>

#include <memory>

#include "tamsu/desktop/chat/attachments/dialogs.hpp"

namespace tamsu::desktop::chat::attachments {

namespace {

// The native chooser is a GObject, so its reference is dropped with g_object_unref, not delete.
// unique_ptr skips the deleter for null, which covers a failed creation.
struct Unref {
  void operator()(GtkFileChooserNative* dialog) const { g_object_unref(dialog); }
};
using Dialog = std::unique_ptr<GtkFileChooserNative, Unref>;

// Returns the reason there can be no dialog, or nothing when a display is open.
std::optional<std::string> no_display() {
  if (gdk_display_get_default() == nullptr) return std::string("no display");
  return std::nullopt;
}

// Both methods block in gtk_native_dialog_run until the user answers, so they belong on the thread
// that runs the GTK main loop.
class GtkAttachmentDialogs final : public AttachmentDialogs {
 public:
  Checked<std::vector<std::string>> choose_attachments() override {
    if (auto missing = no_display()) return Sentence{*missing};
    Dialog dialog(
        gtk_file_chooser_native_new("Choose attachments", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel"));
    if (!dialog) return Sentence{"the file chooser could not be created"};
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog.get()), TRUE);
    std::vector<std::string> paths;
    // Any other response counts as a cancel and returns an empty list, not a failure.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get())) != GTK_RESPONSE_ACCEPT) return paths;
    // The caller owns the list and its strings: each string is freed once copied, then the nodes.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog.get()));
    for (GSList* item = files; item != nullptr; item = item->next) {
      paths.emplace_back(static_cast<const char*>(item->data));
      g_free(item->data);
    }
    g_slist_free(files);
    return paths;
  }

  Checked<std::optional<std::string>> choose_save_path(const std::string& default_name) override {
    if (auto missing = no_display()) return Sentence{*missing};
    Dialog dialog(gtk_file_chooser_native_new("Save As", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel"));
    if (!dialog) return Sentence{"the file chooser could not be created"};
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
    // The confirmation matters because the later copy truncates an existing target.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, default_name.c_str());
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get())) != GTK_RESPONSE_ACCEPT) {
      return std::optional<std::string>();
    }
    char* file = gtk_file_chooser_get_filename(chooser);
    // A selection without a local path is treated like a cancel.
    if (file == nullptr) return std::optional<std::string>();
    std::string path(file);
    g_free(file);
    return std::optional<std::string>(std::move(path));
  }
};

}  // namespace

// The object is never deleted, so references held by command handlers stay valid until the process
// ends, even during static destruction.
AttachmentDialogs& native_attachment_dialogs() {
  static auto* dialogs = new GtkAttachmentDialogs();
  return *dialogs;
}

}  // namespace tamsu::desktop::chat::attachments
