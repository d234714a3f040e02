// The web context the windows share: what WebKit keeps of what the pages
// loaded, and which schemes it trusts.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "host/web_context.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/desktop/shell/page_bridge_names.hpp"
#include "tamsu/testing/private_display.hpp"
#include "tamsu/testing/process_state.hpp"

namespace tamsu::desktop::host {

using shell::kBridgeValueName;

namespace {

using namespace std::chrono_literals;

// This process's descendants whose name starts with `name`.
std::set<int> descendants(const std::string& name) {
  std::set<int> found, parents{static_cast<int>(::getpid())};
  for (bool more = true; more;) {
    more = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      int parent = 0;
      char state = 0;
      std::istringstream(line.substr(close + 2)) >> state >> parent;
      if (parents.contains(parent) && parents.insert(std::stoi(pid)).second) more = true;
    }
  }
  for (int pid : parents) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string command;
    std::getline(comm, command);
    if (command.starts_with(name) && testing::process_alive(pid)) found.insert(pid);
  }
  return found;
}

std::optional<std::string> environment_value(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  for (std::string variable; std::getline(in, variable, '\0');)
    if (variable.starts_with(name + "=")) return variable.substr(name.size() + 1);
  return std::nullopt;
}

// Runs what the main loop has pending, and goes on running it for `span`.
void run_main_loop(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  for (;;) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(20ms);
  }
}

// A page shown in `view`, a view of its context: the web process WebKit started for it (-1 when none did).
int web_process_showing(GtkWidget* view, const char* html, const std::set<int>& before) {
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, nullptr);
  int started = -1;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       started < 0 && std::chrono::steady_clock::now() < until;) {
    run_main_loop(0ms);
    for (int pid : descendants("WebKitWebProces"))
      if (!before.contains(pid)) started = pid;
    std::this_thread::sleep_for(20ms);
  }
  return started;
}

int web_process_of(WebKitWebContext* context, const std::set<int>& before) {
  GtkWidget* view = g_object_ref_sink(webkit_web_view_new_with_context(context));
  const int started = web_process_showing(view, "<p>a page</p>", before);
  g_object_unref(view);
  return started;
}

// Lets the view and its context go: their end ends the web process, and none outlives the test.
void close_view(GtkWidget* view, WebKitWebContext* context, WebKitWebsiteDataManager* data, int web) {
  g_object_unref(view);
  g_object_unref(context);
  g_object_unref(data);
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       testing::process_alive(web) && std::chrono::steady_clock::now() < until;)
    run_main_loop(20ms);
  EXPECT_FALSE(testing::process_alive(web));
}

// The times the web process's threads of no name of their own (its allocator's scavenger among them) went to sleep.
long unnamed_thread_sleeps(int pid) {
  long sleeps = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (task.path().filename() == std::to_string(pid)) continue;
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "WebKitWebProces") continue;
    std::ifstream status(task.path() / "status");
    for (std::string key; status >> key;)
      if (key == "voluntary_ctxt_switches:") {
        long n = 0;
        status >> n;
        sleeps += n;
      }
  }
  return sleeps;
}

std::string seen_by_a_program_the_agent_starts(const std::string& name) {
  core::process::Command command;
  command.program = "sh";
  command.args = {"-c", "printf %s \"${" + name + "-unset}\""};
  return core::process::run(command).stdout_bytes;
}

TEST(WebContext, KeepsNoResourceOfItsOwnAndTrustsTheApplicationsSchemes) {
  // WebKit's context reads GTK's settings, which need a display.
  testing::private_display();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // A new context keeps what a browser does: every resource it loaded, and pages to go back to.
  ASSERT_EQ(webkit_web_context_get_cache_model(context), WEBKIT_CACHE_MODEL_WEB_BROWSER);
  configure_web_context(context);
  EXPECT_EQ(webkit_web_context_get_cache_model(context), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"tamsu", "tamsu-asset"}) {
    EXPECT_TRUE(webkit_security_manager_uri_scheme_is_secure(security, scheme)) << scheme;
    EXPECT_TRUE(webkit_security_manager_uri_scheme_is_cors_enabled(security, scheme)) << scheme;
    EXPECT_FALSE(webkit_security_manager_uri_scheme_is_local(security, scheme)) << scheme;
  }
  g_object_unref(context);
}

