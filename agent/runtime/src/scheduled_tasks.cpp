/*
 * Creates scheduled tasks by posting them to the cloud service. The built callback first
 * normalizes a request, turning local clock times into UTC and adding the session's ID, and then
 * posts it through run_blocking. All calls of one callback share a constant RuntimeState with the
 * address, token, offset and HTTP client. post_task checks the URL before attaching the token and
 * reports refusals, transport errors and unreadable replies as tool errors.
 */
#include "tamsu/runtime/scheduled_tasks.hpp"

#include <time.h>

#include <charconv>
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/core/http/client.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/web/client.hpp"

namespace tamsu::runtime::scheduled_tasks {

namespace {

using tools::ScheduleTaskRequest;
using tools::ScheduleTaskResponse;
using tools::ScheduleTaskSchedule;

constexpr std::int64_t kMinutesPerDay = 24 * 60;
constexpr std::int64_t kSecondsPerDay = kMinutesPerDay * 60;

struct RuntimeState {
  std::string api_base;
  std::string token;
  std::optional<std::string> session_id;
  core::http::HttpClient client;
  // Minutes east of UTC, so UTC is local time minus this value: 120 stands for UTC+2.
  int local_offset_minutes = 0;
  std::shared_ptr<const core::Clock> clock;  // null: the system's
  core::time::Instant now() const { return (clock ? *clock : core::system_clock()).wall(); }
};

// The whole text must be digits after an optional plus sign: "+7" and "007" give 7, while "",
// "-1", "7a" and values too large for unsigned give nullopt.
std::optional<unsigned> parse_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Rounds down where C++ division rounds towards zero. For -1 and 86400 the quotient is 0 with a
// remainder of the other sign, so the result is -1, the day before the epoch.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

[[noreturn]] void fail(std::string message) { throw core::TamsuError::tool(std::move(message)); }

// The bearer token may only travel encrypted, or stay on this machine.
bool may_carry_token(std::string_view url) {
  const std::string lower = core::text::ascii_lower(url.substr(0, 8));
  if (lower.starts_with("https://")) return true;
  return lower.starts_with("http://") && login::is_loopback_base_url(url);
}

// A read error is handed back beside the text received so far instead of being thrown, so
// post_task can look at the status first. Without a declared charset the bytes are read as UTF-8.
std::string read_body_text(core::http::HttpResponse& response, std::optional<core::http::HttpError>& error) {
  std::string bytes;
  error = response.read_body([&bytes](std::string_view piece) {
    bytes.append(piece);
    return true;
  });
  return tools::web::decode_text(bytes, tools::web::charset_of(response.headers()).value_or("utf-8"));
}

// The task field is marked Required, and the dereference at the end relies on that.
ScheduleTaskResponse read_envelope(std::string_view body) {
  const core::json::Value value = core::json::parse(body);
  std::optional<ScheduleTaskResponse> task;
  core::json::read_struct(
      value, "ScheduledTaskEnvelope",
      {{"task", core::json::Required,
        [&](const core::json::Value& v) { task = tools::schedule_task::read_schedule_task_response(v); }}},
      {.positional = true});
  return std::move(*task);
}

ScheduleTaskResponse post_task(const RuntimeState& state, const ScheduleTaskRequest& request) {
  const std::string url = fmt::format("{}/v1/cloud/scheduled-tasks", state.api_base);
  if (!may_carry_token(url)) {
    fail("send scheduled task request: the account token is sent only over https or to a loopback address, not to " +
         url);
  }
  core::http::HttpRequest http;
  http.method = "POST";
  http.url = url;
  http.headers.add("Authorization", "Bearer " + state.token);
  http.headers.add("Content-Type", "application/json");
  http.body = tools::schedule_task::to_json_text(request);
  // A followed redirect could take the Authorization header to an address that may_carry_token has
  // not checked.
  http.redirects = core::http::RedirectPolicy::None;
  core::http::SendResult sent = state.client.send(std::move(http), core::CancellationToken());
  if (!sent) fail("send scheduled task request: " + sent.error().message());
  core::http::HttpResponse& response = sent.response();
  std::optional<core::http::HttpError> body_error;
  const std::string body = read_body_text(response, body_error);
  const int status = response.status();
  // The status is judged before the read error, so a refusal is reported as such even when its
  // body broke off. For a 2xx reply an incomplete body is a failure.
  if (status < 200 || status > 299) fail(fmt::format("scheduled task request failed: {} {}", status, body));
  if (body_error) fail("decode scheduled task response: " + body_error->message());
  try {
    return read_envelope(body);
  } catch (const core::json::ReadError& e) {
    fail(std::string("decode scheduled task response: ") + e.what());
  }
}

}  // namespace

// tm_gmtoff counts seconds east of UTC, so zones west of it give negative minutes. If the local
// time cannot be had, the result is 0, which means UTC.
int current_local_offset_minutes() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  if (!::localtime_r(&now, &local)) return 0;
  return static_cast<int>(local.tm_gmtoff / 60);
}

// Splits at the first colon and does not insist on two digits: "9:5" is 09:05. "24:00" is out of
// range, and "13:30:00" fails because "30:00" is not a number.
std::optional<std::pair<int, int>> parse_hh_mm(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<unsigned> hour = parse_number(text.substr(0, colon));
  const std::optional<unsigned> minute = parse_number(text.substr(colon + 1));
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return std::pair{static_cast<int>(*hour), static_cast<int>(*minute)};
}

