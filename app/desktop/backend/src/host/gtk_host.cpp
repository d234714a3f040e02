// The GTK and WebKitGTK forms of the application, its windows and the main
// thread, and the program built on them.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gtk_window_ops.hpp"
#include "main_loop_jobs.hpp"
#include "render_modes.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/desktop/app_config/app_config.hpp"
#include "tamsu/desktop/framework/plugin_calls.hpp"
#include "tamsu/desktop/host/host.hpp"
#include "tamsu/desktop/host/run_events.hpp"
#include "tamsu/desktop/shell/asset_table.hpp"
#include "tamsu/desktop/shell/assets.hpp"
#include "tamsu/desktop/shell/async_runtime.hpp"
#include "tamsu/desktop/shell/bridge.hpp"
#include "tamsu/desktop/shell/edition.hpp"
#include "tamsu/desktop/shell/exit_signals.hpp"
#include "tamsu/desktop/shell/identity.hpp"
#include "tamsu/desktop/windows/auth_window.hpp"
#include "tamsu/desktop/windows/window_backdrop.hpp"
#include "tamsu/desktop/windows/window_lifecycle.hpp"
#include "web_context.hpp"

namespace tamsu::desktop::host {

using shell::App;
using shell::application_identifier;
using shell::Asset;
using shell::AssetScope;
using shell::AssetSource;
using shell::AssetTable;
using shell::AsyncRuntime;
using shell::Backdrop;
using shell::bridge_reply_text;
using shell::bridge_script;
using shell::bridge_token;
using shell::BridgeRead;
using shell::CommandDispatcher;
using shell::CommandOutcome;
using shell::CommandRegistry;
using shell::CommandReply;
using shell::CommandTableError;
using shell::content_security_policy;
using shell::default_app_data_dir;
using shell::Edition;
using shell::edition_from_environment;
using shell::EmbeddedAssets;
using shell::event_script;
using shell::exit_signal_fd;
using shell::install_exit_signals;
using shell::is_app_page;
using shell::kAppOrigin;
using shell::kBridgeEventName;
using shell::kBridgeHandlerName;
using shell::kBridgeMessageName;
using shell::kBridgeRefusalName;
using shell::kBridgeValueName;
using shell::kCommandRuntimeThreads;
using shell::kForeignMessage;
using shell::kPageBridgeFolder;
using shell::kProductName;
using shell::kRestartExitCode;
using shell::MainThread;
using shell::read_bridge_message;
using shell::ReplyGather;
using shell::Rgba;
using shell::SharedState;
using shell::StartupHooks;
using shell::Window;
using shell::WindowResult;
using shell::WindowSpec;

namespace {

void report(const std::string& line) {
  fmt::print(stderr, "{}\n", line);
  std::fflush(stderr);
}

// The page's storage (IndexedDB, local storage, caches) is this user's alone.
// Its folders are the ones WebKit gives a program by default (the program's
// name under the user's data and cache folders), made 0700 before WebKit
// writes there and closed when an earlier version left them open.
WebKitWebsiteDataManager* private_web_data() {
  const char* program = g_get_prgname() != nullptr ? g_get_prgname() : "tamsu-desktop";
  const std::string data = (std::filesystem::path(g_get_user_data_dir()) / program).string();
  const std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / program).string();
  for (const std::string& folder : {data, cache}) {
    std::error_code ec;
    core::fs::create_private_directories(folder, ec);
    if (ec) report(fmt::format("[tamsu] Unable to create the web view's data folder {}: {}", folder, ec.message()));
    core::fs::close_own_directory(folder);
  }
  return webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
                                         nullptr);
}

// Whether `folder` holds a module WebKit's web processes can load as theirs:
// a file named as WebKit looks for them (".so") that opens and has the web
// processes' entry. An empty folder, or one whose file is no module, leaves
// the page's messages to WebKit's own handler instead of to a module none
// loaded. Opened here without running anything of it, and closed again.
bool loadable_page_bridge(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() != ".so" || !entry.is_regular_file(ec)) continue;
    void* module = ::dlopen(entry.path().c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (module == nullptr) {
      report(fmt::format("[tamsu] {} is no module of the web processes: {}", entry.path().string(), ::dlerror()));
      continue;
    }
    const bool entry_point = ::dlsym(module, "webkit_web_extension_initialize") != nullptr;
    ::dlclose(module);
    if (entry_point) return true;
  }
  return false;
}

// Jobs run from the default main context's idle sources. One for the
// process, never destroyed: a reply answered by a blocking job after the host
// has gone still posts here, and the job just waits unrun.
class GtkMainThread final : public MainThread {
 public:
  void post(std::function<void()> job) override { add_main_job(G_PRIORITY_DEFAULT, 0, std::move(job)); }
};

