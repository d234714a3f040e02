#include "digest_calendar/eds_service.hpp"

#include <libecal/libecal.h>
#include <libedataserver/libedataserver.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "tamsu/core/env.hpp"
#include "tamsu/testing/session_bus.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::digest_calendar::test {

namespace {

struct Services {
  tamsu::testing::TempDir dir{"eds"};
  std::vector<pid_t> started;
  bool up = false;
};

Services& services() {
  static auto* s = new Services();
  return *s;
}

// The services end by themselves when the private bus goes away with the program.
void start(const std::string& program, const char* option = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(option), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
    throw std::runtime_error("cannot start " + program);
  }
  posix_spawn_file_actions_destroy(&actions);
  services().started.push_back(pid);
}

// The services end before their folder goes at exit: they would write there
// until the private bus is gone, putting back what the folder's removal took.
void stop_services() {
  for (pid_t pid : services().started) ::kill(pid, SIGTERM);
  for (pid_t pid : services().started) ::waitpid(pid, nullptr, 0);
  services().started.clear();
}

bool wait_for(const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (tamsu::testing::bus_name_has_owner(name)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

ESourceRegistry* registry() {
  static ESourceRegistry* r = e_source_registry_new_sync(nullptr, nullptr);
  if (!r) throw std::runtime_error("no source registry");
  return r;
}

}  // namespace

bool start_eds() {
  Services& s = services();
  if (s.up) return true;
  tamsu::testing::private_session_bus();
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    const auto folder = s.dir.path() / name;
    std::filesystem::create_directories(folder);
    core::env::set(name, folder.string());
  }
  core::env::set("GSETTINGS_BACKEND", "memory");
  // (registered after the folder's own removal at exit, so run before it)
  static const bool stopped_at_exit = std::atexit(stop_services) == 0;
  (void)stopped_at_exit;
  start("/usr/libexec/evolution-source-registry");
  if (!wait_for("org.gnome.evolution.dataserver.Sources5")) return false;
  // Without a client for a while the factory would end, and nothing on this bus starts it again.
  start("/usr/libexec/evolution-calendar-factory", "--keep-running");
  s.up = wait_for("org.gnome.evolution.dataserver.Calendar8");
  // The private bus ends at exit, after this handler has run; the EDS
  // clients raise SIGTERM when their connection closes, which must not turn
  // the program's own exit status into a signal.
  std::atexit([] { std::signal(SIGTERM, SIG_IGN); });
  return s.up;
}

namespace {

// A new enabled calendar source under `parent`, served by `backend`;
// `configure` fills in what that backend needs.
template <class F>
std::string add_calendar(const std::string& title, const char* parent, const char* backend, F configure) {
  GError* error = nullptr;
  ESource* source = e_source_new(nullptr, nullptr, &error);
  if (!source) throw std::runtime_error("no source");
  e_source_set_parent(source, parent);
  e_source_set_display_name(source, title.c_str());
  auto* calendar = E_SOURCE_BACKEND(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
  e_source_backend_set_backend_name(calendar, backend);
  configure(source);
  if (!e_source_registry_commit_source_sync(registry(), source, nullptr, &error)) {
    std::string why = error ? error->message : "commit failed";
    g_clear_error(&error);
    throw std::runtime_error(why);
  }
  std::string uid = e_source_get_uid(source);
  g_object_unref(source);
  return uid;
}

}  // namespace

std::string add_local_calendar(const std::string& title) {
  return add_calendar(title, "local-stub", "local", [](ESource*) {});
}

std::string add_web_calendar(const std::string& title, const std::string& url) {
  return add_calendar(title, "webcal-stub", "webcal", [&](ESource* source) {
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) throw std::runtime_error("bad url " + url);
    e_source_webdav_set_uri(E_SOURCE_WEBDAV(e_source_get_extension(source, E_SOURCE_EXTENSION_WEBDAV_BACKEND)), uri);
    g_uri_unref(uri);
  });
}

void remove_calendar(const std::string& source_uid) {
  ESource* source = e_source_registry_ref_source(registry(), source_uid.c_str());
  if (!source) return;
  GError* error = nullptr;
  const bool ok = e_source_remove_sync(source, nullptr, &error);
  g_object_unref(source);
  if (!ok) {
    std::string why = error ? error->message : "remove failed";
    g_clear_error(&error);
    throw std::runtime_error(why);
  }
}

namespace {

// A client of the calendar `source_uid`; the caller unrefs it. The calendar
// factory learns of a new source from the registry service a moment after this
// process does (longer on a loaded machine), and until then answers "No such
// source", so that answer is asked again for a few seconds.
EClient* connect(const std::string& source_uid) {
  GError* error = nullptr;
  ESource* source = e_source_registry_ref_source(registry(), source_uid.c_str());
  if (!source) throw std::runtime_error("no such source");
  EClient* client = nullptr;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);;) {
    client =
        e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, static_cast<guint32>(-1), nullptr, &error);
    const bool unknown_yet =
        !client && error && std::string_view(error->message).find("No such source") != std::string_view::npos;
    if (!unknown_yet || std::chrono::steady_clock::now() >= until) break;
    g_clear_error(&error);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  g_object_unref(source);
  if (!client) {
    std::string why = error ? error->message : "no client";
    g_clear_error(&error);
    throw std::runtime_error(why);
  }
  return client;
}

}  // namespace

void rename_event(const std::string& source_uid, const std::string& uid, const std::string& summary) {
  GError* error = nullptr;
  EClient* client = connect(source_uid);
  ICalComponent* comp = nullptr;
  bool ok = e_cal_client_get_object_sync(E_CAL_CLIENT(client), uid.c_str(), nullptr, &comp, nullptr, &error);
  if (ok) {
    i_cal_component_set_summary(comp, summary.c_str());
    ok = e_cal_client_modify_object_sync(E_CAL_CLIENT(client), comp, E_CAL_OBJ_MOD_ALL, E_CAL_OPERATION_FLAG_NONE,
                                         nullptr, &error);
    g_object_unref(comp);
  }
  g_object_unref(client);
  if (!ok) {
    std::string why = error ? error->message : "modify failed";
    g_clear_error(&error);
    throw std::runtime_error(why);
  }
}

std::string add_event(const std::string& source_uid, const std::string& ical) {
  GError* error = nullptr;
  EClient* client = connect(source_uid);
  ICalComponent* comp = i_cal_component_new_from_string(ical.c_str());
  gchar* uid = nullptr;
  const bool ok =
      e_cal_client_create_object_sync(E_CAL_CLIENT(client), comp, E_CAL_OPERATION_FLAG_NONE, &uid, nullptr, &error);
  g_object_unref(comp);
  g_object_unref(client);
  if (!ok) {
    std::string why = error ? error->message : "create failed";
    g_clear_error(&error);
    throw std::runtime_error(why);
  }
  std::string out = uid;
  g_free(uid);
  return out;
}

}  // namespace tamsu::desktop::digest_calendar::test
