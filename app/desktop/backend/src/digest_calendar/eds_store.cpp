// The device calendars on Evolution Data Server: the enabled calendar
// sources of the source registry, each opened through a calendar client.
// Only this file includes the EDS headers.

#include <dlfcn.h>
#include <libecal/libecal.h>
#include <libedataserver/libedataserver.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tamsu/core/http/url_coding.hpp"
#include "tamsu/desktop/digest_calendar/device_calendar_store.hpp"
#include "tamsu/desktop/digest_calendar/local_time.hpp"

namespace tamsu::desktop::digest_calendar {

namespace {

// The EDS and libical functions this file calls. EDS's calendar library, with
// the dozen it needs (its mail and NSS libraries among them), is opened when
// the calendar is first used: linked, the loader would bind them at every
// start of the program. Each name below is a pointer that shadows the
// library's own declaration, so the code calls them as the library's functions.
#define TAMSU_EDS_FUNCTIONS(X)                     \
  X(e_cal_client_connect_sync)                     \
  X(e_cal_client_create_object_sync)               \
  X(e_cal_client_get_object_list_sync)             \
  X(e_cal_client_get_object_sync)                  \
  X(e_cal_client_get_objects_for_uid_sync)         \
  X(e_cal_client_get_timezone_sync)                \
  X(e_cal_client_get_type)                         \
  X(e_cal_client_get_view_sync)                    \
  X(e_cal_client_modify_object_sync)               \
  X(e_cal_client_remove_object_sync)               \
  X(e_cal_client_tzlookup_cb)                      \
  X(e_cal_client_view_set_flags)                   \
  X(e_cal_client_view_start)                       \
  X(e_cal_component_get_icalcomponent)             \
  X(e_cal_component_get_type)                      \
  X(e_cal_recur_generate_instances_sync)           \
  X(e_cal_util_component_get_recurid_as_string)    \
  X(e_cal_util_component_has_recurrences)          \
  X(e_client_get_type)                             \
  X(e_client_is_readonly)                          \
  X(e_source_dup_display_name)                     \
  X(e_source_get_enabled)                          \
  X(e_source_get_type)                             \
  X(e_source_get_uid)                              \
  X(e_source_has_extension)                        \
  X(e_source_registry_list_enabled)                \
  X(e_source_registry_new_sync)                    \
  X(e_source_registry_ref_default_calendar)        \
  X(i_cal_component_clone)                         \
  X(i_cal_component_get_description)               \
  X(i_cal_component_get_dtend)                     \
  X(i_cal_component_get_dtstart)                   \
  X(i_cal_component_get_first_property)            \
  X(i_cal_component_get_summary)                   \
  X(i_cal_component_get_type)                      \
  X(i_cal_component_get_uid)                       \
  X(i_cal_component_new_vevent)                    \
  X(i_cal_component_remove_property)               \
  X(i_cal_component_set_description)               \
  X(i_cal_component_set_summary)                   \
  X(i_cal_component_take_property)                 \
  X(i_cal_parameter_get_tzid)                      \
  X(i_cal_parameter_new_tzid)                      \
  X(i_cal_property_get_first_parameter)            \
  X(i_cal_property_get_lastmodified)               \
  X(i_cal_property_get_recurrenceid)               \
  X(i_cal_property_new_dtend)                      \
  X(i_cal_property_new_dtstart)                    \
  X(i_cal_property_new_lastmodified)               \
  X(i_cal_property_new_recurrenceid)               \
  X(i_cal_property_take_parameter)                 \
  X(i_cal_time_as_timet_with_zone)                 \
  X(i_cal_time_get_day)                            \
  X(i_cal_time_get_hour)                           \
  X(i_cal_time_get_minute)                         \
  X(i_cal_time_get_month)                          \
  X(i_cal_time_get_second)                         \
  X(i_cal_time_get_timezone)                       \
  X(i_cal_time_get_year)                           \
  X(i_cal_time_is_date)                            \
  X(i_cal_time_is_null_time)                       \
  X(i_cal_time_is_utc)                             \
  X(i_cal_time_new_current_with_zone)              \
  X(i_cal_time_new_from_string)                    \
  X(i_cal_time_new_from_timet_with_zone)           \
  X(i_cal_time_new_null_time)                      \
  X(i_cal_time_set_date)                           \
  X(i_cal_time_set_is_date)                        \
  X(i_cal_timezone_get_builtin_timezone)           \
  X(i_cal_timezone_get_builtin_timezone_from_tzid) \
  X(i_cal_timezone_get_utc_timezone)               \
  X(isodate_from_time_t)

// The leading :: looks past this namespace to the library's own declaration for the type. decltype
// does not evaluate it, so no link-time reference to the library arises. The pointers stay null
// until eds_open_failure binds them.
#define TAMSU_EDS_POINTER(name) decltype(&::name) name = nullptr;
TAMSU_EDS_FUNCTIONS(TAMSU_EDS_POINTER)
#undef TAMSU_EDS_POINTER

// Opens the library and binds every function, once for the process: empty
// when it opened, else why not. A library that lacks one of them is let go.
const std::string& eds_open_failure() {
  // A function-local static is initialised once even when several threads arrive together. The
  // outcome is kept either way, so a failed open is not tried again in this process.
  static const std::string failure = []() -> std::string {
    // RTLD_NOW resolves the library's own symbols at once, so a broken dependency shows up here
    // and not in the middle of a later call. RTLD_LOCAL keeps its symbols out of the lookup of
    // libraries loaded afterwards.
    void* library = ::dlopen(TAMSU_EDS_CALENDAR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      return why != nullptr ? why : TAMSU_EDS_CALENDAR_LIBRARY " could not be opened";
    }
    std::string missing;
// dlsym on this handle also searches the libraries that were loaded as its dependencies, which is
// why one handle serves the e_source, libical and calendar functions alike. The first name not
// found is the one reported.
#define TAMSU_EDS_BIND(name)                                        \
  name = reinterpret_cast<decltype(name)>(::dlsym(library, #name)); \
  if (name == nullptr && missing.empty()) missing = TAMSU_EDS_CALENDAR_LIBRARY " has no " #name;
    TAMSU_EDS_FUNCTIONS(TAMSU_EDS_BIND)
#undef TAMSU_EDS_BIND
    if (missing.empty()) return missing;
// The pointers already bound would lead into unmapped code after dlclose, so they are all set back
// to null first.
#define TAMSU_EDS_UNBIND(name) name = nullptr;
    TAMSU_EDS_FUNCTIONS(TAMSU_EDS_UNBIND)
#undef TAMSU_EDS_UNBIND
    ::dlclose(library);
    return missing;
  }();
  return failure;
}

// Must have returned true before any bound pointer is called. The first call does the opening.
bool eds_opened() { return eds_open_failure().empty(); }

constexpr const char* kCalendarFactory = "org.gnome.evolution.dataserver.Calendar8";
constexpr const char* kSourceRegistry = "org.gnome.evolution.dataserver.Sources5";
// Clients are used as they open; a backend that goes online later answers then.
constexpr guint32 kConnectWaitSeconds = static_cast<guint32>(-1);

// Drops one GObject reference. A Ref must therefore be given a reference that it owns; a borrowed
// object needs g_object_ref first, as open_all does for its sources.
struct Unref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

// GLib wants the error pointer to be null when a call starts and sets it at most once. One holder
// may serve several calls in a row only if the first failure ends the sequence, as it does in
// save.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() { g_clear_error(&error); }
  GError** out() { return &error; }
  // Some calls report failure without filling in an error, hence the fallback sentence.
  std::string text() const { return error && error->message ? error->message : "The calendar service failed."; }
};

// Takes over a string allocated by GLib: copies it, frees it, and turns null into an empty string.
// Not for strings that a getter merely lends.
std::string owned(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Whether the calendar service answers on the session bus, or can be started
// there. Asked before the library is opened, which a desktop without the
// service then never maps.
bool service_available() {
  ErrorHolder error;
  Ref<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return false;
  // Both names must be running or startable; the first that is neither makes the whole answer
  // false. Each bus call waits at most 5,000 milliseconds.
  for (const char* name : {kCalendarFactory, kSourceRegistry}) {
    bool found = false;
    // NameHasOwner tells whether the service is running now. A call that fails leaves found false,
    // and the list of startable names is tried next.
    GVariant* owner = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (owner) {
      gboolean has = FALSE;
      g_variant_get(owner, "(b)", &has);
      g_variant_unref(owner);
      found = has;
    }
    if (!found) {
      GVariant* names = g_dbus_connection_call_sync(
          bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames",
          nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (names) {
        GVariantIter* iter = nullptr;
        const gchar* item = nullptr;
        // The &s format lends pointers into names instead of copying each string, so the loop has
        // to finish before names is released.
        g_variant_get(names, "(as)", &iter);
        while (g_variant_iter_loop(iter, "&s", &item)) found = found || g_strcmp0(item, name) == 0;
        g_variant_iter_free(iter);
        g_variant_unref(names);
      }
    }
    if (!found) return false;
  }
  return true;
}

// Set once the service has answered in this process.
std::atomic<bool>& service_answered() {
  // Atomic because the watch thread sets it too, while other threads may be reading the status.
  static std::atomic<bool> answered{false};
  return answered;
}

// Runs `connect` with a cancellable that is cancelled once `limit` passes.
template <class F>
auto bounded(std::chrono::seconds limit, F connect) {
  // The call itself runs on the calling thread while a second thread keeps the time. connect must
  // not throw: the watchdog would then be destroyed without being joined, which terminates the
  // program.
  Ref<GCancellable> cancellable(g_cancellable_new());
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    // wait_for returns false only when the limit has passed and done is still false, so a call
    // that finishes in time is not cancelled, and a spurious wake-up does no harm.
    if (!cv.wait_for(lock, limit, [&] { return done; })) g_cancellable_cancel(cancellable.get());
  });
  auto result = connect(cancellable.get());
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  // The watchdog uses the mutex, the flag and the cancellable of this frame by reference, so it
  // must have ended before the function returns.
  watchdog.join();
  return result;
}

Ref<ESourceRegistry> connect_registry(std::chrono::seconds limit) {
  if (!eds_opened())
    throw DeviceCalendarError("The calendar service's library could not be opened: " + eds_open_failure());
  // Later failures, a cancelled wait included, leave as DeviceCalendarError with the service's own
  // text. The answered flag is set only after success, since authorization_status reads it as the
  // grant.
  ErrorHolder error;
  Ref<ESourceRegistry> registry(
      bounded(limit, [&](GCancellable* c) { return e_source_registry_new_sync(c, error.out()); }));
  if (!registry) throw DeviceCalendarError(error.text());
  service_answered() = true;
  return registry;
}

// "eds:" + source, "/" + uid and, for one occurrence, "/" + its recurrence id,
// each percent-encoded so that no part can run into the next.
std::string device_identifier(const std::string& source, const std::string& uid, const std::string& rid) {
  // Source s1, uid u1 and recurrence id 20240105T090000Z give eds:s1/u1/20240105T090000Z. Without
  // a recurrence id the text ends after the uid.
  std::string out = "eds:" + core::http::percent_encode(source) + "/" + core::http::percent_encode(uid);
  if (!rid.empty()) out += "/" + core::http::percent_encode(rid);
  return out;
}

struct ParsedIdentifier {
  std::string source, uid, rid;
};

// Undoes device_identifier. The text is split first and decoded afterwards; the other way round,
// an encoded slash inside a uid would count as a separator.
std::optional<ParsedIdentifier> parse_identifier(std::string_view text) {
  if (!text.starts_with("eds:")) return std::nullopt;
  text.remove_prefix(4);
  std::vector<std::string> parts;
  // The bound is <= so that an empty last piece is seen as well: for s/ the second round starts at
  // 2, the length, and adds an empty uid, which is refused below. In s/u/ the empty third piece
  // reads as no recurrence id.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(core::http::percent_decode(text.substr(start, end - start)));
    start = end + 1;
  }
  if (parts.size() < 2 || parts.size() > 3 || parts[0].empty() || parts[1].empty()) return std::nullopt;
  return ParsedIdentifier{parts[0], parts[1], parts.size() == 3 ? parts[2] : ""};
}

const char* tzid_of(ICalProperty* prop) {
  if (!prop) return nullptr;
  Ref<ICalParameter> param(i_cal_property_get_first_parameter(prop, I_CAL_TZID_PARAMETER));
  return param ? i_cal_parameter_get_tzid(param.get()) : nullptr;
}

std::optional<double> last_modified_of(ICalComponent* comp) {
  Ref<ICalProperty> prop(i_cal_component_get_first_property(comp, I_CAL_LASTMODIFIED_PROPERTY));
  if (!prop) return std::nullopt;
  Ref<ICalTime> t(i_cal_property_get_lastmodified(prop.get()));
  if (!t || i_cal_time_is_null_time(t.get())) return std::nullopt;
  // The iCalendar standard has LAST-MODIFIED in UTC, so no TZID is looked up.
  return static_cast<double>(i_cal_time_as_timet_with_zone(t.get(), i_cal_timezone_get_utc_timezone()));
}

// The zone floating times are read in: this computer's (UTC when libical
// does not know it).
ICalTimezone* local_zone() {
  // Both lookups lend one of libical's own zones, so the result must not be unreferenced.
  ICalTimezone* zone = i_cal_timezone_get_builtin_timezone(local_zone_name().c_str());
  return zone ? zone : i_cal_timezone_get_utc_timezone();
}

// Returns a new object that the caller owns, as date_value does; callers put it in a Ref.
ICalTime* utc_time(std::int64_t seconds) {
  return i_cal_time_new_from_timet_with_zone(static_cast<time_t>(seconds), FALSE, i_cal_timezone_get_utc_timezone());
}

ICalTime* date_value(Day day) {
  int y = 0;
  unsigned m = 0, d = 0;
  civil_from_day(day, y, m, d);
  ICalTime* t = i_cal_time_new_null_time();
  i_cal_time_set_date(t, y, static_cast<gint>(m), static_cast<gint>(d));
  // Marks the value as a plain date without a time of day, which is what makes an event all-day.
  i_cal_time_set_is_date(t, TRUE);
  return t;
}

// Starts again from the first property on each round, because removing one would upset a running
// iteration. Each lookup returns a reference of its own, which is released here.
void remove_all(ICalComponent* comp, ICalPropertyKind kind) {
  while (ICalProperty* prop = i_cal_component_get_first_property(comp, kind)) {
    i_cal_component_remove_property(comp, prop);
    g_object_unref(prop);
  }
}

// One calendar source with its client, opened when first needed.
struct OpenCalendar {
  Ref<ESource> source;
  // Null until EdsCalendarStore::client opens it. A failed open leaves it null, so the next use
  // tries again.
  Ref<ECalClient> client;
  std::string id, title;
};

// Works in steps that are each done on first need: registry() connects, open_all() lists the
// enabled sources once, and client() opens a single calendar. A store keeps the list it read
// first, so a calendar added later is seen by a new store. Identifiers made by device_identifier
// lead back through find() to the calendar they came from.
class EdsCalendarStore final : public DeviceCalendarStore {
 public:
  CalendarAccess authorization_status() override {
    // The bus is asked first, and the short circuit keeps the library unopened where the service
    // is absent. This store has no refusal by the user: the states are no service, not yet
    // contacted, and answered.
    if (!service_available() || !eds_opened()) return CalendarAccess::Restricted;
    return service_answered() ? CalendarAccess::Granted : CalendarAccess::NotDetermined;
  }

