/*
 * Stands in for the system calendar behind the store interface, so calendar code can be tested
 * without a service. A test fills the shared state, passes a factory over it to the code under
 * test, and afterwards reads back what was queried, saved or removed. Every store method locks the
 * state's mutex. Saving and removing do not notify watchers; a notice goes out only when the test
 * calls `change()`.
 */
#pragma once
// A device calendar store in memory for the calendar tests: calendars and
// events the test sets, the requests it was asked, a change watch the test
// fires. Stores made by `factory()` share one state, as a real store's calls
// share the calendar database.

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/desktop/digest_calendar/device_calendar_store.hpp"

namespace tamsu::desktop::digest_calendar::test {

// Shared by the test and all stores made from it. A test that touches the fields while other
// threads use a store has to take the mutex itself.
struct FakeCalendarState {
  std::mutex mutex;
  CalendarAccess access = CalendarAccess::Granted;
  bool can_request = true;
  std::optional<bool> answer = true;  // of a request: none times out
  CalendarAccess after_request = CalendarAccess::Granted;
  int requests = 0;
  std::vector<DeviceCalendarInfo> calendars;
  std::optional<std::string> default_calendar;
  std::vector<DeviceEvent> events;
  std::vector<std::pair<std::int64_t, std::int64_t>> queries;  // event ranges asked for
  std::vector<DeviceEventChanges> saved;
  std::vector<std::string> removed;
  // When set, each save throws this message before anything is recorded or stored.
  std::optional<std::string> save_error;
  std::vector<std::function<void()>> watchers;
  int next_id = 1;

  // Tells every watcher that something changed.
  void change() {
    // The watchers are copied under the lock and called after its release. A watcher may call back
    // into a store, which takes the same non-recursive mutex and would otherwise deadlock.
    std::vector<std::function<void()>> copy;
    {
      std::lock_guard lock(mutex);
      copy = watchers;
    }
    for (auto& w : copy) w();
  }
};

class FakeCalendarStore final : public DeviceCalendarStore {
 public:
  explicit FakeCalendarStore(std::shared_ptr<FakeCalendarState> state) : s_(std::move(state)) {}

  CalendarAccess authorization_status() override {
    std::lock_guard lock(s_->mutex);
    return s_->access;
  }
  bool can_request_access() override {
    std::lock_guard lock(s_->mutex);
    return s_->can_request;
  }
  std::optional<bool> request_full_access(std::chrono::seconds) override {
    std::lock_guard lock(s_->mutex);
    ++s_->requests;
    // A request without an answer leaves the access as it was, while both true and false move it
    // to `after_request`; a test of a refusal has to set that field too.
    if (s_->answer) s_->access = s_->after_request;
    return s_->answer;
  }
  std::vector<DeviceCalendarInfo> calendars() override {
    std::lock_guard lock(s_->mutex);
    return s_->calendars;
  }
  std::optional<DeviceCalendarInfo> calendar(const std::string& id) override {
    std::lock_guard lock(s_->mutex);
    for (const auto& c : s_->calendars) {
      if (c.id == id) return c;
    }
    return std::nullopt;
  }
  std::optional<DeviceCalendarInfo> default_calendar() override {
    // The id is read in a scope of its own because `calendar()` locks the same mutex again.
    std::optional<std::string> id;
    {
      std::lock_guard lock(s_->mutex);
      id = s_->default_calendar;
    }
    return id ? calendar(*id) : std::nullopt;
  }
  std::vector<DeviceEvent> events(std::int64_t from, std::int64_t to,
                                  const std::optional<std::vector<std::string>>& ids) override {
    std::lock_guard lock(s_->mutex);
    s_->queries.emplace_back(from, to);
    std::vector<DeviceEvent> out;
    for (const auto& e : s_->events) {
      // The end is compared inclusively and the start exclusively: for the range 100 to 200, an
      // event ending at 100 is returned and one starting at 200 is not.
      if (e.end < static_cast<double>(from) || e.start >= static_cast<double>(to)) continue;
      // An event without a calendar id passes any filter.
      if (ids && e.calendar_id && std::find(ids->begin(), ids->end(), *e.calendar_id) == ids->end()) {
        continue;
      }
      out.push_back(e);
    }
    return out;
  }
  std::optional<DeviceEvent> event_with_identifier(const std::string& id) override {
    std::lock_guard lock(s_->mutex);
    for (const auto& e : s_->events) {
      if (e.event_identifier == id) return e;
    }
    return std::nullopt;
  }
  DeviceEvent save(const std::optional<DeviceEvent>& existing, const std::string& calendar_id,
                   const DeviceEventChanges& changes) override {
    std::lock_guard lock(s_->mutex);
    if (s_->save_error) throw DeviceCalendarError(*s_->save_error);
    s_->saved.push_back(changes);
    DeviceEvent e = existing ? *existing : DeviceEvent{};
    // Only a new event gets ids and a calendar; for an existing one `calendar_id` is ignored and
    // its identifiers stay.
    if (!existing) {
      e.event_identifier = "fake-" + std::to_string(s_->next_id++);
      e.external_identifier = "ext-" + *e.event_identifier;
      e.calendar_id = calendar_id;
      e.calendar_allows_modifications = true;
    }
    e.title = changes.title;
    e.notes = changes.notes;
    e.all_day = changes.all_day;
    e.start = static_cast<double>(changes.start);
    e.end = static_cast<double>(changes.end);
    // Replaces just the matching occurrence, as occurrences of a series may share an identifier.
    // The saved event moves to the end of the list.
    std::erase_if(s_->events, [&](const DeviceEvent& x) {
      return x.event_identifier == e.event_identifier && x.occurrence_date == e.occurrence_date;
    });
    s_->events.push_back(e);
    return e;
  }
  void remove(const DeviceEvent& event) override {
    std::lock_guard lock(s_->mutex);
    // Recorded even when no stored event matches.
    s_->removed.push_back(event.event_identifier.value_or(""));
    std::erase_if(s_->events, [&](const DeviceEvent& x) {
      return x.event_identifier == event.event_identifier && x.occurrence_date == event.occurrence_date;
    });
  }
  void watch_changes(std::function<void()> on_change) override {
    std::lock_guard lock(s_->mutex);
    s_->watchers.push_back(std::move(on_change));
  }

 private:
  std::shared_ptr<FakeCalendarState> s_;
};

// The lambda holds its own reference to the state, so stores can be made after the test's pointer
// is gone.
inline DeviceCalendarStoreFactory fake_factory(const std::shared_ptr<FakeCalendarState>& state) {
  return [state] { return std::make_unique<FakeCalendarStore>(state); };
}

// A timed event of calendar "work" from `start` lasting an hour.
inline DeviceEvent timed_event(std::string id, double start, std::string calendar = "work") {
  DeviceEvent e;
  e.event_identifier = id;
  e.external_identifier = "ext-" + id;
  e.item_identifier = "item-" + id;
  e.calendar_id = std::move(calendar);
  e.calendar_allows_modifications = true;
  e.title = "Meeting";
  e.start = start;
  e.end = start + 3600;
  return e;
}

}  // namespace tamsu::desktop::digest_calendar::test