GtkMainThread& process_main_thread() {
  static auto* main = new GtkMainThread();
  return *main;
}

// The configuration the application starts from: its identity, the main
// window and the pages' source.
struct AppContext {
  std::string identifier;
  WindowSpec main_window;
  std::shared_ptr<const AssetSource> assets;
  // Run before every page's own scripts, after the bridge (empty: none).
  std::string page_script;
};

AppContext build_app_context(const AssetTable& table) {
  const auto& config = app_config::desktop_config();
  const auto* settings = app_config::window_settings(config, windows::kMainWindowLabel);
  if (settings == nullptr) throw app_config::ConfigError("the configuration has no main window");
  AppContext context;
  context.identifier = std::string(application_identifier());
  WindowSpec& main = context.main_window;
  main.label = settings->label;
#ifdef TAMSU_DESKTOP_DEV_URL
  main.url = config.dev_url;
#else
  main.url = std::string(kAppOrigin) + "/";
#endif
  main.title = settings->title;
  main.width = settings->width;
  main.height = settings->height;
  main.min_width = settings->min_width;
  main.min_height = settings->min_height;
  // The page paints its own panes over the native backdrop.
  main.transparent = true;
  main.resizable = settings->resizable;
  main.decorated = settings->decorations;
  main.visible = settings->visible;
  context.assets = std::make_shared<EmbeddedAssets>(table);
  return context;
}

class GtkHost;

// A user message's text, which must be UTF-8: each byte of `text` that is
// not (a command's value may carry others' bytes) becomes U+FFFD.
GVariant* utf8_variant(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return g_variant_new_string(text.c_str());
  return g_variant_new_take_string(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
}

class GtkWebWindow final : public Window {
 public:
  GtkWebWindow(GtkHost& host, const WindowSpec& spec);
  ~GtkWebWindow() override;

  std::string_view label() const override { return label_; }
  bool is_visible() const override { return window_ != nullptr && gtk_widget_get_visible(window_); }
  WindowResult show() override {
    if (window_ == nullptr) return gone();
    gtk_widget_show(window_);
    return std::nullopt;
  }
  WindowResult hide() override {
    if (window_ == nullptr) return gone();
    gtk_widget_hide(window_);
    return std::nullopt;
  }
  WindowResult unminimize() override {
    if (window_ == nullptr) return gone();
    gtk_window_deiconify(GTK_WINDOW(window_));
    return std::nullopt;
  }
  WindowResult focus() override {
    if (window_ == nullptr) return gone();
    gtk_window_present(GTK_WINDOW(window_));
    return std::nullopt;
  }
  WindowResult current_url(std::string& out) const override {
    const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
    if (uri == nullptr) return std::string("The window has no page loaded");
    out = uri;
    return std::nullopt;
  }
  WindowResult set_backdrop(const Backdrop& backdrop) override {
    if (view_ == nullptr) return std::string("Native webview unavailable");
    if (area_ == nullptr) return std::string("Native content container unavailable");
    backdrop_ = backdrop;
    gtk_widget_queue_draw(area_);
    return std::nullopt;
  }

  windows::WindowPort* sizing_port() override { return window_ != nullptr ? sizing_.get() : nullptr; }
  WindowResult operate(std::string_view op, const nlohmann::json& args, nlohmann::json& out) {
    if (window_ == nullptr) return gone();
    return gtk_window_operate(GTK_WINDOW(window_), view_, op, args, out,
                              label_ == windows::kMainWindowLabel ? sizing_.get() : nullptr);
  }

  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }
  void destroy() {
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

 private:
  static WindowResult gone() { return std::string("The window is gone"); }
  static gboolean on_draw(GtkWidget* area, cairo_t* cr, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);
  // Hands the page's message `text` (null when it came from no page of ours)
  // to its command; `answer` sends the reply's text, `refuse` a refusal's.
  void take_message(const char* text, std::function<void(const std::string&)> answer,
                    const std::function<void(const std::string&)>& refuse);
  static gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer);
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer self);

  GtkHost& host_;
  std::string label_;
  std::string token_;
  std::shared_ptr<ReplyGather> answers_ = ReplyGather::make(main_loop_reply_clock());
  GtkWidget* window_ = nullptr;
  GtkWidget* area_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Until the page reports its columns: a plain light window.
  Backdrop backdrop_{0, {255, 255, 255}, 0, {0, 0, 0, 0}};
  std::unique_ptr<windows::WindowPort> sizing_;
  windows::ContentSize fitted_;
  // Held until the first page has taken it.
  WebKitUserScript* first_page_script_ = nullptr;
  int last_width_ = 0;
  int last_height_ = 0;
};