  bool can_request_access() override { return service_available() && eds_opened(); }

  std::optional<bool> request_full_access(std::chrono::seconds limit) override {
    try {
      // The connection is kept, so the calls that follow on this store use it and do not wait
      // again. A false result is not given here; any failure comes back as no value, which
      // access() reports as a time-out.
      registry_ = connect_registry(limit);
      return true;
    } catch (const DeviceCalendarError&) {
      return std::nullopt;  // the service did not answer in time
    }
  }

  std::vector<DeviceCalendarInfo> calendars() override {
    std::vector<DeviceCalendarInfo> out;
    for (auto& c : open_all()) out.push_back(info(*c));
    return out;
  }

  std::optional<DeviceCalendarInfo> calendar(const std::string& id) override {
    OpenCalendar* c = find(id);
    if (!c) return std::nullopt;
    // info opens the client. A calendar that is listed but cannot be opened is still returned,
    // with modifications not allowed.
    return info(*c);
  }

  std::optional<DeviceCalendarInfo> default_calendar() override {
    Ref<ESource> source(e_source_registry_ref_default_calendar(registry()));
    if (!source) return std::nullopt;
    // Goes through calendar(), so a default that is not among the enabled sources gives no value.
    return calendar(e_source_get_uid(source.get()));
  }

