/*
 * Turns an account's calendar events into desktop notifications that are posted at their reminder
 * times. desktop_digest_reminders checks the session, plans ids from the events and then, behind a
 * process-wide gate, cancels what is no longer planned and schedules what is new.
 * ReminderScheduler keeps the pending set in memory under mutex_, writes it to a JSON file after a
 * change, and can run a timer thread that sleeps until the earliest entry is due. Due entries
 * leave the set before they are posted, so the timer and a direct fire_due call do not both show
 * the same one.
 */
#include "tamsu/desktop/digest_calendar/reminders.hpp"
#include "tamsu/core/text/digest.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>

#include "tamsu/core/env.hpp"
#include "tamsu/core/fs/atomic_file.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/time.hpp"
#include "tamsu/desktop/platform/message_notification.hpp"
#include "tamsu/desktop/shell/identity.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/file_queue.hpp"

namespace tamsu::desktop::digest_calendar {

namespace fs = std::filesystem;
namespace json = core::json;
using core::time::Instant;

namespace {

// The gate is allocated once and not freed, so it still exists while static objects are being
// destroyed at exit.
std::shared_ptr<tools::AsyncGate>& reminder_queue() {
  // Every change of this application's pending reminders runs under it.
  static auto* gate = new std::shared_ptr<tools::AsyncGate>(tools::AsyncGate::create());
  return *gate;
}

// Null means that no override is in force and current_scheduler falls back to the process-wide
// scheduler.
std::atomic<ReminderScheduler*>& scheduler_override() {
  static std::atomic<ReminderScheduler*> slot{nullptr};
  return slot;
}

std::chrono::nanoseconds since_epoch(Instant at) {
  return std::chrono::seconds(at.seconds) + std::chrono::nanoseconds(at.nanos);
}

// The cast drops whatever is finer than the system clock's own tick, since Instant counts
// nanoseconds and the clock may be coarser.
std::chrono::system_clock::time_point system_time(Instant at) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch(at)));
}

// Rounds down rather than towards zero, so the nanosecond part stays within 0 to 999,999,999 even
// before 1970. For example, -1.5 s becomes -2 seconds plus 500,000,000 nanoseconds.
Instant instant_of(std::chrono::nanoseconds since) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  return {seconds.count(), static_cast<std::uint32_t>((since - seconds).count())};
}

// Read once, when process_scheduler builds its instance. A lead set after that first use does not
// reach the scheduler.
std::optional<std::chrono::milliseconds>& process_lead() {
  static std::optional<std::chrono::milliseconds> lead;
  return lead;
}

template <class F>
auto blocking(F job) {
  return tools::run_blocking_as_thrown(std::move(job));
}

}  // namespace

// Hashing gives a fixed-length hex text without a colon, so the prefix of one account cannot be
// the beginning of a longer account id's prefix. clear_reminders relies on this to select by
// prefix.
std::string account_prefix(std::string_view account_id) {
  return std::string(kReminderPrefix) + core::text::sha256_hex(account_id) + ":";
}

// Revision and time are part of the id, so editing an event or moving its reminder gives a new id.
// The old id then drops out of the plan and is cancelled, which is how changes are applied without
// an update operation.
std::string reminder_id(std::string_view account_id, std::string_view event_id, std::int64_t revision,
                        std::int64_t reminder_seconds) {
  return account_prefix(account_id) + core::text::sha256_hex(event_id) + ":" + std::to_string(revision) + ":" +
         std::to_string(reminder_seconds);
}

// Events without a reminder, with a time that does not parse, or with a time already past are left
// out. A reminder exactly at now is kept.
std::vector<PlannedReminder> plan_reminders(std::string_view account_id, const std::vector<CalendarEvent>& events,
                                            Instant now) {
  std::vector<PlannedReminder> plan;
  for (const auto& e : events) {
    if (!e.reminder_at) continue;
    const auto at = core::time::parse_rfc3339(*e.reminder_at);
    if (!at || *at < now) continue;
    plan.push_back({reminder_id(account_id, e.id, e.revision, at->seconds), *at});
  }
  // Sorting has to come before the cut below, so that the soonest reminders are the ones kept.
  // Equal times stay in the order of the events.
  std::stable_sort(plan.begin(), plan.end(),
                   [](const PlannedReminder& a, const PlannedReminder& b) { return a.at < b.at; });
  if (plan.size() > kMaxPlannedReminders) plan.resize(kMaxPlannedReminders);
  return plan;
}