TEST(WebContext, TheWebProcessGivesMemoryBackPastTheEmptyWorkspacesOwnAndIsNeverKilled) {
  WebKitMemoryPressureSettings* defaults = webkit_memory_pressure_settings_new();
  WebKitMemoryPressureSettings* ours = web_process_memory_pressure();
  const auto megabytes = [](WebKitMemoryPressureSettings* settings, double fraction) {
    return webkit_memory_pressure_settings_get_memory_limit(settings) * fraction;
  };
  const double caches = megabytes(ours, webkit_memory_pressure_settings_get_conservative_threshold(ours));
  // The empty workspace's web process holds 20 to 40 MB by WebKit's measure:
  // caches go past 75 MB, the script heap and compiled code past 99.
  EXPECT_DOUBLE_EQ(caches, 75);
  EXPECT_DOUBLE_EQ(megabytes(ours, webkit_memory_pressure_settings_get_strict_threshold(ours)), 99);
  // WebKit's own first release waits for a third of the machine's memory, up to 3 GB.
  EXPECT_LT(caches, megabytes(defaults, webkit_memory_pressure_settings_get_conservative_threshold(defaults)));
  EXPECT_EQ(webkit_memory_pressure_settings_get_kill_threshold(ours), 0);
  // Looking more often costs an idle window processor time.
  EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_poll_interval(ours),
                   webkit_memory_pressure_settings_get_poll_interval(defaults));
  webkit_memory_pressure_settings_free(ours);
  webkit_memory_pressure_settings_free(defaults);
}

TEST(WebContext, TheSharedContextKeepsItsDataWhereTheProgramSaysAndIsConfigured) {
  testing::private_display();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = make_web_context(data);
  EXPECT_EQ(webkit_web_context_get_website_data_manager(context), data);
  EXPECT_EQ(webkit_web_context_get_cache_model(context), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  EXPECT_TRUE(webkit_security_manager_uri_scheme_is_secure(webkit_web_context_get_security_manager(context), "tamsu"));
  g_object_unref(context);
  g_object_unref(data);
}

// The engine's settings reach the web process through the environment WebKit
// starts it with; a value the user set stands, and no program the agent
// starts for the user sees one the program set.
TEST(WebContext, TheWebProcessStartsWithTheEngineSettingsWhichTheUsersOwnOverrideAndNoToolSees) {
  testing::private_display();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const auto options = web_process_engine_options();
  ASSERT_FALSE(options.empty());
  const auto users_own = [](const std::string& ours) { return ours == "true" ? std::string("false") : ours + "1"; };
  for (const bool user_set_them : {true, false}) {
    SCOPED_TRACE(user_set_them ? "the user's settings" : "none of the user's");
    for (const auto& [name, value] : options) {
      if (user_set_them) {
        core::env::set(name, users_own(value));
      } else {
        core::env::remove(name);
      }
    }
    set_web_process_environment();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = make_web_context(data);
    const int web = web_process_of(context, descendants("WebKitWebProces"));
    ASSERT_GT(web, 0) << "no web process started";
    for (const auto& [name, value] : options) {
      const std::string expected = user_set_them ? users_own(value) : value;
      EXPECT_EQ(environment_value(web, name), expected) << name;
      EXPECT_EQ(seen_by_a_program_the_agent_starts(name), user_set_them ? expected : "unset") << name;
    }
    g_object_unref(context);
    g_object_unref(data);
    // The context's end ends its web process: none outlives the test.
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         testing::process_alive(web) && std::chrono::steady_clock::now() < until;) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(testing::process_alive(web));
  }
}

// The mappings of no file nor name: the script heap among them.
long anonymous_kib(int pid) {
  return testing::resident_kib(pid, [](const std::string& name) { return name.empty(); });
}

// A page that keeps a few MiB alive and makes garbage fast, in one run of
// script with no idle moment between (where the engine would also collect):
// by the engine's own large-heap size the script heap grows by at least
// 32 MiB between collections, by the program's by what is alive (twice it).
constexpr char kGarbagePage[] =
    "<body><script>const kept = Array.from({ length: 20000 }, (_, i) => ({ i, text: 'kept ' + i }));"
    "setTimeout(() => { for (const end = Date.now() + 2500; Date.now() < end;) { const made = [];"
    "  for (let i = 0; i < 50000; i += 1) made.push({ i, text: 'made ' + i });"
    "  kept[made.length % kept.length].last = made.length; } }, 200);</script>";

TEST(WebContext, TheScriptHeapOfAPageMakingGarbageGrowsByWhatIsAlive) {
  testing::private_display();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  long highest[2] = {0, 0};
  for (const bool ours : {false, true}) {
    SCOPED_TRACE(ours ? "the program's settings" : "the engine's 32 MiB");
    // The engine's own 32 MiB, set as a user would, stands against the program's.
    core::env::remove("JSC_largeHeapSize");
    if (!ours) core::env::set("JSC_largeHeapSize", "33554432");
    set_web_process_environment();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = make_web_context(data);
    GtkWidget* view = g_object_ref_sink(webkit_web_view_new_with_context(context));
    const int web = web_process_showing(view, kGarbagePage, descendants("WebKitWebProces"));
    ASSERT_GT(web, 0) << "no web process started";
    for (const auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      run_main_loop(50ms);
      highest[ours] = std::max(highest[ours], anonymous_kib(web));
    }
    close_view(view, context, data, web);
  }
  core::env::remove("JSC_largeHeapSize");
  set_web_process_environment();
  std::printf("  the web process's anonymous memory rose to %ld KiB by the engine's 32 MiB, %ld by the program's\n",
              highest[false], highest[true]);
  EXPECT_GT(highest[false] - highest[true], 4 * 1024);
}