  std::vector<DeviceEvent> events(std::int64_t from, std::int64_t to,
                                  const std::optional<std::vector<std::string>>& calendar_ids) override {
    std::vector<DeviceEvent> out;
    for (auto& c : open_all()) {
      // No list at all means every enabled calendar; an empty list would match none. The test
      // comes before client(), so calendars not asked for are left unopened.
      if (calendar_ids && std::find(calendar_ids->begin(), calendar_ids->end(), c->id) == calendar_ids->end()) {
        continue;
      }
      ECalClient* client = this->client(*c);
      // A calendar that cannot be opened is passed over, whereas a query that fails inside expand
      // throws and ends the whole call.
      if (!client) continue;
      expand(*c, client, from, to, out);
    }
    // The identifier breaks ties between events that start together, so their order does not
    // depend on the order of the calendars.
    std::stable_sort(out.begin(), out.end(), [](const DeviceEvent& a, const DeviceEvent& b) {
      return a.start != b.start ? a.start < b.start : a.event_identifier < b.event_identifier;
    });
    return out;
  }

  // A malformed identifier, an unknown calendar, a client that does not open and a missing object
  // all give no value; callers cannot tell these apart.
  std::optional<DeviceEvent> event_with_identifier(const std::string& identifier) override {
    auto parsed = parse_identifier(identifier);
    if (!parsed) return std::nullopt;
    OpenCalendar* c = find(parsed->source);
    ECalClient* client = c ? this->client(*c) : nullptr;
    if (!client) return std::nullopt;
    ICalComponent* comp = nullptr;
    ErrorHolder error;
    // A null recurrence id asks for the object without naming an occurrence.
    if (!e_cal_client_get_object_sync(client, parsed->uid.c_str(), parsed->rid.empty() ? nullptr : parsed->rid.c_str(),
                                      &comp, nullptr, error.out()) ||
        comp == nullptr) {
      return std::nullopt;
    }
    Ref<ICalComponent> held(comp);
    return stored(*c, comp);
  }