ReminderScheduler::ReminderScheduler(fs::path file, platform::NotificationCenter& center, const core::Clock& clock,
                                     bool timer, std::optional<std::chrono::milliseconds> lead)
    : file_(std::move(file)), center_(center), clock_(clock), lead_(lead) {
  // The file is read before the timer thread exists, which is why load touches pending_ without
  // taking mutex_.
  load();
  if (timer) timer_ = std::thread([this] { run_timer(); });
}

ReminderScheduler::~ReminderScheduler() {
  {
    // The flag is set under mutex_ so that the timer thread cannot test it, miss the notification
    // and then go to sleep. The join keeps the members alive until that thread has left them.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (timer_.joinable()) timer_.join();
}

bool ReminderScheduler::available() { return center_.server_answers(); }

void ReminderScheduler::require_available() {
  if (!available()) {
    throw ReminderError("Notifications are unavailable: no notification server answers on the session bus.");
  }
}

std::vector<std::string> ReminderScheduler::pending_ids() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, at] : pending_) out.push_back(id);
  return out;
}

std::optional<Instant> ReminderScheduler::pending_at(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

void ReminderScheduler::cancel(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    // An id that is not pending returns here, so the file is not rewritten and the timer is not
    // woken for nothing.
    if (pending_.erase(id) == 0) return;
    save();
  }
  wake();
}

// Adds the reminder or replaces the time of an existing id, and saves before returning. If the
// save throws, the earlier time is put back, or the new entry removed, and the caller gets the
// exception.
void ReminderScheduler::schedule(const std::string& id, Instant at) {
  {
    std::lock_guard lock(mutex_);
    auto previous = pending_.find(id);
    std::optional<Instant> before;
    if (previous != pending_.end()) before = previous->second;
    pending_[id] = at;
    try {
      save();
    } catch (...) {
      // What is not on disk is not scheduled.
      before ? void(pending_[id] = *before) : void(pending_.erase(id));
      throw;
    }
    // With a lead set, the scheduler's time jumps forward to just before the reminder. For a
    // reminder 3,600 s away and a lead of 2,000 ms, ahead_ becomes 3,598 s, so it falls due 2 s
    // from now. Taking the maximum keeps a nearer reminder from moving the offset back.
    if (lead_) ahead_ = std::max(ahead_, since_epoch(at) - since_epoch(clock_.wall()) - *lead_);
  }
  wake();
}

Instant ReminderScheduler::now() {
  std::lock_guard lock(mutex_);
  return now_locked();
}

Instant ReminderScheduler::now_locked() const { return instant_of(since_epoch(clock_.wall()) + ahead_); }

// Removes due entries and saves under the lock, then posts them with the lock released, so a slow
// notification server does not hold up other callers. Returns how many posts succeeded, which can
// be fewer than were due.
std::size_t ReminderScheduler::fire_due() {
  std::vector<std::string> due;
  {
    std::lock_guard lock(mutex_);
    const Instant now = now_locked();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second <= now) {
        due.push_back(it->first);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    if (due.empty()) return 0;
    try {
      save();
    } catch (const std::exception&) {
      // Shown once now; the file catches up with the next change.
    }
  }
  std::size_t shown = 0;
  for (std::size_t i = 0; i < due.size(); ++i) {
    platform::DesktopMessageNotificationRequest request;
    request.title = kReminderTitle;
    request.body = kReminderBody;
    request.sound = true;
    try {
      center_.post(request, [] {});
      ++shown;
    } catch (const std::exception&) {
      // A reminder the server refused is not tried again.
    }
  }
  return shown;
}

