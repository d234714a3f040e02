// The platform's floor for the desktop window: a GTK 3 window holding one
// WebKitGTK 4.1 view and nothing of ours. Given "--focused" its page holds
// one focused text field (the caret blinks, as in a focused composer); given
// "--url URL" it loads that page; given "--pages DIR" it shows the files of
// DIR (a built web interface) as "tamsu://localhost/", with no bridge to a
// back end; given "--script JS" it runs JS before each page's own scripts;
// given "--automation" WebKitWebDriver may drive it, as it drives the desktop
// program in the window flows; given "--size WxH" it opens at that size
// (1200×800 by default); given "--polls PLAN" its own page (empty or focused)
// runs the desktop page's idle schedule with nothing of ours: PLAN is
// "every:sent:reply,..." and each second tick k posts, for each entry whose
// `every` divides k, one script message of `sent` characters to a minimal
// handler here that answers with `reply` characters of JSON, which the page
// parses. Each "--piece NAME" takes one piece of the desktop window into
// this one, so each piece's idle cost can be told apart. Of its set-up:
// "transparent" (a see-through view in an app-paintable window), "backdrop"
// (the view over a drawing area in an overlay), "media" (media stream and
// WebRTC on), "viewer" (the document-viewer cache model), "pressure" (the
// memory-pressure settings), "ram" (the engine's forced memory size),
// "umask" (the web processes started under umask 077), "data" (website data
// kept in folders of the home), and two it sets on a desktop without a GPU:
// "software" (no accelerated compositing) and "classic-scrollbars" (GTK's
// overlay scrolling off). Of its page's weight: "heap" (some 40 MiB of
// script objects kept), "dom" (3,000 rows of text under the page's field or
// paragraph), "hidden" (those rows not drawn), "scroller" (those rows in a
// scrolled box), "layer" (the focused field in a compositing layer of its
// own), "placeholder" (the composer's placeholder in the field), "wide" (the
// field at the composer's width and look).
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

static gboolean has_piece(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], "--piece") == 0 && strcmp(argv[i + 1], name) == 0) return TRUE;
  return FALSE;
}

static gboolean draw_backdrop(GtkWidget* area, cairo_t* cr, gpointer unused) {
  (void)area;
  (void)unused;
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgb(cr, 0.96, 0.95, 0.91);
  cairo_paint(cr);
  return FALSE;
}

// A file of the pages' folder, as the desktop program serves its own pages.
static void serve_file(WebKitURISchemeRequest* request, gpointer folder) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  gchar* file_path = g_build_filename((const char*)folder, path != NULL && strcmp(path, "/") != 0 ? path : "index.html",
                                      NULL);
  GFile* file = g_file_new_for_path(file_path);
  GFileInputStream* stream = g_file_read(file, NULL, NULL);
  GFileInfo* info = stream != NULL ? g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_SIZE, 0, NULL, NULL) : NULL;
  if (info == NULL) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  } else {
    gchar* type = g_content_type_guess(file_path, NULL, 0, NULL);
    gchar* mime = g_content_type_get_mime_type(type);
    if (g_str_has_suffix(file_path, ".js")) {
      g_free(mime);
      mime = g_strdup("text/javascript");
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), g_file_info_get_size(info));
    webkit_uri_scheme_response_set_content_type(response, mime);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "tamsu://localhost");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_free(mime);
    g_free(type);
    g_object_unref(info);
  }
  if (stream != NULL) g_object_unref(stream);
  g_object_unref(file);
  g_free(file_path);
}

// Answers a poll at once with a JSON text of the length the message asks for.
static gboolean answer_poll(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer unused) {
  (void)content;
  (void)unused;
  char* text = jsc_value_to_string(value);
  long length = 0;
  const char* key = strstr(text, "\"reply\":");
  if (key != NULL) length = strtol(key + 8, NULL, 10);
  g_free(text);
  GString* out = g_string_new("{\"ok\":true,\"value\":\"");
  while ((long)out->len < length - 2) g_string_append_c(out, 'x');
  g_string_append(out, "\"}");
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), out->str);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  g_string_free(out, TRUE);
  return TRUE;
}