  DeviceEvent save(const std::optional<DeviceEvent>& existing, const std::string& calendar_id,
                   const DeviceEventChanges& changes) override {
    std::optional<ParsedIdentifier> target;
    // An identifier that can be parsed selects an update, and its own source then wins over
    // calendar_id, so the event stays in its calendar. Otherwise a new event is created in
    // calendar_id.
    if (existing && existing->event_identifier) target = parse_identifier(*existing->event_identifier);
    OpenCalendar* c = find(target ? target->source : calendar_id);
    ECalClient* client = c ? this->client(*c) : nullptr;
    if (!client) throw DeviceCalendarError("The calendar could not be opened.");
    ErrorHolder error;
    Ref<ICalComponent> comp;
    if (target) {
      ICalComponent* found = nullptr;
      if (!e_cal_client_get_object_sync(client, target->uid.c_str(),
                                        target->rid.empty() ? nullptr : target->rid.c_str(), &found, nullptr,
                                        error.out())) {
        throw DeviceCalendarError(error.text());
      }
      comp.reset(found);
      // Must come before fill: as_occurrence takes the zone from the series' DTSTART, and fill
      // replaces that property with a new one.
      if (!target->rid.empty()) as_occurrence(comp.get(), target->rid);
    } else {
      comp.reset(i_cal_component_new_vevent());
    }
    fill(comp.get(), changes);
    std::string uid;
    if (target) {
      // E_CAL_OBJ_MOD_THIS limits the change to this one object, so editing an occurrence leaves
      // the rest of its series alone.
      if (!e_cal_client_modify_object_sync(client, comp.get(), E_CAL_OBJ_MOD_THIS, E_CAL_OPERATION_FLAG_NONE, nullptr,
                                           error.out())) {
        throw DeviceCalendarError(error.text());
      }
      uid = target->uid;
    } else {
      gchar* new_uid = nullptr;
      if (!e_cal_client_create_object_sync(client, comp.get(), E_CAL_OPERATION_FLAG_NONE, &new_uid, nullptr,
                                           error.out())) {
        throw DeviceCalendarError(error.text());
      }
      // The service chooses the uid of a new event, and the string it returns has to be freed by
      // the caller.
      uid = owned(new_uid);
    }
    // Reads the event again under its final identifier, so the caller gets what the service
    // stored, its new uid included, and not what was sent.
    auto saved = event_with_identifier(device_identifier(c->id, uid, target ? target->rid : ""));
    if (!saved) throw DeviceCalendarError("The saved event could not be read back.");
    return *saved;
  }

  void remove(const DeviceEvent& event) override {
    auto parsed = event.event_identifier ? parse_identifier(*event.event_identifier) : std::nullopt;
    if (!parsed) throw DeviceCalendarError("The device calendar event is no longer available.");
    OpenCalendar* c = find(parsed->source);
    ECalClient* client = c ? this->client(*c) : nullptr;
    if (!client) throw DeviceCalendarError("The calendar could not be opened.");
    ErrorHolder error;
    // With a recurrence id, just that occurrence goes and the series stays.
    if (!e_cal_client_remove_object_sync(client, parsed->uid.c_str(),
                                         parsed->rid.empty() ? nullptr : parsed->rid.c_str(), E_CAL_OBJ_MOD_THIS,
                                         E_CAL_OPERATION_FLAG_NONE, nullptr, error.out())) {
      throw DeviceCalendarError(error.text());
    }
  }

  void watch_changes(std::function<void()> on_change) override;

 private:
  ESourceRegistry* registry() {
    // Callers that did not go through request_full_access connect here, with a limit of two
    // minutes. A failure throws and leaves registry_ empty, so a later call tries again.
    if (!registry_) registry_ = connect_registry(std::chrono::seconds(120));
    return registry_.get();
  }

