// The platform's floor for the desktop window: a GTK 3 window holding one
// WebKitGTK 4.1 view and nothing of ours. Given "--focused" its page holds
// one focused text field (the caret blinks, as in a focused composer); given
// "--url URL" it loads that page; given "--automation" WebKitWebDriver may
// drive it, as it drives the desktop program in the window flows.
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static WebKitWebView* automation_view(WebKitAutomationSession* session, gpointer view) {
  (void)session;
  return WEBKIT_WEB_VIEW(view);
}

static void automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer view) {
  (void)context;
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), view);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  gboolean focused = FALSE, automation = FALSE;
  const char* url = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--focused") == 0) focused = TRUE;
    if (strcmp(argv[i], "--automation") == 0) automation = TRUE;
    if (strcmp(argv[i], "--url") == 0 && i + 1 < argc) url = argv[++i];
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_automation_allowed(context, automation);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "is-controlled-by-automation", automation, NULL));
  if (automation) g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), view);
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