class GtkHost final : public App, public framework::FrameworkHost {
 public:
  GtkHost(AppContext context, LaunchOptions options, std::filesystem::path executable, StartupHooks hooks,
          SharedState& state, CommandRegistry registry, asio::any_io_executor runtime, updater::ReleaseSettings release,
          const app_config::Config& config, std::future<RenderModes> render_modes)
      : context_(std::move(context)),
        options_(std::move(options)),
        executable_(std::move(executable)),
        hooks_(std::move(hooks)),
        run_events_(*this, hooks_.publish_stored_offline_on_exit),
        dispatcher_(std::move(registry), *this, state, std::move(runtime)),
        plugins_(config, *this, *this, std::move(release)),
        render_modes_chosen_(std::move(render_modes)) {}

  ~GtkHost() override {
    windows_.clear();
    if (web_context_ != nullptr) g_object_unref(web_context_);
    if (app_ != nullptr) g_object_unref(app_);
  }

  int run(const char* argv0);

  // App
  MainThread& main_thread() override { return main_; }
  Window* window(std::string_view label) override {
    for (auto& w : windows_) {
      if (w->label() == label) return w.get();
    }
    return nullptr;
  }
  std::vector<Window*> windows() override {
    std::vector<Window*> out;
    for (auto& w : windows_) out.push_back(w.get());
    return out;
  }
  WindowResult create_window(const WindowSpec& spec) override {
    if (window(spec.label) != nullptr) return fmt::format("a window labelled {} already exists", spec.label);
    windows_.push_back(std::make_unique<GtkWebWindow>(*this, spec));
    return std::nullopt;
  }
  WindowResult destroy_window(std::string_view label) override {
    auto* w = static_cast<GtkWebWindow*>(window(label));
    if (w == nullptr) return fmt::format("no window labelled {}", label);
    w->destroy();  // its destroy signal takes it off the list
    return std::nullopt;
  }
  bool emit(std::string_view event, const nlohmann::json& payload) override {
    main_.post([this, script = event_script(event, payload)] {
      for (auto& w : windows_) {
        const char* uri = webkit_web_view_get_uri(w->view());
        if (uri == nullptr || !is_app_page(uri)) continue;
        run_event(w->view(), script);
      }
    });
    return true;
  }
  // FrameworkHost
  WindowResult operate(std::string_view label, std::string_view op, const nlohmann::json& args,
                       nlohmann::json& out) override {
    auto* w = static_cast<GtkWebWindow*>(window(label));
    if (w == nullptr) return fmt::format("no window labelled {}", label);
    return w->operate(op, args, out);
  }
  bool emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
    main_.post([this, label = std::string(label), script = event_script(event, payload)] {
      auto* w = static_cast<GtkWebWindow*>(window(label));
      const char* uri = w != nullptr ? webkit_web_view_get_uri(w->view()) : nullptr;
      if (uri == nullptr || !is_app_page(uri)) return;
      run_event(w->view(), script);
    });
    return true;
  }
  std::vector<std::string> start_links() const override { return start_links_; }
  void request_exit(std::optional<int> code) override {
    main_.post([this, code] {
      if (exiting_) return;
      exiting_ = true;
      run_events_.exit_requested(code);
      exit_status_ = code.value_or(0);
      g_application_quit(G_APPLICATION(app_));
    });
  }
  WindowResult allow_asset_directory(const std::filesystem::path& folder) override { return scope_.allow(folder); }
  const std::filesystem::path& executable() const override { return executable_; }

  // For the windows.
  WebKitWebContext* web_context() const { return web_context_; }
  bool automation() const { return options_.automation; }
  RunEvents& run_events() { return run_events_; }
  CommandDispatcher& dispatcher() { return dispatcher_; }
  framework::PluginCalls& plugins() { return plugins_; }
  const std::string& page_script() const { return context_.page_script; }
  const RenderModes& render_modes() const { return render_modes_; }
  // Whether the web processes' module takes the page's messages and events.
  bool page_bridge() const { return page_bridge_; }
  // Runs an event's script in the view's page.
  void run_event(WebKitWebView* view, const std::string& script) const {
    if (page_bridge_) {
      webkit_web_view_send_message_to_page(view, webkit_user_message_new(kBridgeEventName, utf8_variant(script)),
                                           nullptr, nullptr, nullptr);
      return;
    }
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  void forget(GtkWebWindow* window) {
    const std::string label(window->label());
    std::erase_if(windows_, [window](const auto& w) { return w.get() == window; });
    // The windows left learn that it is gone: an opener drops what it kept for that window.
    for (const auto& w : windows_) emit_to(w->label(), "tamsu://window-destroyed", {{"label", label}});
  }
  GtkApplication* application() const { return app_; }

 private:
  static void on_startup(GApplication*, gpointer self);
  static void on_activate(GApplication*, gpointer self);
  static void on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer self);
  static gboolean on_name_lost(GApplication*, gpointer self);
  static void on_main_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_page_loaded_timeout(gpointer self);
  static gboolean on_signal(gint fd, GIOCondition condition, gpointer self);
  static void on_quit_action(GSimpleAction*, GVariant*, gpointer self);
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);

  void start();
  void take_render_modes();
  void after_main_page_load();
  void main_page_loaded();

  AppContext context_;
  LaunchOptions options_;
  std::filesystem::path executable_;
  StartupHooks hooks_;
  GtkMainThread& main_ = process_main_thread();
  AssetScope scope_;
  RunEvents run_events_;
  CommandDispatcher dispatcher_;
  framework::PluginCalls plugins_;
  // Chosen from the GL renderer while the program starts.
  std::future<RenderModes> render_modes_chosen_;
  RenderModes render_modes_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::unique_ptr<GtkWebWindow>> windows_;
  std::vector<std::string> start_links_;
  bool started_ = false;
  bool activated_ = false;
  bool page_loaded_ = false;
  bool page_bridge_ = false;
  guint page_load_timeout_ = 0;
  bool exiting_ = false;
  int exit_status_ = 0;
};

