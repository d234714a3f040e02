/*
 * Registers the calendar commands that the interface calls, and the hook that clears reminders for
 * an account. Most handlers read their arguments first, pack them into a job and run it on the
 * blocking pool, since calendar and network calls can wait for long. The reminders command awaits
 * a coroutine of its own instead. Handlers answer with JSON text, either a list from to_json_text
 * or plain text quoted by json_string.
 */
#include "tamsu/desktop/digest_calendar/commands.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/desktop/cloud_account/cloud_session.hpp"
#include "tamsu/desktop/digest_calendar/calendar_link.hpp"
#include "tamsu/desktop/digest_calendar/device_calendar.hpp"
#include "tamsu/desktop/digest_calendar/reminders.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::digest_calendar {

namespace json = core::json;
using shell::CommandCall;
using shell::CommandOwner;

namespace {

// Gives a complete JSON value, quotes and escapes included, so that a plain answer can be returned
// where JSON text is expected.
std::string json_string(std::string_view text) {
  std::string out;
  json::Writer(out).string(text);
  return out;
}

std::optional<std::string> stored_account() {
  auto session = cloud_account::cloud_session_load();
  if (!session) return std::nullopt;
  return session->account_id;
}

// The clear runs beside everything else, on a loop of its own.
asio::any_io_executor clear_executor() {
  // Allocated once and not deleted, so no static destructor stops and joins the thread while the
  // program exits.
  static auto* pool = new asio::thread_pool(1);
  return pool->get_executor();
}

// Takes the job by value: the coroutine frame then owns it for as long as the pool is working on
// it.
template <class F>
asio::awaitable<std::string> on_pool(F job) {
  co_return co_await tools::run_blocking_as_thrown(std::move(job));
}

}  // namespace

void register_commands(shell::CommandRegistry& registry) {
  cloud_account::set_clear_reminders([](std::optional<std::string> account_id) {
    // detached means that nobody waits for the clear, and an exception that leaves it is dropped.
    asio::co_spawn(clear_executor(), clear_reminders(std::move(account_id)), asio::detached);
  });

  registry.add_async_text(CommandOwner::DigestAndSkills, "desktop_digest_calendar_access",
                          [](const CommandCall& call) -> asio::awaitable<std::string> {
                            // The argument is read while the job is being built, so a bad one
                            // throws before any calendar work begins, and the job keeps its own
                            // copy instead of a reference to call.
                            auto job = [request = call.args().get("request", json::read_bool)] {
                              return json_string(access_status(request));
                            };
                            co_return co_await on_pool(std::move(job));
                          });
  registry.add_async_text(CommandOwner::DigestAndSkills, "desktop_digest_calendars",
                          [](const CommandCall&) -> asio::awaitable<std::string> {
                            auto job = [] { return to_json_text(calendars()); };
                            co_return co_await on_pool(std::move(job));
                          });
  registry.add_async_text(CommandOwner::DigestAndSkills, "desktop_digest_calendar_events",
                          [](const CommandCall& call) -> asio::awaitable<std::string> {
                            auto args = call.args();
                            auto job = [ids = args.get("calendarIds", json::read_string_list),
                                        from = args.string("from"),
                                        to = args.string("to")] { return to_json_text(events(ids, from, to)); };
                            co_return co_await on_pool(std::move(job));
                          });
  registry.add_async_text(
      CommandOwner::DigestAndSkills, "desktop_digest_reminders",
      [](const CommandCall& call) -> asio::awaitable<std::string> {
        auto args = call.args();
        std::string account_id = args.string("accountId");
        auto read_events = [](const json::Value& v) { return json::read_seq(v, read_calendar_event); };
        std::vector<CalendarEvent> events = args.get("events", read_events);
        const bool request = args.get("requestPermission", json::read_bool);
        // stored_account is handed over as a function and not called here, so the account is
        // looked up when the callee asks for it.
        std::string answer =
            co_await desktop_digest_reminders(std::move(account_id), std::move(events), request, stored_account);
        co_return json_string(answer);
      });
  registry.add_async_text(CommandOwner::DigestAndSkills, "desktop_digest_fetch_ics",
                          [](const CommandCall& call) -> asio::awaitable<std::string> {
                            auto job = [url = call.args().string("url")] {
                              return json_string(fetch_calendar_link(url, calendar_link_options()));
                            };
                            co_return co_await on_pool(std::move(job));
                          });
}

}  // namespace tamsu::desktop::digest_calendar