// Looks at the title and prompt only, ignoring case; the schedule's own fields play no part. "utc"
// needs a space before or after it, while "gmt" counts anywhere.
bool request_mentions_explicit_utc(const ScheduleTaskRequest& request) {
  const std::string text = core::text::ascii_lower(request.title + "\n" + request.prompt);
  return text.find(" utc") != std::string::npos || text.find("utc ") != std::string::npos ||
         text.find("gmt") != std::string::npos;
}

ScheduleTaskRequest normalize_schedule_task_request(ScheduleTaskRequest request, int local_offset_minutes,
                                                    core::time::Instant now,
                                                    const std::optional<std::string>& session_id) {
  if (session_id) {
    // Only an object can take the key, so any other payload is replaced by an empty object. A
    // sessionId already present is kept.
    if (!request.tool_payload.is_object()) request.tool_payload = nlohmann::json::object();
    if (!request.tool_payload.contains("sessionId")) request.tool_payload["sessionId"] = *session_id;
  }
  const bool explicit_utc = request_mentions_explicit_utc(request);
  const std::int64_t offset_seconds = static_cast<std::int64_t>(local_offset_minutes) * 60;
  if (auto* once = std::get_if<ScheduleTaskSchedule::Once>(&request.schedule.value)) {
    // A full timestamp already fixes the moment, and a time meant as UTC must not be shifted. Text
    // that is no clock time also passes unchanged.
    if (core::time::parse_rfc3339(once->at) || explicit_utc) return request;
    const std::optional<std::pair<int, int>> clock = parse_hh_mm(once->at);
    if (!clock) return request;
    // Days are counted on the local clock. At 10:00 UTC with offset 120 it is 12:00 locally, so
    // "13:30" is still ahead today and becomes 11:30 UTC; "12:00" has been reached and becomes
    // 10:00 UTC tomorrow.
    const std::int64_t local_now = now.seconds + offset_seconds;
    std::int64_t local_day = floor_div(local_now, kSecondsPerDay);
    const std::int64_t target_of_day = (clock->first * 60 + clock->second) * 60;
    const std::int64_t now_of_day = local_now - local_day * kSecondsPerDay;
    // At or past the clock time (a fraction of a second past counts) means tomorrow.
    if (now_of_day >= target_of_day) ++local_day;
    const std::int64_t utc = local_day * kSecondsPerDay + target_of_day - offset_seconds;
    once->at = core::time::format_rfc3339_offset(core::time::Instant{utc, 0});
    return request;
  }
  auto& daily = std::get<ScheduleTaskSchedule::Daily>(request.schedule.value);
  const std::string zone = core::text::ascii_lower(core::text::trim(daily.timezone.value_or("local")));
  // A missing zone counts as local. So does "utc" when neither title nor prompt speaks of it; any
  // other zone name leaves the schedule as it is.
  if (zone == "local" || zone == "system" || (zone == "utc" && !explicit_utc)) {
    if (const std::optional<std::pair<int, int>> clock = parse_hh_mm(daily.time)) {
      std::int64_t minutes = clock->first * 60 + clock->second - local_offset_minutes;
      // The remainder of a negative number is negative, so a day is added before the second one.
      // 01:00 at offset 120 gives -60, then 1380, which is 23:00.
      minutes = ((minutes % kMinutesPerDay) + kMinutesPerDay) % kMinutesPerDay;
      daily.time = fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
    }
    daily.timezone = "UTC";
  }
  return request;
}

ScheduledTasksCallback build_scheduled_tasks_runtime_for_session(std::string api_base, std::string token,
                                                                 std::optional<std::string> session_id) {
  return build_scheduled_tasks_runtime_with_session(std::move(api_base), std::move(token),
                                                    current_local_offset_minutes(), std::move(session_id));
}

ScheduledTasksCallback build_scheduled_tasks_runtime_with_session(std::string api_base, std::string token,
                                                                  int local_offset_minutes,
                                                                  std::optional<std::string> session_id,
                                                                  std::shared_ptr<const core::Clock> clock) {
  while (!api_base.empty() && api_base.back() == '/') api_base.pop_back();
  // Each job holds its own pointer to this object, so it stays alive until the last one ends. The
  // base has lost its trailing slashes by now, because post_task adds its own.
  auto state = std::make_shared<const RuntimeState>(RuntimeState{std::move(api_base), std::move(token),
                                                                 std::move(session_id), core::http::HttpClient(),
                                                                 local_offset_minutes, std::move(clock)});
  auto callback = [state](ScheduleTaskRequest request) -> asio::awaitable<ScheduleTaskResponse> {
    // The clock is read at each call, since "today or tomorrow" depends on when the request is
    // made.
    ScheduleTaskRequest normalized = normalize_schedule_task_request(std::move(request), state->local_offset_minutes,
                                                                     state->now(), state->session_id);
    auto job = [state, normalized = std::move(normalized)] { return post_task(*state, normalized); };
    co_return co_await tools::run_blocking(std::move(job));
  };
  return std::make_shared<const std::function<asio::awaitable<ScheduleTaskResponse>(ScheduleTaskRequest)>>(
      std::move(callback));
}

}  // namespace tamsu::runtime::scheduled_tasks