// A page that allocates all the time keeps the script engine's allocator
// scavenger awake: WebKit's own looks every 100 ms, the page bridge's web
// processes once a second.
TEST(WebContext, ThePageBridgesWebProcessLooksForFreePagesOnceASecond) {
  testing::private_display();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  constexpr char kBusyPage[] =
      "<body><script>setInterval(() => { for (let i = 0; i < 200; i += 1) "
      "document.body.append(document.createElement('p')); document.body.replaceChildren(); }, 20);</script>";
  for (const bool bridge : {false, true}) {
    SCOPED_TRACE(bridge ? "with the page bridge" : "WebKit's own");
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = make_web_context(data);
    if (bridge) webkit_web_context_set_web_extensions_directory(context, TAMSU_PAGE_BRIDGE_DIR);
    GtkWidget* view = g_object_ref_sink(webkit_web_view_new_with_context(context));
    const int web = web_process_showing(view, kBusyPage, descendants("WebKitWebProces"));
    ASSERT_GT(web, 0) << "no web process started";
    run_main_loop(1s);  // the page's start settles
    const long before = unnamed_thread_sleeps(web);
    run_main_loop(4s);
    const double per_second = static_cast<double>(unnamed_thread_sleeps(web) - before) / 4;
    std::printf("  %s: the web process's unnamed threads slept %.1f times a second\n",
                bridge ? "page bridge" : "WebKit's own", per_second);
    if (bridge)
      EXPECT_LT(per_second, 3);
    else
      EXPECT_GT(per_second, 4);
    close_view(view, context, data, web);
  }
}

// Commands as large as a picture's bytes written out as a JSON list, four
// at a time, and replies as large, pass through the web process's C heap
// twice each way; the heap is as small after 32 of them as before.
TEST(WebContext, ThePageBridgesLargeTextsLeaveTheWebProcesssHeapAsItWas) {
  testing::private_display();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  constexpr char kPage[] =
      "<body><script>(async () => {"
      "  await new Promise((resolve) => setTimeout(resolve, 500));"
      "  document.title = 'ready';"
      "  await new Promise((resolve) => setTimeout(resolve, 1500));"
      "  const one = async (i) => {"
      "    const bytes = Array.from({ length: 100000 + i * 7000 }, (_, k) => (k * 7 + i) % 256);"
      "    const reply = await window.webkit.messageHandlers.tamsu.postMessage(JSON.stringify(bytes));"
      "    if (JSON.parse(reply).length !== bytes.length) throw new Error('reply');"
      "  };"
      "  for (let i = 0; i < 32; i += 4) await Promise.all([one(i), one(i + 1), one(i + 2), one(i + 3)]);"
      "  document.title = 'done';"
      "})().catch((error) => { document.title = 'failed: ' + error; });</script>";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = make_web_context(data);
  webkit_web_context_set_web_extensions_directory(context, TAMSU_PAGE_BRIDGE_DIR);
  GtkWidget* view = g_object_ref_sink(webkit_web_view_new_with_context(context));
  // Each command's reply is its own text.
  g_signal_connect(view, "user-message-received", G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer) {
                     GVariant* text = webkit_user_message_get_parameters(message);
                     webkit_user_message_send_reply(message, webkit_user_message_new(kBridgeValueName, text));
                     return TRUE;
                   }),
                   nullptr);
  const int web = web_process_showing(view, kPage, descendants("WebKitWebProces"));
  ASSERT_GT(web, 0) << "no web process started";
  // The heap is read once the page has loaded and run its script, so what a slow start allocates is not counted.
  const auto title_after = [&](const std::string& previous) {
    std::string title = previous;
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         title == previous && std::chrono::steady_clock::now() < until;) {
      run_main_loop(50ms);
      if (const char* t = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view)); t != nullptr) title = t;
    }
    return title;
  };
  ASSERT_EQ(title_after(""), "ready");
  const long before = testing::c_heap_kib(web);
  ASSERT_EQ(title_after("ready"), "done");
  run_main_loop(500ms);
  const long after = testing::c_heap_kib(web);
  std::printf("  the web process's C heap: %ld KiB before the commands, %ld after\n", before, after);
  EXPECT_LT(after - before, 1024);
  close_view(view, context, data, web);
}

}  // namespace
}  // namespace tamsu::desktop::host