// Entries with an unreadable time or a foreign id prefix are skipped one by one, while a parse or
// structure error discards the whole set, including entries already read. If an id occurs twice,
// the later entry wins.
void ReminderScheduler::load() {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;  // no file yet: nothing pending
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    const json::Value v = json::parse(text);
    json::read_struct(v, "CalendarReminders",
                      {{"reminders", json::Defaulted, [&](const json::Value& list) {
                          json::expect_array(list);
                          for (const auto& item : list.items()) {
                            std::string id;
                            std::optional<Instant> at;
                            json::read_struct(
                                item, "CalendarReminder",
                                {{"id", json::Required, [&](const json::Value& x) { id = json::read_string(x); }},
                                 {"at", json::Required, [&](const json::Value& x) {
                                    at = core::time::parse_rfc3339(json::read_string(x));
                                  }}});
                            if (at && id.starts_with(kReminderPrefix)) pending_[id] = *at;
                          }
                        }}});
  } catch (const std::exception&) {
    pending_.clear();  // a damaged file schedules nothing
  }
}

// The caller must hold mutex_, which also keeps writes in the same order as the changes. The file
// is replaced as a whole and is readable and writable by its owner alone. Failures come out as
// ReminderError.
void ReminderScheduler::save() {
  std::string out;
  json::Writer w(out, 2);
  w.begin_object().key("reminders").begin_array();
  for (const auto& [id, at] : pending_) {
    w.begin_object().key("id").string(id).key("at").string(core::time::format_rfc3339_z(at)).end_object();
  }
  w.end_array().end_object();
  out += "\n";
  try {
    core::fs::create_private_directories(file_.parent_path());
    core::fs::write_file_atomically(file_, out, {.mode = 0600});
  } catch (const std::exception& e) {
    throw ReminderError(std::string("Reminders could not be saved: ") + e.what());
  }
}

void ReminderScheduler::wake() { changed_.notify_all(); }

void ReminderScheduler::run_timer() {
  // What came due while the program was closed is shown once, now.
  fire_due();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (pending_.empty()) {
      changed_.wait(lock);
      continue;
    }
    // The set is keyed by id, not by time, so the earliest entry is found by a full scan. It is
    // repeated after each wake-up because the set or ahead_ may have changed.
    Instant soonest = pending_.begin()->second;
    for (const auto& entry : pending_) soonest = std::min(soonest, entry.second);
    // The real moment the scheduler's time reaches it.
    const auto due = system_time(soonest) - std::chrono::duration_cast<std::chrono::system_clock::duration>(ahead_);
    // A wake-up before the time is reached goes round the loop and waits for the new earliest
    // entry. The second test catches a notified wake-up after schedule has moved ahead_ so far
    // that the entry is already due.
    if (changed_.wait_until(lock, due) == std::cv_status::timeout || now_locked() >= soonest) {
      // fire_due locks mutex_ itself, so it has to be released around the call.
      lock.unlock();
      fire_due();
      lock.lock();
    }
  }
}

// Built on first use and not destroyed, so its timer thread runs until the process ends. The
// folder is APP_DATA_DIR if set and not empty, then the application's data folder, then the
// temporary directory.
ReminderScheduler& process_scheduler() {
  static ReminderScheduler* scheduler = [] {
    fs::path folder;
    if (auto app_data = core::env::get("APP_DATA_DIR"); app_data && !app_data->empty()) {
      folder = *app_data;
    } else if (auto data = shell::application_data_folder(shell::application_identifier())) {
      folder = *data;
    } else {
      folder = fs::temp_directory_path();
    }
    return new ReminderScheduler(folder / "tamsu" / "calendar-reminders.json", platform::current_notification_center(),
                                 core::system_clock(), true, process_lead());
  }();
  return *scheduler;
}

void set_process_reminder_lead(std::chrono::milliseconds lead) { process_lead() = lead; }

// Remembers the override it replaces and puts it back on destruction, so scopes can be nested if
// they end in reverse order. The given scheduler must outlive the scope.
ScopedReminderScheduler::ScopedReminderScheduler(ReminderScheduler& scheduler)
    : previous_(scheduler_override().exchange(&scheduler)) {}

