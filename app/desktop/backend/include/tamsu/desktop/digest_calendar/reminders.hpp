#pragma once
// The digest's reminders as local notifications. A Linux notification can
// only be shown, not scheduled, so the pending set is ours: the scheduler
// keeps each reminder's id and time in one JSON file of the application's
// data folder (written atomically), arms a timer for the soonest and shows
// each reminder once when its time comes, also those that came due while the
// program was closed. Reminders therefore fire only while tamsu-desktop runs.
//
// Notifications are available while a notification server answers, and
// then always authorised.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/core/clock.hpp"
#include "tamsu/desktop/digest_calendar/calendar_event.hpp"

namespace tamsu::desktop::platform {
class NotificationCenter;
}

namespace tamsu::desktop::digest_calendar {

inline constexpr std::string_view kReminderPrefix = "tamsu-calendar:";
inline constexpr std::size_t kMaxPlannedReminders = 60;
inline constexpr std::string_view kReminderTitle = "Tamsu calendar";
inline constexpr std::string_view kReminderBody = "You have a calendar reminder.";

// A failure of the notification facility; what() is its text.
class ReminderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "tamsu-calendar:" + hex SHA-256 of the account id + ":".
std::string account_prefix(std::string_view account_id);
// The prefix + hex SHA-256 of the event id + ":" + revision + ":" + the
// reminder's epoch seconds, so a moved reminder gets a new id.
std::string reminder_id(std::string_view account_id, std::string_view event_id, std::int64_t revision,
                        std::int64_t reminder_seconds);

struct PlannedReminder {
  std::string id;
  core::time::Instant at;
};
// The reminders at or after `now`, soonest first (ties in list order), at most 60.
std::vector<PlannedReminder> plan_reminders(std::string_view account_id, const std::vector<CalendarEvent>& events,
                                            core::time::Instant now);

class ReminderScheduler {
 public:
  // `file` holds the pending set; `center` shows the notifications; with
  // `timer` a thread of its own shows each reminder when the time reaches it.
  // The scheduler's time is the clock's unless there is a `lead`: then each
  // reminder scheduled comes due that long after, the scheduler's time moved
  // ahead to it (never back). That is the end-to-end program's setting: its
  // flow sets a reminder far enough ahead that no slow hand-over misses it
  // and sees it shown a moment after the hand-over.
  ReminderScheduler(std::filesystem::path file, platform::NotificationCenter& center, const core::Clock& clock,
                    bool timer, std::optional<std::chrono::milliseconds> lead = std::nullopt);
  ~ReminderScheduler();
  ReminderScheduler(const ReminderScheduler&) = delete;
  ReminderScheduler& operator=(const ReminderScheduler&) = delete;

  // Whether a notification server answers. Blocking.
  bool available();
  void require_available();  // throws ReminderError

  // Pending ids in id order.
  std::vector<std::string> pending_ids();
  std::optional<core::time::Instant> pending_at(const std::string& id);
  // Both keep the file in step; a failed save throws ReminderError.
  void cancel(const std::string& id);
  void schedule(const std::string& id, core::time::Instant at);

  // The scheduler's time (see `lead`): what is due and what is past is read against it.
  core::time::Instant now();

  // Shows each pending reminder whose time has come, once, and drops it.
  // Returns how many were shown.
  std::size_t fire_due();

 private:
  void load();
  void save();
  void wake();
  void run_timer();
  core::time::Instant now_locked() const;

  std::filesystem::path file_;
  platform::NotificationCenter& center_;
  const core::Clock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, core::time::Instant> pending_;
  bool stopping_ = false;
  std::optional<std::chrono::milliseconds> lead_;
  std::chrono::nanoseconds ahead_{0};  // of the clock, moved only with a lead
  std::thread timer_;
};

// The application's scheduler: APP_DATA_DIR (else the application's data
// folder)/tamsu/calendar-reminders.json, the current notification center,
// the system clock; made on first use, its timer started then.
ReminderScheduler& process_scheduler();
// The application's scheduler's lead, set before its first use; the
// end-to-end program's only (the application has none).
void set_process_reminder_lead(std::chrono::milliseconds lead);
// A test's scheduler in place of the application's while it lives.
class ScopedReminderScheduler {
 public:
  explicit ScopedReminderScheduler(ReminderScheduler& scheduler);
  ~ScopedReminderScheduler();
  ScopedReminderScheduler(const ScopedReminderScheduler&) = delete;
  ScopedReminderScheduler& operator=(const ScopedReminderScheduler&) = delete;

 private:
  ReminderScheduler* previous_;
};
ReminderScheduler& current_scheduler();

// The stored cloud session's account: nothing when none is stored; throws its error text.
using SessionAccount = std::function<std::optional<std::string>()>;

// The command: "granted" or "denied", or throws the sentence.
asio::awaitable<std::string> desktop_digest_reminders(std::string account_id, std::vector<CalendarEvent> events,
                                                      bool request_permission, SessionAccount session);

// Cancels the pending reminders of one account, or of all without one.
asio::awaitable<void> clear_reminders(std::optional<std::string> account_id);

}  // namespace tamsu::desktop::digest_calendar