GtkWebWindow::GtkWebWindow(GtkHost& host, const WindowSpec& spec)
    : host_(host), label_(spec.label), token_(bridge_token()) {
  window_ = gtk_application_window_new(host.application());
  GtkWindow* win = GTK_WINDOW(window_);
  sizing_ = windows::gtk_window_port(win);
  gtk_window_set_title(win, spec.title.c_str());
  // A window larger than its screen's work area opens shrunk to it.
  fitted_ = windows::fit_new_window(
      {double(spec.width), double(spec.height), double(spec.min_width), double(spec.min_height)}, sizing_->work_area());
  gtk_window_set_default_size(win, int(fitted_.width), int(fitted_.height));
  if (fitted_.min_width > 0 || fitted_.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = int(fitted_.min_width);
    geometry.min_height = int(fitted_.min_height);
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (spec.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(win, spec.resizable);
  gtk_window_set_decorated(win, spec.decorated);
  if (spec.transparent) {
    // With a compositor the window itself may be see-through.
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (gdk_screen_is_composited(screen)) {
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    }
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge = bridge_script(token_, label_);
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!host.page_script().empty()) {
    WebKitUserScript* shared = webkit_user_script_new(host.page_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, shared);
    webkit_user_script_unref(shared);
  }
  if (spec.initialization_script) {
    WebKitUserScript* own =
        webkit_user_script_new(spec.initialization_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, own);
    webkit_user_script_unref(own);
  }
  if (spec.first_page_script) {
    first_page_script_ = webkit_user_script_new(spec.first_page_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, first_page_script_);
  }
  // Without the web processes' module, WebKit's own handler takes the page's messages.
  if (!host.page_bridge()) {
    const std::string handler(kBridgeHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_message), this);
  }

  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host.web_context(), "user-content-manager",
                                   content, "is-controlled-by-automation", host.automation() ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  if (spec.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_policy), this);
  if (host.page_bridge()) g_signal_connect(view_, "user-message-received", G_CALLBACK(on_user_message), this);
  // Calls capture the camera and microphone and run a WebRTC peer; under
  // automation (the window tests) the capture devices are WebKit's own fakes.
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  if (host.automation()) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  if (!host.render_modes().accelerated_compositing)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);

  // The backdrop is drawn under the web view, which shows it through its
  // transparent areas.
  GtkWidget* overlay = gtk_overlay_new();
  area_ = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(overlay), area_);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window_), overlay);
  g_signal_connect(area_, "draw", G_CALLBACK(on_draw), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  if (first_page_script_ != nullptr) g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

  webkit_web_view_load_uri(view_, spec.url.c_str());
  gtk_widget_show_all(overlay);
  if (spec.visible) gtk_window_present(win);
}

GtkWebWindow::~GtkWebWindow() {
  if (first_page_script_ != nullptr) webkit_user_script_unref(first_page_script_);
  if (window_ != nullptr) {
    GtkWidget* w = window_;
    window_ = nullptr;
    g_signal_handlers_disconnect_by_data(w, this);
    gtk_widget_destroy(w);
  }
}

