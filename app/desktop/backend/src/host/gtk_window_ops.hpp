#pragma once
// The framework's window operations on a GTK window (main thread only).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "tamsu/desktop/shell/app.hpp"

namespace tamsu::desktop::host {

shell::WindowResult gtk_window_operate(GtkWindow* window, WebKitWebView* view, std::string_view op,
                                       const nlohmann::json& args, nlohmann::json& out);

}  // namespace tamsu::desktop::host