ScopedReminderScheduler::~ScopedReminderScheduler() { scheduler_override().store(previous_); }

ReminderScheduler& current_scheduler() {
  if (ReminderScheduler* s = scheduler_override().load()) return *s;
  return process_scheduler();
}

// Brings the pending set in line with the events and answers "granted", or throws ReminderError if
// nobody is signed in, the account differs or no notification server answers. Session reads and
// scheduler work go through blocking, off the coroutine's own thread.
asio::awaitable<std::string> desktop_digest_reminders(std::string account_id, std::vector<CalendarEvent> events,
                                                      bool request_permission, SessionAccount session) {
  ReminderScheduler& scheduler = current_scheduler();
  auto read_session = [session] { return session(); };
  std::optional<std::string> stored = co_await blocking(read_session);
  if (!stored) throw ReminderError("Sign in to schedule reminders.");
  if (*stored != account_id) throw ReminderError("The reminder account changed.");
  // Asking needs nothing of a notification server: it is available or not.
  auto check = [&scheduler] { scheduler.require_available(); };
  if (request_permission) co_await blocking(check);
  // A server that answers shows every notification: that is the authorisation.
  co_await blocking(check);

  tools::AsyncGate::Hold hold = co_await tools::AsyncGate::acquire_exclusive(reminder_queue());
  // The session is read again because the account may have changed while this call waited for the
  // gate. Without this, reminders could be scheduled for someone who has just signed out.
  std::optional<std::string> again = co_await blocking(read_session);
  if (!again || *again != account_id) throw ReminderError("The reminder account changed.");
  // Capturing by reference works because the coroutine stays suspended, with its parameters alive,
  // until the job has finished.
  auto update = [&scheduler, &events, &account_id] {
    const std::vector<std::string> pending = scheduler.pending_ids();
    const Instant now = scheduler.now();
    const auto plan = plan_reminders(account_id, events, now);
    auto planned = [&](const std::string& id) {
      return std::any_of(plan.begin(), plan.end(), [&](const PlannedReminder& p) { return p.id == id; });
    };
    for (const auto& id : pending) {
      // The test uses the common prefix and not the account's own, so reminders left by another
      // account are cancelled here too.
      if (!id.starts_with(kReminderPrefix)) continue;
      if (planned(id)) continue;
      // One whose time has come is past for the list but not yet shown: it is shown, not dropped.
      if (const auto at = scheduler.pending_at(id); at && *at <= now) continue;
      try {
        scheduler.cancel(id);
      } catch (const std::exception&) {
        // A cancellation's outcome is not reported.
      }
    }
    for (const auto& p : plan) {
      // The same id means the same event, revision and second, so there is nothing to update.
      if (std::find(pending.begin(), pending.end(), p.id) != pending.end()) continue;
      scheduler.require_available();
      scheduler.schedule(p.id, p.at);
    }
    // Shows what was kept above as already due. With a lead, scheduling can also have moved the
    // scheduler's time past nearer reminders, and those are shown here as well.
    scheduler.fire_due();
    return std::string("granted");
  };
  std::string answer = co_await blocking(update);
  hold.release();
  co_return answer;
}

// With an account, removes that account's reminders; without one, removes those of all accounts.
// One failed cancellation does not stop the rest.
asio::awaitable<void> clear_reminders(std::optional<std::string> account_id) {
  ReminderScheduler& scheduler = current_scheduler();
  // The pending set is ours, so it is cleared whether or not a server answers.
  tools::AsyncGate::Hold hold = co_await tools::AsyncGate::acquire_exclusive(reminder_queue());
  const std::string prefix = account_id ? account_prefix(*account_id) : std::string(kReminderPrefix);
  auto clear = [&scheduler, prefix] {
    for (const auto& id : scheduler.pending_ids()) {
      if (!id.starts_with(prefix)) continue;
      try {
        scheduler.cancel(id);
      } catch (const std::exception&) {
      }
    }
  };
  co_await blocking(clear);
  hold.release();
}

}  // namespace tamsu::desktop::digest_calendar