gboolean GtkWebWindow::on_draw(GtkWidget* area, cairo_t* cr, gpointer self) {
  const Backdrop& b = static_cast<GtkWebWindow*>(self)->backdrop_;
  const windows::Rect bounds{0, 0, static_cast<double>(gtk_widget_get_allocated_width(area)),
                             static_cast<double>(gtk_widget_get_allocated_height(area))};
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, b.background.red / 255.0, b.background.green / 255.0, b.background.blue / 255.0, 1.0);
  cairo_paint(cr);
  const auto layout = windows::backdrop_layout(bounds, b);
  if (layout.pane_visible) {
    const Rgba& t = b.session_background;
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_set_source_rgba(cr, t.red / 255.0, t.green / 255.0, t.blue / 255.0, t.alpha / 255.0);
    cairo_rectangle(cr, layout.pane.x, layout.pane.y, layout.pane.width, layout.pane.height);
    cairo_fill(cr);
  }
  return FALSE;
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  return w->host_.run_events().close_requested(w->label_) ? TRUE : FALSE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (w->view_ != nullptr) g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view_), w);
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->area_ = nullptr;
  w->host_.forget(w);  // deletes w
}

// The first page has its script once its document is committed: a reload or a later page goes without it.
void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (event != WEBKIT_LOAD_COMMITTED || w->first_page_script_ == nullptr) return;
  webkit_user_content_manager_remove_script(webkit_web_view_get_user_content_manager(view), w->first_page_script_);
  webkit_user_script_unref(std::exchange(w->first_page_script_, nullptr));
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load_changed), self);
}

gboolean GtkWebWindow::on_map(GtkWidget*, GdkEvent*, gpointer self) {
  // Shown, with its title bar known: the whole frame inside its monitor's work area.
  auto* w = static_cast<GtkWebWindow*>(self);
  windows::keep_inside_work_area(*w->sizing_, w->fitted_.min_width, w->fitted_.min_height);
  return FALSE;
}

gboolean GtkWebWindow::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self) {
  // The page learns its window's size in device pixels, as the framework's
  // resize event tells it; only a change of size is sent.
  auto* w = static_cast<GtkWebWindow*>(self);
  const int scale = gtk_widget_get_scale_factor(widget);
  const int width = event->width * scale, height = event->height * scale;
  if (width != w->last_width_ || height != w->last_height_) {
    w->last_width_ = width;
    w->last_height_ = height;
    w->host_.emit_to(w->label_, "tamsu://window-resized", {{"width", width}, {"height", height}});
  }
  return FALSE;
}

void GtkWebWindow::take_message(const char* text, std::function<void(const std::string&)> answer,
                                const std::function<void(const std::string&)>& refuse) {
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  BridgeRead read{std::nullopt, std::string(kForeignMessage)};
  if (text != nullptr && uri != nullptr && is_app_page(uri)) read = read_bridge_message(text, token_);
  auto& message = read.message;
  if (!message) return refuse(read.refusal);
  CommandReply reply(
      message->name, host_.main_thread(),
      answers_->join([answer = std::move(answer)](CommandOutcome outcome) { answer(bridge_reply_text(outcome)); }));
  if (framework::is_plugin_call(message->name)) {
    host_.plugins().invoke(message->name, message->args, label_, std::move(reply));
  } else {
    host_.dispatcher().invoke(message->name, std::move(message->args), label_, std::move(reply));
  }
}

gboolean GtkWebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) {
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  auto answer = [js, reply](const std::string& out) {
    JSCValue* reply_text = jsc_value_new_string(js, out.c_str());
    webkit_script_message_reply_return_value(reply, reply_text);
    g_object_unref(reply_text);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  };
  auto refuse = [js, reply](const std::string& refusal) {
    webkit_script_message_reply_return_error_message(reply, refusal.c_str());
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  };
  static_cast<GtkWebWindow*>(self)->take_message(text, std::move(answer), refuse);
  g_free(text);
  return TRUE;
}

gboolean GtkWebWindow::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
  if (std::string_view(webkit_user_message_get_name(message)) != kBridgeMessageName) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  const char* text = parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)
                         ? g_variant_get_string(parameters, nullptr)
                         : nullptr;
  g_object_ref(message);
  const auto send = [message](const char* name, const std::string& out) {
    webkit_user_message_send_reply(message, webkit_user_message_new(name, utf8_variant(out)));
    g_object_unref(message);
  };
  auto answer = [send](const std::string& out) { send(kBridgeValueName, out); };
  auto refuse = [send](const std::string& refusal) { send(kBridgeRefusalName, refusal); };
  static_cast<GtkWebWindow*>(self)->take_message(text, std::move(answer), refuse);
  return TRUE;
}