  // The enabled calendar sources, by title and then id.
  std::vector<OpenCalendar*> open_all() {
    if (!listed_) {
      GList* sources = e_source_registry_list_enabled(registry(), E_SOURCE_EXTENSION_CALENDAR);
      for (GList* l = sources; l != nullptr; l = l->next) {
        auto* source = E_SOURCE(l->data);
        auto c = std::make_unique<OpenCalendar>();
        c->id = e_source_get_uid(source);
        c->title = owned(e_source_dup_display_name(source));
        // Takes a reference of its own, because the list and the references it holds are released
        // after the loop.
        c->source.reset(E_SOURCE(g_object_ref(source)));
        calendars_.push_back(std::move(c));
      }
      g_list_free_full(sources, g_object_unref);
      std::stable_sort(calendars_.begin(), calendars_.end(), [](const auto& a, const auto& b) {
        return a->title != b->title ? a->title < b->title : a->id < b->id;
      });
      // Set last: if registry() throws, the list still counts as unread and the next call starts
      // over.
      listed_ = true;
    }
    std::vector<OpenCalendar*> out;
    for (auto& c : calendars_) out.push_back(c.get());
    return out;
  }

  DeviceCalendarInfo info(OpenCalendar& c) {
    ECalClient* client = this->client(c);
    // Without a client nothing can be written, so the calendar is reported as not modifiable.
    return {c.id, c.title, client != nullptr && !e_client_is_readonly(E_CLIENT(client))};
  }

  OpenCalendar* find(const std::string& id) {
    for (OpenCalendar* c : open_all()) {
      if (c->id == id) return c;
    }
    return nullptr;
  }

  // The reason for a failed open is dropped and null returned; each caller decides whether that
  // means skipping the calendar, giving no value or throwing.
  ECalClient* client(OpenCalendar& c) {
    if (!c.client) {
      ErrorHolder error;
      EClient* opened = e_cal_client_connect_sync(c.source.get(), E_CAL_CLIENT_SOURCE_TYPE_EVENTS, kConnectWaitSeconds,
                                                  nullptr, error.out());
      if (!opened) return nullptr;
      c.client.reset(E_CAL_CLIENT(opened));
    }
    return c.client.get();
  }

  // An ICalTime as epoch seconds: dates at the start of the local day, zoned
  // times through their zone (or their TZID), floating times as local ones.
  double epoch_of(OpenCalendar& c, ICalTime* t, const char* tzid) {
    // Dates are handled first because they carry no zone. Reading one as midnight UTC would move
    // it to another day for users away from UTC.
    if (i_cal_time_is_date(t)) {
      return static_cast<double>(
          local_day_start(day_from_civil(i_cal_time_get_year(t), static_cast<unsigned>(i_cal_time_get_month(t)),
                                         static_cast<unsigned>(i_cal_time_get_day(t)))));
    }
    if (i_cal_time_is_utc(t))
      return static_cast<double>(i_cal_time_as_timet_with_zone(t, i_cal_timezone_get_utc_timezone()));
    ICalTimezone* zone = i_cal_time_get_timezone(t);
    // The time value may lack its zone while the property still names one. The calendar is asked
    // first, since it may define zones of its own; libical's built-in zones are then tried by TZID
    // and by plain name.
    if (!zone && tzid) {
      ICalTimezone* from_client = nullptr;
      if (e_cal_client_get_timezone_sync(client(c), tzid, &from_client, nullptr, nullptr) && from_client) {
        zone = from_client;  // owned by the client's cache
      } else {
        zone = i_cal_timezone_get_builtin_timezone_from_tzid(tzid);
        if (!zone) zone = i_cal_timezone_get_builtin_timezone(tzid);
      }
    }
    if (zone) return static_cast<double>(i_cal_time_as_timet_with_zone(t, zone));
    // A floating time keeps its wall clock in the local zone. 09:30:15 is passed on as 9 * 3600 +
    // 30 * 60 + 15 = 34215 seconds into the day.
    const Day day = day_from_civil(i_cal_time_get_year(t), static_cast<unsigned>(i_cal_time_get_month(t)),
                                   static_cast<unsigned>(i_cal_time_get_day(t)));
    return static_cast<double>(local_wall_to_epoch(
        day, i_cal_time_get_hour(t) * 3600 + i_cal_time_get_minute(t) * 60 + i_cal_time_get_second(t)));
  }

  // rid is an output that is written only together with a returned value. For an ordinary event it
  // stays empty, and device_identifier then leaves out the third part.
  std::optional<double> recurrence_of(OpenCalendar& c, ICalComponent* comp, std::string& rid) {
    Ref<ICalProperty> prop(i_cal_component_get_first_property(comp, I_CAL_RECURRENCEID_PROPERTY));
    if (!prop) return std::nullopt;
    Ref<ICalTime> t(i_cal_property_get_recurrenceid(prop.get()));
    if (!t || i_cal_time_is_null_time(t.get())) return std::nullopt;
    rid = owned(e_cal_util_component_get_recurid_as_string(comp));
    return epoch_of(c, t.get(), tzid_of(prop.get()));
  }

  // Fills what instance and stored have in common. Both must still set the times, all_day, the
  // occurrence fields and the identifier, which depend on the occurrence at hand.
  DeviceEvent base_event(OpenCalendar& c, ICalComponent* comp) {
    DeviceEvent e;
    const char* uid = i_cal_component_get_uid(comp);
    e.external_identifier = uid ? uid : "";
    e.item_identifier = e.external_identifier.value_or("");
    e.calendar_id = c.id;
    ECalClient* client = this->client(c);
    e.calendar_allows_modifications = client != nullptr && !e_client_is_readonly(E_CLIENT(client));
    const char* summary = i_cal_component_get_summary(comp);
    e.title = summary ? summary : "";
    if (const char* description = i_cal_component_get_description(comp)) e.notes = description;
    e.last_modified = last_modified_of(comp);
    e.has_recurrence_rules = e_cal_util_component_has_recurrences(comp);
    return e;
  }

