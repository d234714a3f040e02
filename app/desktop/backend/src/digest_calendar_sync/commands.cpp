/*
 * Registers the commands through which the page writes, deletes and observes device calendar
 * events. The write and delete handlers copy their arguments into a job, run it on the blocking
 * pool and answer with JSON text, while observe just starts the shared watcher and answers at
 * once.
 */
#include "tamsu/desktop/digest_calendar_sync/commands.hpp"

#include "tamsu/core/json/reader.hpp"
#include "tamsu/desktop/digest_calendar/calendar_event.hpp"
#include "tamsu/desktop/digest_calendar_sync/calendar_sync.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::digest_calendar_sync {

namespace json = core::json;
using digest_calendar::read_calendar_event;
using shell::CommandCall;
using shell::CommandOwner;

namespace {

std::optional<std::string> optional_string(const shell::CommandArgs& args, std::string_view key) {
  return args.optional(key, json::read_string);
}

// Takes the job by value, so it is kept in this coroutine's frame until the pool has run it.
template <class F>
asio::awaitable<std::string> on_pool(F job) {
  co_return co_await tools::run_blocking_as_thrown(std::move(job));
}

}  // namespace

void register_commands(shell::CommandRegistry& registry) {
  registry.add_async_text(CommandOwner::DigestAndSkills, "desktop_digest_calendar_write",
                          [](const CommandCall& call) -> asio::awaitable<std::string> {
                            auto args = call.args();
                            // The values are read out before the first suspension and owned by the
                            // job, which therefore does not depend on call while it runs on
                            // another thread.
                            auto job = [event = args.get("event", read_calendar_event),
                                        device_id = optional_string(args, "deviceId"),
                                        calendar_id = optional_string(args, "calendarId"),
                                        device_start = optional_string(args, "deviceStartAt")] {
                              return to_json_text(write(event, device_id, calendar_id, device_start));
                            };
                            co_return co_await on_pool(std::move(job));
                          });
  registry.add_async_text(CommandOwner::DigestAndSkills, "desktop_digest_calendar_delete",
                          [](const CommandCall& call) -> asio::awaitable<std::string> {
                            auto args = call.args();
                            auto job = [device_id = args.string("deviceId"),
                                        external_uid = optional_string(args, "externalUid"),
                                        start_at = optional_string(args, "startAt")] {
                              remove(device_id, external_uid, start_at);
                              // Deleting has no result, so the answer is the JSON text null, also
                              // when the event was already gone.
                              return std::string("null");
                            };
                            co_return co_await on_pool(std::move(job));
                          });
  registry.add_async_text(CommandOwner::DigestAndSkills, "desktop_digest_calendar_observe",
                          [](const CommandCall& call) -> asio::awaitable<std::string> {
                            shell::App& app = call.app();
                            // The callback goes to a detached thread and holds app by reference,
                            // so app must outlive that watch. Repeating the command starts no
                            // second watcher and still answers null, because the result of observe
                            // is not used.
                            process_observer().observe([&app] { app.emit(kCalendarChangedEvent, nullptr); });
                            co_return "null";
                          });
}

}  // namespace tamsu::desktop::digest_calendar_sync
