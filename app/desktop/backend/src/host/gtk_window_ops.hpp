#pragma once
// The framework's window operations on a GTK window (main thread only).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "tamsu/desktop/shell/app.hpp"
#include "tamsu/desktop/windows/auth_window.hpp"

namespace tamsu::desktop::host {

// `sizing`: the main window's sizing port, through which the page's minimum size is kept at or above its
// surface's; null for the other windows, whose minimum is the page's.
shell::WindowResult gtk_window_operate(GtkWindow* window, WebKitWebView* view, std::string_view op,
                                       const nlohmann::json& args, nlohmann::json& out,
                                       windows::WindowPort* sizing = nullptr);

}  // namespace tamsu::desktop::host