  // The events of one calendar that meet [from, to): each series expanded,
  // its detached occurrences in place of the ones they replace.
  void expand(OpenCalendar& c, ECalClient* client, std::int64_t from, std::int64_t to, std::vector<DeviceEvent>& out) {
    // The service does the first selection with this expression. The times are written in UTC, so
    // 1704445200 becomes 20240105T090000Z.
    const std::string sexp = "(occur-in-time-range? (make-time \"" +
                             owned(isodate_from_time_t(static_cast<time_t>(from))) + "\") (make-time \"" +
                             owned(isodate_from_time_t(static_cast<time_t>(to))) + "\"))";
    GSList* comps = nullptr;
    ErrorHolder error;
    if (!e_cal_client_get_object_list_sync(client, sexp.c_str(), &comps, nullptr, error.out())) {
      throw DeviceCalendarError(error.text());
    }
    std::vector<Ref<ICalComponent>> held;
    // Each Ref takes over the reference that the list held, so afterwards only the links of the
    // list are freed.
    for (GSList* l = comps; l != nullptr; l = l->next) held.emplace_back(I_CAL_COMPONENT(l->data));
    g_slist_free(comps);
    // The range is half-open, but an event without length counts at its start. For 100 to 200, an
    // event from 50 to 100 is out, one at exactly 100 is in, and one at 200 is out.
    auto meets = [&](const DeviceEvent& e) {
      return e.start < static_cast<double>(to) &&
             (e.end > static_cast<double>(from) || (e.end == e.start && e.start >= static_cast<double>(from)));
    };
    // The query can list a series more than once, as master and as detached occurrences. The uid
    // set makes sure that it is expanded a single time.
    std::set<std::string> series_done;
    for (auto& listed : held) {
      const char* listed_uid = i_cal_component_get_uid(listed.get());
      const std::string uid = listed_uid ? listed_uid : "";
      std::string rid;
      // Only a component with neither recurrence rules nor a recurrence id stands alone. The
      // others are handled through their uid.
      if (!e_cal_util_component_has_recurrences(listed.get()) && !recurrence_of(c, listed.get(), rid)) {
        DeviceEvent e = stored(c, listed.get());
        if (meets(e)) out.push_back(std::move(e));
        continue;
      }
      // A series: its master and its detached occurrences, read together.
      if (!series_done.insert(uid).second) continue;
      GSList* parts = nullptr;
      if (!e_cal_client_get_objects_for_uid_sync(client, uid.c_str(), &parts, nullptr, nullptr)) continue;
      ICalComponent* master = nullptr;
      // The original times of the occurrences that were changed, used below to drop the generated
      // instances they replace.
      std::set<std::pair<std::string, std::int64_t>> detached;
      for (GSList* l = parts; l != nullptr; l = l->next) {
        // Borrowed from the element of parts, as master is too, so parts must not be freed until
        // the expansion is over.
        ICalComponent* comp = e_cal_component_get_icalcomponent(E_CAL_COMPONENT(l->data));
        std::string part_rid;
        if (auto when = recurrence_of(c, comp, part_rid)) {
          detached.emplace(uid, static_cast<std::int64_t>(*when));
          DeviceEvent e = stored(c, comp);
          // The occurrence is tested at its present time. One moved out of the range is not
          // listed, yet its key is already recorded, so the instance at its old time does not
          // reappear.
          if (meets(e)) out.push_back(std::move(e));
        } else {
          master = comp;
        }
      }
      // Without a master there are no rules to expand, and the detached occurrences have been
      // added already.
      if (master == nullptr) {
        g_slist_free_full(parts, g_object_unref);
        continue;
      }
      ICalComponent* comp_ptr = master;
      // The callback has to be a plain C function pointer and cannot capture, so what it needs
      // travels in this struct. The pointers to locals hold because the expansion ends before the
      // call returns.
      struct Collect {
        EdsCalendarStore* self;
        OpenCalendar* calendar;
        std::vector<DeviceEvent>* out;
        const std::set<std::pair<std::string, std::int64_t>>* detached;
      } collect{this, &c, &out, &detached};
      Ref<ICalTime> start(utc_time(from)), end(utc_time(to));
      e_cal_recur_generate_instances_sync(
          comp_ptr, start.get(), end.get(),
          [](ICalComponent* icomp, ICalTime* s, ICalTime* e, gpointer data, GCancellable*, GError**) -> gboolean {
            auto* collect = static_cast<Collect*>(data);
            DeviceEvent instance = collect->self->instance(*collect->calendar, icomp, s, e);
            const char* uid = i_cal_component_get_uid(icomp);
            // For an occurrence made from the rules, instance sets occurrence_date to its start.
            // That equals the recurrence time of a detached one that replaces it, so the two keys
            // meet.
            const auto key = std::make_pair(std::string(uid ? uid : ""),
                                            static_cast<std::int64_t>(instance.occurrence_date.value_or(0)));
            if (!collect->detached->count(key)) collect->out->push_back(std::move(instance));
            // TRUE asks the expansion to go on with the next instance.
            return TRUE;
          },
          &collect, e_cal_client_tzlookup_cb, client, local_zone(), nullptr, nullptr);
      g_slist_free_full(parts, g_object_unref);
    }
  }

