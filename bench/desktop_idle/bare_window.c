// The platform's floor for the desktop window: a GTK 3 window holding one
// WebKitGTK 4.1 view and nothing of ours. Given "--focused" its page holds
// one focused text field (the caret blinks, as in a focused composer); given
// "--url URL" it loads that page.
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const gboolean focused = argc > 1 && strcmp(argv[1], "--focused") == 0;
  const char* url = argc > 2 && strcmp(argv[1], "--url") == 0 ? argv[2] : NULL;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  if (url != NULL)
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  else
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              focused ? "<textarea autofocus></textarea><script>document.querySelector('textarea')"
                                        ".focus()</script>"
                                      : "<p>Tamsu</p>",
                              "about:blank");
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_main();
  return 0;
}
