/*
 * Covers a scheduled-task request from its typed form to the HTTP call that creates the cloud job.
 * The table tests call the parsing and normalising helpers directly and pass in the offset and the
 * current instant, so their results do not depend on when they run. The CloudTest cases build the
 * real callback over a fake server and a fixed clock, then check the request sent or the error
 * text returned. A reply has to be enqueued before the call that consumes it.
 */
#include "tamsu/runtime/scheduled_tasks.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace tamsu::runtime::scheduled_tasks {
namespace {

using tools::ScheduleTaskRequest;
using tools::ScheduleTaskSchedule;
using Once = ScheduleTaskSchedule::Once;
using Daily = ScheduleTaskSchedule::Daily;

// The parse result is dereferenced unchecked, so each literal passed here must be valid RFC 3339.
core::time::Instant at(std::string_view rfc3339) { return *core::time::parse_rfc3339(rfc3339); }

// The default title and prompt reappear word for word in the body that
// PostsTheNormalisedJobWithTheBearerToken expects. Neither mentions UTC, which would switch off
// the conversion from local time.
ScheduleTaskRequest request(std::variant<Once, Daily> schedule, std::string title = "Water plants",
                            std::string prompt = "Remind me") {
  ScheduleTaskRequest r;
  r.title = std::move(title);
  r.prompt = std::move(prompt);
  r.schedule = ScheduleTaskSchedule{std::move(schedule)};
  return r;
}

TEST(ParseHhMm, ClockTimesOnly) {
  using P = std::optional<std::pair<int, int>>;
  // An empty P means the text is refused. One leading plus per number is accepted, but a minus, a
  // second plus, surrounding spaces or seconds are not. The eleven-digit hour does not fit an int
  // and must be refused, not wrapped.
  const std::vector<std::pair<std::string, P>> cases = {
      {"9:05", P{{9, 5}}},    {"09:05", P{{9, 5}}}, {"+9:+05", P{{9, 5}}}, {"0:0", P{{0, 0}}}, {"23:59", P{{23, 59}}},
      {"24:00", {}},          {"12:60", {}},        {"1230", {}},          {"12:30:00", {}},   {" 9:05", {}},
      {"9:05 ", {}},          {"-1:05", {}},        {":05", {}},           {"9:", {}},         {"++9:05", {}},
      {"99999999999:05", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_hh_mm(text), expected) << text;
}

TEST(ExplicitUtc, TitleOrPromptMentionsUtcOrGmt) {
  // The match is case-sensitive: "computcase" contains the letters "utc" and the last prompt is
  // exactly "utc", yet neither counts.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"Standup", "at 9:00 UTC", true}, {"UTC report", "x", true},  {"Report", "in GMT+1", true},
      {"Standup", "at 9:00", false},    {"computcase", "x", false}, {"x", "utc", false},
  };
  for (const auto& [title, prompt, expected] : cases) {
    EXPECT_EQ(request_mentions_explicit_utc(request(Once{"9:00"}, title, prompt)), expected) << title << "|" << prompt;
  }
}

TEST(NormalizeRequest, OnceTimesBecomeUtcInstants) {
  struct Case {
    std::string at;
    int offset;
    std::string now;
    std::string expected;
    std::string prompt = "Remind me";
  };
  // Offsets are minutes east of UTC, so 13:30 at 120 is 11:30 UTC. Once that moment has passed,
  // even by half a second, the next day is taken. At -300 the local time is 18:00 on 31 December,
  // so 01:00 means 1 January, 06:00 UTC. Full timestamps, unreadable text and requests that
  // mention UTC keep their text.
  const std::vector<Case> cases = {
      {"13:30", 120, "2026-03-10T10:00:00Z", "2026-03-10T11:30:00+00:00"},
      {"13:30", 120, "2026-03-10T12:00:00Z", "2026-03-11T11:30:00+00:00"},
      {"13:30", 120, "2026-03-10T11:30:00.5Z", "2026-03-11T11:30:00+00:00"},
      {"01:00", -300, "2026-12-31T23:00:00Z", "2027-01-01T06:00:00+00:00"},
      {"2026-05-01T08:00:00+02:00", 120, "2026-03-10T10:00:00Z", "2026-05-01T08:00:00+02:00"},
      {"13:30", 120, "2026-03-10T10:00:00Z", "13:30", "at 13:30 UTC"},
      {"tomorrow", 120, "2026-03-10T10:00:00Z", "tomorrow"},
  };
  for (const Case& c : cases) {
    const ScheduleTaskRequest out =
        normalize_schedule_task_request(request(Once{c.at}, "Task", c.prompt), c.offset, at(c.now), std::nullopt);
    EXPECT_EQ(std::get<Once>(out.schedule.value).at, c.expected) << c.at << " " << c.now;
  }
}

TEST(NormalizeRequest, DailyTimesMoveToUtc) {
  struct Case {
    Daily daily;
    int offset;
    Daily expected;
    std::string title = "Task";
  };
  // Only the clock time is kept, so it wraps at midnight: 00:30 minus 60 minutes gives 23:30, and
  // 21:45 plus 300 gives 02:45. The zone "utc" alone still means local time, and 08:00 becomes
  // 06:00 unless the title or prompt names UTC. A named region is left as it is.
  const std::vector<Case> cases = {
      {{"00:30", "local"}, 60, {"23:30", "UTC"}},
      {{"21:45", std::nullopt}, -300, {"02:45", "UTC"}},
      {{"9:05", " System "}, 0, {"09:05", "UTC"}},
      {{"08:00", "utc"}, 120, {"06:00", "UTC"}},
      {{"08:00", "UTC"}, 120, {"08:00", "UTC"}, "Report at 08:00 UTC"},
      {{"08:00", "Europe/Berlin"}, 120, {"08:00", "Europe/Berlin"}},
      {{"noon", "local"}, 120, {"noon", "UTC"}},
  };
  for (const Case& c : cases) {
    const ScheduleTaskRequest out =
        normalize_schedule_task_request(request(c.daily, c.title), c.offset, at("2026-03-10T10:00:00Z"), std::nullopt);
    EXPECT_EQ(std::get<Daily>(out.schedule.value), c.expected) << c.daily.time;
  }
}

TEST(NormalizeRequest, SessionIdJoinsThePayload) {
  const auto now = at("2026-03-10T10:00:00Z");
  ScheduleTaskRequest r = request(Once{"2026-05-01T08:00:00Z"});
  EXPECT_EQ(normalize_schedule_task_request(r, 0, now, "s-1").tool_payload, (nlohmann::json{{"sessionId", "s-1"}}));
  // An array has no keys to add to, so it is replaced by a new object and its elements are
  // dropped.
  r.tool_payload = nlohmann::json::array({1, 2});
  EXPECT_EQ(normalize_schedule_task_request(r, 0, now, "s-1").tool_payload, (nlohmann::json{{"sessionId", "s-1"}}));
  // A sessionId already in the payload wins over the one passed in, and the other keys stay.
  r.tool_payload = {{"sessionId", "own"}, {"k", 1}};
  EXPECT_EQ(normalize_schedule_task_request(r, 0, now, "s-1").tool_payload, r.tool_payload);
  // Without a session id a null payload stays null instead of becoming an empty object.
  r.tool_payload = nullptr;
  EXPECT_TRUE(normalize_schedule_task_request(r, 0, now, std::nullopt).tool_payload.is_null());
}

class CloudTest : public ::testing::Test {
 protected:
  ScheduledTasksCallback runtime(std::string base) {
    // With the clock at 10:00 UTC and an offset of 120, the "13:30" used below always becomes
    // 11:30 UTC on the same day.
    return build_scheduled_tasks_runtime_with_session(
        std::move(base), "tok-secret", 120, "sess-9",
        std::make_shared<::tamsu::testing::FakeClock>(at("2026-03-10T10:00:00Z")));
  }
  // The Tool error's message, "" on success.
  std::string fails(const ScheduledTasksCallback& callback, ScheduleTaskRequest r) {
    // Only TamsuError is caught; any other exception escapes and fails the test.
    try {
      testing::run_sync((*callback)(std::move(r)));
    } catch (const core::TamsuError& e) {
      EXPECT_EQ(e.kind(), core::TamsuError::Kind::Tool);
      return *e.text();
    }
    return "";
  }
  // Each test gets a new fixture, so the reply queue and the request count start empty.
  tamsu::testing::FakeHttpServer server;
};

TEST_F(CloudTest, PostsTheNormalisedJobWithTheBearerToken) {
  server.enqueue(tamsu::testing::FakeResponse::json(
      201, R"({"other":1,"task":{"taskId":"t1","title":"Water plants","status":"scheduled",)"
           R"("targetRuntime":"cloud","nextRunAt":"2026-03-10T11:30:00Z"}})"));
  // The two trailing slashes must be gone from the target checked below.
  const auto callback = runtime(server.base_url() + "//");
  const tools::ScheduleTaskResponse response = testing::run_sync((*callback)(request(Once{"13:30"})));
  EXPECT_EQ(response.task_id, "t1");
  EXPECT_EQ(response.status, "scheduled");
  EXPECT_EQ(response.next_run_at, "2026-03-10T11:30:00Z");

  const auto requests = server.requests();
  // Fatal on mismatch, because the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/cloud/scheduled-tasks");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-secret");
  // Comparing the whole text fixes the key order as well as the values.
  EXPECT_EQ(
      requests[0].body,
      R"({"title":"Water plants","prompt":"Remind me","schedule":{"kind":"once","at":"2026-03-10T11:30:00+00:00"},)"
      R"("targetRuntime":"cloud","toolPayload":{"sessionId":"sess-9"}})");
}

TEST_F(CloudTest, FailuresCarryTheirSentences) {
  const auto callback = runtime(server.base_url());
  server.enqueue(tamsu::testing::FakeResponse::text(409, "conflict"));
  EXPECT_EQ(fails(callback, request(Once{"13:30"})), "scheduled task request failed: 409 conflict");

  // The byte e9 is é in ISO-8859-1, so the body has to be converted to UTF-8 by its declared
  // charset before it enters the message.
  server.enqueue(
      tamsu::testing::FakeResponse::text(500, "caf\xe9", {{"Content-Type", "text/plain; charset=ISO-8859-1"}}));
  EXPECT_EQ(fails(callback, request(Once{"13:30"})), "scheduled task request failed: 500 caf\u00e9");

  // A success status is not enough: the reply must also hold the task object.
  server.enqueue(tamsu::testing::FakeResponse::json(200, R"({"id":"x"})"));
  const std::string missing = fails(callback, request(Once{"13:30"}));
  EXPECT_TRUE(missing.starts_with("decode scheduled task response: missing field `task`")) << missing;

  server.enqueue(tamsu::testing::FakeResponse::json(200, "not json"));
  EXPECT_TRUE(fails(callback, request(Once{"13:30"})).starts_with("decode scheduled task response: "));

  // A redirect is an answer, not a hop: the token never follows it.
  server.enqueue(tamsu::testing::FakeResponse::text(307, "moved").with_header("Location", server.url("/elsewhere")));
  EXPECT_EQ(fails(callback, request(Once{"13:30"})), "scheduled task request failed: 307 moved");
  // Five replies were enqueued and five requests arrived; following the redirect would have made a
  // sixth.
  EXPECT_EQ(server.request_count(), 5u);

  // With nobody listening the failure comes from sending, so it carries a different prefix from an
  // error status.
  server.stop();
  const std::string down = fails(callback, request(Once{"13:30"}));
  EXPECT_TRUE(down.starts_with("send scheduled task request: ")) << down;
}

TEST_F(CloudTest, TheTokenNeverTravelsInTheClearToAnotherHost) {
  const std::string refused = fails(runtime("http://cloud.example.com"), request(Once{"13:30"}));
  EXPECT_TRUE(refused.starts_with("send scheduled task request: ")) << refused;
  // The error text can reach logs or users, so it must not quote the token.
  EXPECT_EQ(refused.find("tok-secret"), std::string::npos);

  // The reply has no nextRunAt, which must not count as a decoding error.
  server.enqueue(tamsu::testing::FakeResponse::json(
      200, R"({"task":{"taskId":"t","title":"x","status":"s","targetRuntime":"cloud"}})"));
  // Plain http is accepted for the loopback host, also when it is given by name and not by
  // address.
  const std::string loopback = "http://localhost:" + std::to_string(server.port());
  EXPECT_EQ(fails(runtime(loopback), request(Once{"13:30"})), "");
}

}  // namespace
}  // namespace tamsu::runtime::scheduled_tasks