  // One instance that the client's expansion reported.
  DeviceEvent instance(OpenCalendar& c, ICalComponent* comp, ICalTime* start, ICalTime* end) {
    DeviceEvent e = base_event(c, comp);
    Ref<ICalProperty> dtstart(i_cal_component_get_first_property(comp, I_CAL_DTSTART_PROPERTY));
    Ref<ICalProperty> dtend(i_cal_component_get_first_property(comp, I_CAL_DTEND_PROPERTY));
    e.all_day = i_cal_time_is_date(start);
    e.start = epoch_of(c, start, tzid_of(dtstart.get()));
    // An event may have no DTEND, for example when it gives a duration; its end is then read in
    // the zone of DTSTART. With no end at all, the event has no length.
    e.end =
        end && !i_cal_time_is_null_time(end) ? epoch_of(c, end, tzid_of(dtend ? dtend.get() : dtstart.get())) : e.start;
    std::string rid;
    e.occurrence_date = recurrence_of(c, comp, rid);
    // Detached means that a recurrence id is present and rules are not: one changed occurrence and
    // not the series.
    e.detached = e.occurrence_date.has_value() && !e.has_recurrence_rules;
    if (!e.occurrence_date && e.has_recurrence_rules) {
      // An occurrence of the series itself: its recurrence id is its start.
      e.occurrence_date = e.start;
      // The helper that writes the id as text reads it from a component. comp belongs to the
      // running expansion and must stay as it is, so the id is put on a copy.
      Ref<ICalComponent> copy(i_cal_component_clone(comp));
      Ref<ICalProperty> rid_prop(i_cal_property_new_recurrenceid(start));
      if (const char* tzid = tzid_of(dtstart.get())) {
        i_cal_property_take_parameter(rid_prop.get(), i_cal_parameter_new_tzid(tzid));
      }
      // take_property consumes a reference while rid_prop still holds one, hence the extra
      // g_object_ref; without it the property would be released twice.
      i_cal_component_take_property(copy.get(), static_cast<ICalProperty*>(g_object_ref(rid_prop.get())));
      rid = owned(e_cal_util_component_get_recurid_as_string(copy.get()));
    }
    e.event_identifier = device_identifier(c.id, e.external_identifier.value_or(""), rid);
    return e;
  }

  // A component as stored (or constructed for one occurrence).
  DeviceEvent stored(OpenCalendar& c, ICalComponent* comp) {
    DeviceEvent e = base_event(c, comp);
    Ref<ICalProperty> dtstart(i_cal_component_get_first_property(comp, I_CAL_DTSTART_PROPERTY));
    Ref<ICalTime> start(i_cal_component_get_dtstart(comp));
    Ref<ICalTime> end(i_cal_component_get_dtend(comp));
    Ref<ICalProperty> dtend(i_cal_component_get_first_property(comp, I_CAL_DTEND_PROPERTY));
    e.all_day = start && i_cal_time_is_date(start.get());
    // A component without DTSTART is placed at 0, the start of 1970, instead of being refused.
    e.start = start ? epoch_of(c, start.get(), tzid_of(dtstart.get())) : 0;
    e.end = end && !i_cal_time_is_null_time(end.get())
                ? epoch_of(c, end.get(), tzid_of(dtend ? dtend.get() : dtstart.get()))
                : e.start;
    std::string rid;
    e.occurrence_date = recurrence_of(c, comp, rid);
    e.detached = e.occurrence_date.has_value() && !e.has_recurrence_rules;
    // rid is still empty for a single event or a master, whose identifier therefore names the
    // object as a whole.
    e.event_identifier = device_identifier(c.id, e.external_identifier.value_or(""), rid);
    return e;
  }

  // One occurrence of a series, detached: its recurrence id, no rules of its own.
  static void as_occurrence(ICalComponent* comp, const std::string& rid) {
    // A stored detached occurrence already has its recurrence id, which must stay. Otherwise the
    // id is built from the text in the identifier.
    Ref<ICalProperty> present(i_cal_component_get_first_property(comp, I_CAL_RECURRENCEID_PROPERTY));
    if (!present) {
      Ref<ICalProperty> dtstart(i_cal_component_get_first_property(comp, I_CAL_DTSTART_PROPERTY));
      Ref<ICalTime> when(i_cal_time_new_from_string(rid.c_str()));
      ICalProperty* prop = i_cal_property_new_recurrenceid(when.get());
      // A UTC time such as 20240105T090000Z must not carry a TZID. Any other time needs the zone
      // of the series, or it would be read as floating and might not match its occurrence.
      if (const char* tzid = tzid_of(dtstart.get()); tzid && !i_cal_time_is_utc(when.get())) {
        i_cal_property_take_parameter(prop, i_cal_parameter_new_tzid(tzid));
      }
      i_cal_component_take_property(comp, prop);
    }
    // With the rules left in, the single occurrence would itself repeat, and base_event would
    // report it as a series.
    for (ICalPropertyKind kind :
         {I_CAL_RRULE_PROPERTY, I_CAL_RDATE_PROPERTY, I_CAL_EXDATE_PROPERTY, I_CAL_EXRULE_PROPERTY}) {
      remove_all(comp, kind);
    }
  }