gboolean GtkWebWindow::on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  // Only the application's own page may use the camera and microphone (and
  // read the device names); every other request keeps WebKit's refusal.
  const char* uri = webkit_web_view_get_uri(view);
  const bool own = uri != nullptr && is_app_page(uri);
  if (own && (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request))) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  return FALSE;
}

gboolean GtkWebWindow::on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
  // Pages stay on the application's own origin; other addresses open through
  // the opener's command, never in a window of ours.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* request =
        webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(navigation));
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri == nullptr || !is_app_page(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void GtkHost::on_app_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Only the host localhost is the application; any other answers 404.
  std::optional<Asset> asset;
  if (uri != nullptr && is_app_page(uri)) asset = host->context_.assets->find(path != nullptr ? path : "");
  const bool served = asset.has_value();
  if (!served) asset = Asset{"Not found", "text/plain", {}};
  const gssize length = static_cast<gssize>(asset->bytes.size());
  // The stream reads the decoded file itself instead of a copy of it (a script chunk is up to a MiB).
  auto* owned = new std::string(std::move(asset->bytes));
  GBytes* body = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, served ? 200 : 404, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Module scripts load in CORS mode: the application's own origin may read them.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
  if (!asset->content_security_policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkHost::on_asset_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::filesystem::path> file;
  if (path != nullptr) {
    if (char* decoded = g_uri_unescape_string(path, nullptr)) {
      file = host->scope_.resolve(decoded);
      g_free(decoded);
    }
  }
  GFileInputStream* stream = nullptr;
  struct stat st {};
  if (file && ::stat(file->c_str(), &st) == 0) {
    GFile* gfile = g_file_new_for_path(file->c_str());
    stream = g_file_read(gfile, nullptr, nullptr);
    g_object_unref(gfile);
  }
  if (stream == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "the file is not in an allowed folder");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gchar* content_type = g_content_type_guess(file->c_str(), nullptr, 0, nullptr);
  gchar* mime = g_content_type_get_mime_type(content_type);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), st.st_size);
  webkit_uri_scheme_response_set_content_type(response, mime != nullptr ? mime : "application/octet-stream");
  // A file shown from here never runs as a page of the application; the application may read it (a picture it
  // draws into a canvas, or copies), as it reads these files through its commands.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", "sandbox");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_free(mime);
  g_free(content_type);
}

void GtkHost::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kProductName.data());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
}

WebKitWebView* GtkHost::on_automation_view(WebKitAutomationSession*, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  auto* main = static_cast<GtkWebWindow*>(host->window(windows::kMainWindowLabel));
  return main != nullptr ? main->view() : nullptr;
}

void GtkHost::start() {
  started_ = true;
  // The secret store's connection (round trips on the bus and its session's
  // key exchange) is opened and the stored session read beside the web
  // context's making: the window, whose shape depends on it, waits for that
  // read, and the page's first ask finds it made.
  const Edition edition = edition_from_environment();
  std::future<void> secret_store_opened;
  if (edition == Edition::Cloud && hooks_.open_secret_store_and_read_session) {
    default_app_data_dir();
    secret_store_opened = std::async(std::launch::async, hooks_.open_secret_store_and_read_session);
  }
  take_render_modes();
  WebKitWebsiteDataManager* data = private_web_data();
  web_context_ = make_web_context(data);
  g_object_unref(data);
  {
    // The page's end of the bridge, where the program carries one that loads.
    const std::filesystem::path modules = executable_.parent_path() / kPageBridgeFolder;
    page_bridge_ = loadable_page_bridge(modules);
    if (page_bridge_) webkit_web_context_set_web_extensions_directory(web_context_, modules.c_str());
  }
  webkit_web_context_set_automation_allowed(web_context_, options_.automation ? TRUE : FALSE);
  if (options_.automation)
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  const std::string app_scheme(kAppOrigin.substr(0, kAppOrigin.find(':')));
  const std::string asset_scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(web_context_, app_scheme.c_str(), on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context_, asset_scheme.c_str(), on_asset_scheme, this, nullptr);

  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit_action), this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit));
  g_object_unref(quit);
  const char* quit_keys[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(app_, "app.quit", quit_keys);
  if (exit_signal_fd() >= 0) g_unix_fd_add(exit_signal_fd(), G_IO_IN, on_signal, this);

  // The read has mostly ended by now. With no session stored the window opens in the sign-in page's shape,
  // which the page keeps: made large, it would paint once and shrink a few frames later.
  if (secret_store_opened.valid()) secret_store_opened.wait();
  WindowSpec main = context_.main_window;
  bool signed_out = false;
  if (edition == Edition::Cloud && hooks_.cloud_session_load) {
    const shell::StoredCloudAccount stored = hooks_.cloud_session_load();
    signed_out = !stored.error && !stored.account_id;
  }
  if (signed_out) windows::open_in_signed_out_shape(main);
  {
    // WebKit's network process keeps the page's storage and makes its files
    // and folders under the umask it starts with; it starts, with the web
    // process, as the first window is made, so that window is made under a
    // private one. The program's own files keep their modes.
    const mode_t previous = ::umask(077);
    create_window(main);
    ::umask(previous);
  }
  if (signed_out) {
    Window* made = window(windows::kMainWindowLabel);
    if (windows::WindowPort* port = made ? made->sizing_port() : nullptr)
      port->surface = windows::AuthWindowSurface::Login;
  }
  if (auto error = run_setup(*this, hooks_, edition, options_.relaunched)) {
    report("Failed to setup app: " + *error);
    exiting_ = true;
    exit_status_ = 1;
    g_application_quit(G_APPLICATION(app_));
    return;
  }
  after_main_page_load();
}