// The page's side of "--polls": a one-second timer posting the plan's messages.
static const char kPollScript[] =
    "<script>const plan = '%s'.split(',').filter(Boolean).map((e) => e.split(':').map(Number));"
    "let tick = 0;"
    "setInterval(() => { tick += 1;"
    "  for (const [every, sent, reply] of plan) if (tick %% every === 0) {"
    "    const head = '{\"reply\":' + reply + ',\"pad\":\"';"
    "    window.webkit.messageHandlers.bench.postMessage(head + 'x'.repeat(Math.max(0, sent - head.length - 2)) + "
    "'\"}').then(JSON.parse);"
    "  } }, 1000);</script>";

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
  const char* pages = NULL;
  const char* script = NULL;
  const char* polls = NULL;
  int width = 1200, height = 800;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--focused") == 0) focused = TRUE;
    if (strcmp(argv[i], "--automation") == 0) automation = TRUE;
    if (strcmp(argv[i], "--url") == 0 && i + 1 < argc) url = argv[++i];
    if (strcmp(argv[i], "--pages") == 0 && i + 1 < argc) pages = argv[++i];
    if (strcmp(argv[i], "--script") == 0 && i + 1 < argc) script = argv[++i];
    if (strcmp(argv[i], "--polls") == 0 && i + 1 < argc) polls = argv[++i];
    if (strcmp(argv[i], "--size") == 0 && i + 1 < argc && sscanf(argv[++i], "%dx%d", &width, &height) != 2)
      return 2;
  }
  if (has_piece(argc, argv, "classic-scrollbars"))
    g_object_set(gtk_settings_get_default(), "gtk-overlay-scrolling", FALSE, NULL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  const gboolean transparent = has_piece(argc, argv, "transparent");
  if (transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen) != NULL)
      gtk_widget_set_visual(window, gdk_screen_get_rgba_visual(screen));
    gtk_widget_set_app_paintable(window, TRUE);
  }
  if (has_piece(argc, argv, "ram")) g_setenv("JSC_forceRAMSize", "268435456", TRUE);
  WebKitWebContext* context = webkit_web_context_get_default();
  if (has_piece(argc, argv, "pressure") || has_piece(argc, argv, "data")) {
    WebKitWebsiteDataManager* data = NULL;
    if (has_piece(argc, argv, "data")) {
      gchar* base = g_build_filename(g_get_user_data_dir(), "bare-window", NULL);
      gchar* cache = g_build_filename(g_get_user_cache_dir(), "bare-window", NULL);
      data = webkit_website_data_manager_new("base-data-directory", base, "base-cache-directory", cache, NULL);
      g_free(base);
      g_free(cache);
    }
    WebKitMemoryPressureSettings* memory = NULL;
    if (has_piece(argc, argv, "pressure")) {
      memory = webkit_memory_pressure_settings_new();
      webkit_memory_pressure_settings_set_memory_limit(memory, 300);
      webkit_memory_pressure_settings_set_conservative_threshold(memory, 0.25);
      webkit_memory_pressure_settings_set_strict_threshold(memory, 0.33);
      webkit_memory_pressure_settings_set_kill_threshold(memory, 0);
      webkit_memory_pressure_settings_set_poll_interval(memory, 30);
    }
    context = data != NULL ? WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                             "memory-pressure-settings", memory, NULL))
                           : WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings",
                                                             memory, NULL));
    if (memory != NULL) webkit_memory_pressure_settings_free(memory);
    if (data != NULL) g_object_unref(data);
  }
  if (has_piece(argc, argv, "viewer")) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_automation_allowed(context, automation);
  if (pages != NULL) {
    webkit_web_context_register_uri_scheme(context, "tamsu", serve_file, (gpointer)pages, NULL);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "tamsu");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tamsu");
    url = "tamsu://localhost/";
  }
  // The desktop window makes its view, and with it WebKit's processes, under a private umask.
  const gboolean private_umask = has_piece(argc, argv, "umask");
  const mode_t previous = private_umask ? umask(077) : 0;
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "is-controlled-by-automation", automation, NULL));
  if (transparent) {
    const GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  }
  if (has_piece(argc, argv, "software"))
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (has_piece(argc, argv, "media")) {
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webrtc(settings, TRUE);
  }
  if (automation) g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), view);
  if (script != NULL) {
    WebKitUserScript* own = webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view)), own);
    webkit_user_script_unref(own);
  }
  if (polls != NULL) {
    if (strspn(polls, "0123456789:,") != strlen(polls)) return 2;
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", NULL);
    g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(answer_poll), NULL);
  }
  if (has_piece(argc, argv, "backdrop")) {
    GtkWidget* overlay = gtk_overlay_new();
    GtkWidget* area = gtk_drawing_area_new();
    g_signal_connect(area, "draw", G_CALLBACK(draw_backdrop), NULL);
    gtk_container_add(GTK_CONTAINER(overlay), area);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), view);
    gtk_container_add(GTK_CONTAINER(window), overlay);
  } else {
    gtk_container_add(GTK_CONTAINER(window), view);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  if (url != NULL) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  } else {
    gchar* poll_script = polls != NULL ? g_strdup_printf(kPollScript, polls) : g_strdup("");
    // The page's own weight: a script heap of the size the desktop page keeps, and a document of its size.
    const char* heap = has_piece(argc, argv, "heap") ? "<script>window.kept = []; for (let i = 0; i < 400000; i += 1) "
                                                       "window.kept.push({i, s: 'x' + i, a: [i, i + 1]});</script>"
                                                     : "";
    const char* dom = has_piece(argc, argv, "dom") ? "<div id=rows></div><script>for (let i = 0; i < 3000; i += 1) "
                                                     "{ const d = document.createElement('div'); d.textContent = "
                                                     "'row ' + i; rows.append(d); }</script>"
                                                   : "";
    gchar* field = g_strdup_printf(
        "<textarea autofocus%s style='%s%s'></textarea>",
        has_piece(argc, argv, "placeholder") ? " placeholder='Send your message, use @ to mention…'" : "",
        has_piece(argc, argv, "layer") ? "will-change: transform;" : "",
        has_piece(argc, argv, "wide") ? "width: 1000px; min-height: 40px; padding: 8px; border-radius: 10px; "
                                        "border: 1px solid #ccc; font: 14px/1.45 system-ui; resize: none"
                                      : "");
    gchar* html = g_strconcat(focused ? field : "<p>Tamsu</p>",
                              focused ? "<script>document.querySelector('textarea').focus()</script>" : "",
                              has_piece(argc, argv, "hidden") ? "<style>#rows { display: none }</style>" : "",
                              has_piece(argc, argv, "scroller") ? "<style>#rows { height: 600px; overflow: auto }</style>"
                                                                : "",
                              dom, heap, poll_script, NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, "about:blank");
    g_free(html);
    g_free(field);
    g_free(poll_script);
  }
  gtk_widget_show_all(window);
  if (private_umask) umask(previous);
  gtk_widget_grab_focus(view);
  gtk_main();
  return 0;
}