  static void fill(ICalComponent* comp, const DeviceEventChanges& changes) {
    i_cal_component_set_summary(comp, changes.title.c_str());
    // The old text is removed first, so changes without notes leave the event with no description.
    remove_all(comp, I_CAL_DESCRIPTION_PROPERTY);
    if (changes.notes) i_cal_component_set_description(comp, changes.notes->c_str());
    remove_all(comp, I_CAL_DTSTART_PROPERTY);
    remove_all(comp, I_CAL_DTEND_PROPERTY);
    // iCalendar does not allow DTEND and DURATION in one event, and a DTEND is added below.
    remove_all(comp, I_CAL_DURATION_PROPERTY);
    // Timed events are written in UTC, whatever zone they had before. DTEND is exclusive, so an
    // all-day event on the 5th alone needs an end_day of the 6th.
    Ref<ICalTime> start(changes.all_day ? date_value(changes.start_day) : utc_time(changes.start));
    Ref<ICalTime> end(changes.all_day ? date_value(changes.end_day) : utc_time(changes.end));
    i_cal_component_take_property(comp, i_cal_property_new_dtstart(start.get()));
    i_cal_component_take_property(comp, i_cal_property_new_dtend(end.get()));
    // Replaced and not added to, so that one modification time remains, which last_modified_of
    // reads as the first it finds.
    remove_all(comp, I_CAL_LASTMODIFIED_PROPERTY);
    Ref<ICalTime> now(i_cal_time_new_current_with_zone(i_cal_timezone_get_utc_timezone()));
    i_cal_component_take_property(comp, i_cal_property_new_lastmodified(now.get()));
  }

  Ref<ESourceRegistry> registry_;
  // Held by pointer, so the OpenCalendar addresses that open_all and find give out survive sorting
  // and growth of the vector. They last as long as the store.
  std::vector<std::unique_ptr<OpenCalendar>> calendars_;
  bool listed_ = false;
};

// What the watch thread keeps for the rest of the process.
struct Watch {
  std::function<void()> on_change;
  GMainContext* context = nullptr;
  ESourceRegistry* registry = nullptr;
  // Keyed by source uid, which keeps a source that sends several signals from being watched twice.
  std::map<std::string, std::pair<ECalClient*, ECalClientView*>> views;
};

// Called from GLib signal handlers. An exception must not travel through GLib's C frames, so it
// stops here.
void changed(Watch* watch) {
  try {
    watch->on_change();
  } catch (...) {
    // A failure to tell the interface is not the calendar's.
  }
}

// Runs for the sources listed at the start and again on each registry signal, so it must bear
// repeated calls. A failure records nothing, which lets a later signal for the same source try
// again.
void watch_source(Watch* watch, ESource* source) {
  if (!e_source_has_extension(source, E_SOURCE_EXTENSION_CALENDAR) || !e_source_get_enabled(source)) return;
  const std::string uid = e_source_get_uid(source);
  if (watch->views.count(uid)) return;
  EClient* client =
      e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, kConnectWaitSeconds, nullptr, nullptr);
  if (!client) return;
  ECalClientView* view = nullptr;
  // The expression #t matches every object, so the view reports changes to any event of the
  // calendar.
  if (!e_cal_client_get_view_sync(E_CAL_CLIENT(client), "#t", &view, nullptr, nullptr) || !view) {
    g_object_unref(client);
    return;
  }
  // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK needs for its
  // cast.
  auto on_objects = +[](ECalClientView*, gpointer, gpointer data) { changed(static_cast<Watch*>(data)); };
  for (const char* signal : {"objects-added", "objects-modified", "objects-removed"}) {
    g_signal_connect(view, signal, G_CALLBACK(on_objects), watch);
  }
  // Turns off the initial report of existing objects; otherwise starting a view would look like a
  // change. The handlers are connected before the start so that nothing falls in between.
  e_cal_client_view_set_flags(view, E_CAL_CLIENT_VIEW_FLAGS_NONE, nullptr);
  e_cal_client_view_start(view, nullptr);
  // The map keeps both references. If the view were released, its signals would stop.
  watch->views[uid] = {E_CAL_CLIENT(client), view};
}

void EdsCalendarStore::watch_changes(std::function<void()> on_change) {
  if (!service_available() || !eds_opened()) return;  // no calendar to watch
  // Not deleted, because the detached thread and the signal handlers use it until the process
  // ends.
  auto* watch = new Watch{std::move(on_change), g_main_context_new(), nullptr, {}};
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::thread([watch, &m, &cv, &ready] {
    // Must come before the registry and the views are created: they deliver their signals to the
    // context that is the thread's default at that time, and the loop below runs this one.
    g_main_context_push_thread_default(watch->context);
    watch->registry = e_source_registry_new_sync(nullptr, nullptr);
    if (watch->registry) {
      service_answered() = true;
      auto on_source = +[](ESourceRegistry*, ESource* source, gpointer data) {
        auto* w = static_cast<Watch*>(data);
        // Any of the five signals leads here, removal and disabling included; watch_source sorts
        // out what can be watched, and the interface is told in each case.
        watch_source(w, source);
        changed(w);
      };
      for (const char* signal :
           {"source-added", "source-removed", "source-changed", "source-enabled", "source-disabled"}) {
        g_signal_connect(watch->registry, signal, G_CALLBACK(on_source), watch);
      }
      GList* sources = e_source_registry_list_enabled(watch->registry, E_SOURCE_EXTENSION_CALENDAR);
      for (GList* l = sources; l != nullptr; l = l->next) watch_source(watch, E_SOURCE(l->data));
      g_list_free_full(sources, g_object_unref);
    }
    {
      std::lock_guard lock(m);
      // Set whether or not the registry could be reached, so the waiting caller is released in
      // both cases.
      ready = true;
    }
    cv.notify_all();
    // Without a registry there are no signals to wait for, and the thread ends.
    if (!watch->registry) return;
    GMainLoop* loop = g_main_loop_new(watch->context, FALSE);
    g_main_loop_run(loop);  // for the rest of the process
  }).detach();
  // The watch is in place before the first change can be missed.
  std::unique_lock lock(m);
  // Blocks the caller until the registry and the views of the enabled calendars have been set up,
  // or the connection has failed.
  cv.wait(lock, [&] { return ready; });
}

}  // namespace

std::unique_ptr<DeviceCalendarStore> make_eds_calendar_store() { return std::make_unique<EdsCalendarStore>(); }

}  // namespace tamsu::desktop::digest_calendar