void GtkHost::take_render_modes() {
  if (render_modes_chosen_.valid()) render_modes_ = render_modes_chosen_.get();
  // WebKit draws its scrollbars as GTK's setting says, which the application's own value overrides.
  GtkSettings* settings = gtk_settings_get_default();
  if (!render_modes_.overlay_scrolling && settings != nullptr &&
      g_object_class_find_property(G_OBJECT_GET_CLASS(settings), "gtk-overlay-scrolling") != nullptr)
    g_object_set(settings, "gtk-overlay-scrolling", FALSE, nullptr);
}

// The status item waits until the main window's page has painted: made
// before, it held the main loop that serves the page's first requests. WebKit
// says a page finished loading once its document is parsed, before its
// scripts ran, so the item comes a second after that (a page that never
// loads gets it after a few seconds), on an idle turn of the main loop.
void GtkHost::after_main_page_load() {
  auto* main = static_cast<GtkWebWindow*>(window(windows::kMainWindowLabel));
  if (main == nullptr || main->view() == nullptr) return main_page_loaded();
  g_signal_connect(main->view(), "load-changed", G_CALLBACK(on_main_load_changed), this);
  page_load_timeout_ = g_timeout_add_seconds(5, on_page_loaded_timeout, this);
}

void GtkHost::on_main_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkHost*>(self)->main_page_loaded();
}

gboolean GtkHost::on_page_loaded_timeout(gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  host->page_load_timeout_ = 0;
  host->main_page_loaded();
  return G_SOURCE_REMOVE;
}

void GtkHost::main_page_loaded() {
  if (page_loaded_) return;
  page_loaded_ = true;
  if (page_load_timeout_ != 0) g_source_remove(page_load_timeout_);
  page_load_timeout_ = 0;
  if (auto* main = static_cast<GtkWebWindow*>(window(windows::kMainWindowLabel)); main && main->view())
    g_signal_handlers_disconnect_by_func(main->view(), reinterpret_cast<gpointer>(on_main_load_changed), this);
  g_timeout_add_full(
      G_PRIORITY_LOW, 1000,
      [](gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        run_after_page_load(*host, host->hooks_);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkHost::on_startup(GApplication*, gpointer self) { static_cast<GtkHost*>(self)->start(); }

void GtkHost::on_activate(GApplication*, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  // The first activation is this start's own; later ones come from another launch.
  if (!host->activated_) {
    host->activated_ = true;
    return;
  }
  host->run_events_.reopened();
}

void GtkHost::on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  nlohmann::json links = nlohmann::json::array();
  for (gint i = 0; i < count; ++i) {
    gchar* uri = g_file_get_uri(files[i]);
    if (uri != nullptr && g_str_has_prefix(uri, "tamsu:")) links.push_back(uri);
    g_free(uri);
  }
  if (!host->activated_) {
    host->activated_ = true;
    for (const auto& link : links) host->start_links_.push_back(link.get<std::string>());
    return;
  }
  if (!links.empty()) host->emit("deep-link://new-url", links);
  host->run_events_.reopened();
}

gboolean GtkHost::on_name_lost(GApplication*, gpointer self) {
  // A relaunched instance took over: this one ends as a restart.
  static_cast<GtkHost*>(self)->request_exit(kRestartExitCode);
  return TRUE;
}

gboolean GtkHost::on_signal(gint fd, GIOCondition, gpointer self) {
  char bytes[16];
  while (::read(fd, bytes, sizeof bytes) > 0) {
  }
  static_cast<GtkHost*>(self)->request_exit(std::nullopt);
  return G_SOURCE_CONTINUE;
}

void GtkHost::on_quit_action(GSimpleAction*, GVariant*, gpointer self) {
  static_cast<GtkHost*>(self)->request_exit(std::nullopt);
}

int GtkHost::run(const char* argv0) {
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_OPEN | G_APPLICATION_ALLOW_REPLACEMENT);
  if (options_.relaunched) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_REPLACE);
  // Automation drives an instance of its own.
  if (options_.automation)
    flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_OPEN | G_APPLICATION_NON_UNIQUE);
  app_ = gtk_application_new(context_.identifier.c_str(), flags);
  g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  g_signal_connect(app_, "open", G_CALLBACK(on_open), this);
  g_signal_connect(app_, "name-lost", G_CALLBACK(on_name_lost), this);

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    // Without a session bus there is no one instance per user; run alone.
    report(fmt::format("[tamsu] Unable to register the application, running as a separate instance: {}",
                       error != nullptr ? error->message : "unknown error"));
    g_clear_error(&error);
    g_application_set_flags(G_APPLICATION(app_),
                            static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_OPEN | G_APPLICATION_NON_UNIQUE));
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
      report(fmt::format("error while building Tamsu desktop: {}", error != nullptr ? error->message : "unknown"));
      g_clear_error(&error);
      return 1;
    }
  }
  std::vector<std::string> kept{argv0};
  kept.insert(kept.end(), options_.links.begin(), options_.links.end());
  std::vector<char*> argv;
  for (auto& arg : kept) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(app_), static_cast<int>(kept.size()), argv.data());
  windows_.clear();
  return started_ ? exit_status_ : status;
}

}  // namespace

int run_desktop(int argc, char** argv, StartupHooks hooks, const AssetTable& built_assets,
                std::optional<updater::ReleaseSettings> release, std::optional<std::string> cloud_origin,
                std::optional<std::string> test_page_script) {
  // The environment first, while this is the program's only thread.
  set_web_process_environment();
  install_exit_signals();
  windows::record_start_environment();
  if (hooks.install_native_proxy_environment) hooks.install_native_proxy_environment();
  // The GL renderer is probed beside the rest of the start (loading the
  // platform's GL takes some 60 ms), once the environment is set.
  std::future<RenderModes> render_modes = std::async(std::launch::async, [] {
    const auto probe = egl_renderer_probe();
    return choose_render_modes(*probe, core::env::get);
  });
  const std::vector<std::string> args(argv, argv + argc);
  LaunchOptions options = parse_launch_options(args);
  std::error_code ec;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (auto folder = start_folder(std::filesystem::current_path(ec), core::env::get("HOME"))) {
    if (::chdir(folder->c_str()) != 0)
      report(fmt::format("[tamsu] Unable to change to the folder {}", folder->string()));
  }

  // The deep-link, HTTP and update facilities join here, before the state.
  SharedState state;
  for (const auto& register_state : hooks.register_state) register_state(state);
  CommandRegistry registry;
  try {
    register_shell_commands(registry);
    for (const auto& register_commands : hooks.register_commands) register_commands(registry);
  } catch (const CommandTableError& e) {
    report(fmt::format("error while building Tamsu desktop: {}", e.what()));
    return 1;
  }

  // A cloud named at start replaces the built one in the pages' policy, the
  // HTTP scope and what the pages are told; both outlive the host.
  AssetTable assets = built_assets;
  app_config::Config config = app_config::desktop_config();
  if (cloud_origin) {
    assets.cloud_origin = *cloud_origin;
    config.http_scope.push_back(*cloud_origin);
  }
  std::optional<AppContext> context;
  std::string context_error;
  const bool ran = run_on_large_stack([&] {
    try {
      context = build_app_context(assets);
      if (cloud_origin)
        context->page_script = "window.__TAMSU_CLOUD_ORIGIN__ = " + nlohmann::json(*cloud_origin).dump() + ";";
      if (test_page_script) context->page_script += *test_page_script;
    } catch (const std::exception& e) {
      context_error = e.what();
    }
  });
  if (!ran) {
    report("unable to create thread with 8MiB stack");
    return 1;
  }
  if (!context) {
    report("failed to create the generated application context: " + context_error);
    return 101;
  }

  // The runtime's threads end while the host its tasks refer to still
  // exists; its unfinished tasks are never resumed.
  AsyncRuntime runtime(kCommandRuntimeThreads);
  if (hooks.command_runtime_started) hooks.command_runtime_started(runtime.executor());
  GtkHost host(std::move(*context), std::move(options), std::move(executable), std::move(hooks), state,
               std::move(registry), runtime.executor(),
               release ? std::move(*release) : updater::release_settings(app_config::desktop_config()), config,
               std::move(render_modes));
  const int status = host.run(argv[0]);
  runtime.stop();
  return status;
}

}  // namespace tamsu::desktop::host
