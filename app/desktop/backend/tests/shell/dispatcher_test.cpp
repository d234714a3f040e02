/*
 * Follows a command from its name to its answer: lookup in the command table, registration of a
 * body by its owner, dispatch, and the reply the page receives. A harness registers bodies and
 * sends commands with JSON arguments; synchronous bodies get a reply handle, asynchronous ones
 * return their value from a coroutine on the runtime. Failures at every step tested here come back
 * as an error outcome with an exact sentence, except registration mistakes, which throw. The last
 * tests put a gather between the replies and the page and check which answers arrive in the same
 * main-thread job.
 */
#include <algorithm>
#include <atomic>
#include <latch>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_app.hpp"
#include "tamsu/desktop/shell/bridge.hpp"
#include "tamsu/desktop/shell/command_table.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"

namespace tamsu::desktop::shell {
namespace {

using shell::CommandOutcome;
using testing::CommandHarness;
using testing::err;
using testing::ok;
namespace json = core::json;

// Table names no area registers in these tests.
constexpr std::string_view kSync = "desktop_transcript_trace";  // synchronous, trace
constexpr std::string_view kAsync = "desktop_chat_state";       // asynchronous, chat engine

TEST(CommandTable, EveryNameIsFoundAtItsOwnPlaceAndNothingElseMatches) {
  // Looking up each name must give back its own index. This also rules out duplicates, since one
  // name could not lead to two places.
  for (std::size_t i = 0; i < kCommandTable.size(); ++i) {
    EXPECT_EQ(command_index(kCommandTable[i].name), i) << kCommandTable[i].name;
  }
  // Near misses: another case, a space at either end, a cut-off name, the empty name and one
  // letter too many.
  for (std::string_view name : {"Desktop_chat_state", "desktop_chat_state ", " desktop_chat_state", "desktop_chat", "",
                                "desktop_chat_statex"}) {
    EXPECT_FALSE(command_index(name)) << '"' << name << '"';
  }
  // One name is the beginning of the other, so a lookup that compared only the shorter length
  // would confuse them.
  const auto plain = command_index("desktop_canonical_upsert_message");
  const auto fast = command_index("desktop_canonical_upsert_message_fast");
  ASSERT_TRUE(plain && fast);
  EXPECT_NE(*plain, *fast);
  EXPECT_EQ(kCommandTable[*fast].name, "desktop_canonical_upsert_message_fast");
}

TEST(CommandTable, ModesAndOwnersOfTheWindowCommands) {
  struct Case {
    std::string_view name;
    CommandMode mode;
    CommandOwner owner;
  };
  // Commands of one owner may differ in mode, so both columns are checked for each row.
  for (const Case& c : {Case{"desktop_relaunch_after_update", CommandMode::Sync, CommandOwner::Windows},
                        Case{"desktop_set_window_backdrop", CommandMode::Async, CommandOwner::Windows},
                        Case{"desktop_open_media_preview_window", CommandMode::Async, CommandOwner::Windows},
                        Case{"desktop_reveal_media_preview_window", CommandMode::Sync, CommandOwner::Windows},
                        Case{"cloud_oauth_loopback_wait", CommandMode::Async, CommandOwner::CloudAccount},
                        Case{"desktop_auth_state", CommandMode::Sync, CommandOwner::LocalModels},
                        Case{"desktop_chat_sync_apply", CommandMode::Async, CommandOwner::ChatSync}}) {
    const auto i = command_index(c.name);
    ASSERT_TRUE(i) << c.name;
    EXPECT_EQ(kCommandTable[*i].mode, c.mode) << c.name;
    EXPECT_EQ(kCommandTable[*i].owner, c.owner) << c.name;
  }
}

// This body and the next are never run here; they give the registration tests a function of each
// signature.
void sync_noop(const CommandCall&, CommandReply reply) { reply.resolve_null(); }
asio::awaitable<nlohmann::json> async_noop(const CommandCall&) { co_return nullptr; }

TEST(CommandRegistry, ARegistrationThatDisagreesWithTheTableFails) {
  struct Case {
    std::function<void(CommandRegistry&)> add;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](CommandRegistry& r) { r.add_sync(CommandOwner::Trace, "desktop_no_such_command", sync_noop); },
       "command desktop_no_such_command is not in the command table"},
      {[](CommandRegistry& r) { r.add_async(CommandOwner::Trace, kSync, async_noop); },
       "command desktop_transcript_trace is synchronous in the command table, registered as asynchronous"},
      {[](CommandRegistry& r) { r.add_sync(CommandOwner::ChatEngine, kAsync, sync_noop); },
       "command desktop_chat_state is asynchronous in the command table, registered as synchronous"},
      {[](CommandRegistry& r) { r.add_sync(CommandOwner::Windows, kSync, sync_noop); },
       "command desktop_transcript_trace belongs to trace in the command table, registered by windows"},
      {[](CommandRegistry& r) {
         // The first registration has to succeed; the second, identical one raises the error.
         r.add_sync(CommandOwner::Trace, kSync, sync_noop);
         r.add_sync(CommandOwner::Trace, kSync, sync_noop);
       },
       "command desktop_transcript_trace is registered twice"},
  };
  for (const auto& c : cases) {
    // A fresh registry for each row, so that no earlier registration can cause the error.
    CommandRegistry registry;
    try {
      c.add(registry);
      // Reached only when the registration did not throw. An exception of another type is not
      // caught below and fails the test as well.
      ADD_FAILURE() << "registered: " << c.message;
    } catch (const CommandTableError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  CommandRegistry registry;
  registry.add_sync(CommandOwner::Trace, kSync, sync_noop);
  EXPECT_TRUE(registry.has(kSync));
  // The name is in the table but has no body yet: has() answers for registered bodies, not for
  // known names.
  EXPECT_FALSE(registry.has(kAsync));
}

TEST(CommandDispatcher, NamesOutsideTheTableAreNotHandledAndMissingBodiesAreUnavailable) {
  // Nothing is registered, so the two kinds of missing command can be told apart: an unknown name
  // is reported as not handled, a known one without a body is handled and rejected. Both still get
  // an answer, so the page is not left waiting.
  CommandHarness h([](CommandRegistry&) {});
  auto sent = h.send("Desktop_chat_state");
  EXPECT_FALSE(sent.handled);
  EXPECT_EQ(h.wait(sent), err("command Desktop_chat_state not found"));

  for (std::string_view name : {kSync, kAsync}) {
    auto s = h.send(name);
    EXPECT_TRUE(s.handled);
    EXPECT_EQ(h.wait(s), err(std::string(name) + " is not available in this build"));
  }
}

TEST(CommandArgs, ArgumentErrorsNameTheKeyAndTheCommand) {
  CommandHarness h([](CommandRegistry& r) {
    r.add_sync(CommandOwner::Trace, kSync, [](const CommandCall& call, CommandReply reply) {
      // The body catches nothing: a failed read leaves it as an exception, and the dispatcher
      // turns that into the rejection. Reads happen in order, so a bad name is reported before a
      // bad count.
      const auto args = call.args();
      const std::string name = args.string("name");
      const auto count = args.optional("count", json::read_u32);
      // A default-constructed JSON value is null, so a missing count and an explicit null look the
      // same in the answer.
      reply.resolve(nlohmann::json{{"name", name}, {"count", count ? nlohmann::json(*count) : nlohmann::json()}});
    });
  });
  // Unknown keys are ignored, and an array in place of the object counts as having no keys, hence
  // the same error for {} and [1].
  const std::vector<std::pair<std::string_view, CommandOutcome>> cases = {
      {R"({"name":"a"})", ok(R"({"count":null,"name":"a"})")},
      {R"({"name":"a","count":null})", ok(R"({"count":null,"name":"a"})")},
      {R"({"name":"a","count":7,"other":true})", ok(R"({"count":7,"name":"a"})")},
      {R"({})", err("invalid args `name` for command `desktop_transcript_trace`: command "
                    "desktop_transcript_trace missing required key name")},
      {R"([1])", err("invalid args `name` for command `desktop_transcript_trace`: command "
                     "desktop_transcript_trace missing required key name")},
      {R"({"name":5})", err("invalid args `name` for command `desktop_transcript_trace`: invalid type: integer `5`, "
                            "expected a string")},
      {R"({"name":"a","count":"7"})", err("invalid args `count` for command `desktop_transcript_trace`: invalid "
                                          "type: string \"7\", expected u32")},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(h.invoke(kSync, args), expected) << args;
}

TEST(CommandDispatcher, ASynchronousBodyMayAnswerLaterFromAnotherThread) {
  // Holds the worker back until the test has seen that no answer came during dispatch.
  std::latch release(1);
  std::thread worker;
  CommandHarness h([&](CommandRegistry& r) {
    r.add_sync(CommandOwner::Trace, kSync, [&](const CommandCall& call, CommandReply reply) {
      const std::string frames = call.args().string("frames");
      // The thread takes its own copies of the reply and the text, so it uses neither the call nor
      // the body's locals after the body has returned. Its copy of the reply also keeps the
      // command from being rejected as unanswered.
      worker = std::thread([&release, reply, frames]() mutable {
        release.wait();
        reply.resolve(frames + " later");
      });
    });
  });
  auto sent = h.send(kSync, R"({"frames":"three"})");
  // dispatch has returned while the worker still holds the answer back
  EXPECT_TRUE(sent.handled);
  // Runs whatever is queued for the main thread first; otherwise the next check could pass merely
  // because an answer had not been delivered yet.
  h.app.main.drain();
  EXPECT_FALSE(sent.outcome->has_value());
  release.count_down();
  EXPECT_EQ(h.wait(sent), ok(R"("three later")"));
  // Destroying a std::thread that is still joinable ends the program, so the join must come before
  // worker goes out of scope.
  worker.join();
}

TEST(CommandDispatcher, AnAsynchronousBodyRunsOnTheRuntimeAndItsFailuresReject) {
  // Written on a runtime thread and read by the test's thread, hence atomic.
  std::atomic<std::thread::id> body_thread;
  CommandHarness h([&](CommandRegistry& r) {
    r.add_async(CommandOwner::ChatEngine, kAsync, [&](const CommandCall& call) -> asio::awaitable<nlohmann::json> {
      const auto args = call.args();
      const std::string session = args.string("activeSessionId");
      body_thread = std::this_thread::get_id();
      // An exception that leaves the coroutine becomes the rejection, with its what() text as the
      // message.
      if (session == "boom") throw std::runtime_error("Chat state is unavailable");
      co_return nlohmann::json{{"session", session}, {"window", call.window_label()}};
    });
  });
  EXPECT_EQ(h.invoke(kAsync, R"({"activeSessionId":"s1"})", "call"), ok(R"({"session":"s1","window":"call"})"));
  EXPECT_NE(body_thread.load(), std::this_thread::get_id());

  // handled at once; the argument error comes from the task
  auto sent = h.send(kAsync, R"({"activeSessionId":1})");
  EXPECT_TRUE(sent.handled);
  EXPECT_EQ(h.wait(sent), err("invalid args `activeSessionId` for command `desktop_chat_state`: invalid type: "
                              "integer `1`, expected a string"));
  // The same body runs as for "s1", so this failure comes from the body itself, not from reading
  // its arguments.
  EXPECT_EQ(h.invoke(kAsync, R"({"activeSessionId":"boom"})"), err("Chat state is unavailable"));
}

TEST(CommandDispatcher, AnEscapingExceptionOfASynchronousBodyRejectsAndTheFirstAnswerWins) {
  CommandHarness h([](CommandRegistry& r) {
    r.add_sync(CommandOwner::Trace, kSync, [](const CommandCall& call, CommandReply reply) {
      const std::string mode = call.args().string("frames");
      if (mode == "throw") throw std::runtime_error("Trace folder is not writable");
      // The return value tells whether this answer was the one taken: the first call gets true, a
      // later one false, and the outcome stays as it was.
      EXPECT_TRUE(reply.resolve_null());
      EXPECT_FALSE(reply.reject("too late"));
      EXPECT_TRUE(reply.answered());
      // Thrown after the answer went in, so the text must not show up: the caller still gets null.
      if (mode == "answer-then-throw") throw std::runtime_error("ignored");
    });
  });
  EXPECT_EQ(h.invoke(kSync, R"({"frames":"throw"})"), err("Trace folder is not writable"));
  EXPECT_EQ(h.invoke(kSync, R"({"frames":"answer"})"), ok("null"));
  EXPECT_EQ(h.invoke(kSync, R"({"frames":"answer-then-throw"})"), ok("null"));
}

TEST(CommandReply, ADroppedReplyAndAnUnwritableValueReject) {
  CommandHarness h([](CommandRegistry& r) {
    r.add_sync(CommandOwner::Trace, kSync, [](const CommandCall& call, CommandReply reply) {
      // These two bytes are not valid UTF-8, so the value cannot be written as JSON; the command
      // is rejected instead of the exception being lost.
      if (call.args().string("frames") == "bytes") reply.resolve(std::string("\xff\xfe"));
      // otherwise the handle is dropped unanswered
    });
  });
  EXPECT_EQ(h.invoke(kSync, R"({"frames":"drop"})"), err("command desktop_transcript_trace ended without an answer"));
  // Only part of the message is compared, because the rest of the wording belongs to the JSON
  // library.
  const auto bytes = h.invoke(kSync, R"({"frames":"bytes"})");
  EXPECT_FALSE(bytes.ok);
  EXPECT_THAT(bytes.body, ::testing::HasSubstr("invalid UTF-8"));
}

// A type of its own, since shared state is looked up by type and not by name.
struct Counter {
  int value = 0;
};

TEST(CommandDispatcher, SharedStateIsInjectedByType) {
  CommandHarness h([](CommandRegistry& r) {
    r.add_async(CommandOwner::ChatEngine, kAsync, [](const CommandCall& call) -> asio::awaitable<nlohmann::json> {
      // Returns a reference to the managed object, so the increment lasts: the calls answer 1,
      // then 2. No lock is needed because each invoke below has its answer before the next one
      // starts.
      co_return ++call.state<Counter>().value;
    });
  });
  h.state.manage(std::make_shared<Counter>());
  EXPECT_EQ(h.invoke(kAsync), ok("1"));
  EXPECT_EQ(h.invoke(kAsync), ok("2"));
  // There can be one object per type; a second one is refused and does not replace the first.
  EXPECT_THROW(h.state.manage(std::make_shared<Counter>()), std::logic_error);
}

// The page's side of a gather: what each command was answered with, and the
// main-thread job that handed it over; the limit's jobs wait for the test.
struct GatherPage {
  explicit GatherPage(testing::FakeMainThread& main_thread) : main(main_thread) {
    // The gather gets two functions: one posts a job to the main thread, the other starts a
    // delayed job and returns the function that cancels it. Both hold this page's address, so the
    // page must stay where it is while the gather can still call them.
    gather = ReplyGather::make({[this](std::function<void()> job) { main.post(std::move(job)); },
                                [this](std::chrono::milliseconds delay, std::function<void()> job) {
                                  EXPECT_EQ(delay, ReplyGather::kGatherLimit);
                                  // Cancelling only sets this shared flag. The entry stays in the
                                  // list, and whoever reads the list has to check the flag.
                                  auto removed = std::make_shared<bool>(false);
                                  limits.push_back({std::move(job), removed});
                                  return [removed] { *removed = true; };
                                }});
  }
  // A message arrives: its reply, delivered through the gather.
  CommandReply message(const std::string& name) {
    // The job number is taken at the moment of delivery, so two answers with equal numbers reached
    // the page in the same main-thread job.
    return CommandReply(name, main, gather->join([this, name](CommandOutcome outcome) {
      answers.push_back({name, std::move(outcome), main.ran});
    }));
  }
  // Lets the time limit run out without waiting. The list is moved out first because a job may
  // start a new limit, which would otherwise grow the vector during the loop. The jobs run right
  // here and not through the main thread's queue.
  void pass_limits() {
    auto due = std::move(limits);
    limits.clear();
    for (auto& limit : due)
      if (!*limit.removed) limit.job();
  }
  // Counts the limits that have neither run out nor been cancelled.
  std::size_t live_limits() const {
    return std::ranges::count_if(limits, [](const Limit& limit) { return !*limit.removed; });
  }

  struct Answer {
    std::string name;
    CommandOutcome outcome;
    std::size_t job;
  };
  // Held by reference, so the main thread object must outlive the page.
  testing::FakeMainThread& main;
  std::shared_ptr<ReplyGather> gather;
  struct Limit {
    std::function<void()> job;
    std::shared_ptr<bool> removed;
  };
  std::vector<Limit> limits;
  std::vector<Answer> answers;
};

// The turn supervisor's two polls, sent together: the quick one's answer
// waits for the one that reads the store, and both reach the page in one
// job of the main thread, each with its own answer.
TEST(ReplyGather, CommandsSentTogetherReachThePageInOneGo) {
  std::latch stored(1);
  CommandHarness h([&](CommandRegistry& r) {
    // A text command hands over finished JSON, so "[]" arrives as an array and is not quoted again
    // as a string.
    r.add_async_text(CommandOwner::ChatEngine, "desktop_chat_active_turns",
                     [](const CommandCall&) -> asio::awaitable<std::string> { co_return "[]"; });
    r.add_async_text(CommandOwner::ChatEngine, "desktop_chat_subsession_ids",
                     [&](const CommandCall&) -> asio::awaitable<std::string> {
                       // Keeps the second command unanswered until the test has seen the first
                       // answer being held.
                       stored.wait();
                       throw std::runtime_error("database is locked");
                     });
  });
  GatherPage page(h.app.main);
  h.dispatch("desktop_chat_active_turns", "{}", page.message("desktop_chat_active_turns"));
  h.dispatch("desktop_chat_subsession_ids", "{}", page.message("desktop_chat_subsession_ids"));
  // the quick one's answer has come: it waits (its limit is set) instead of going alone
  ASSERT_TRUE(h.app.main.run_until([&] { return !page.limits.empty() || !page.answers.empty(); }));
  // The wait above also ends if the quick answer went out alone; this line tells the two cases
  // apart.
  EXPECT_TRUE(page.answers.empty());
  stored.count_down();
  ASSERT_TRUE(h.app.main.run_until([&] { return page.answers.size() == 2; }));
  EXPECT_EQ(page.answers[0].name, "desktop_chat_active_turns");
  EXPECT_EQ(page.answers[0].outcome, ok("[]"));
  EXPECT_EQ(page.answers[1].outcome, err("database is locked"));
  // One command failed and the other succeeded, yet both travel in one job: gathering does not
  // depend on the outcome.
  EXPECT_EQ(page.answers[0].job, page.answers[1].job);
  EXPECT_EQ(page.live_limits(), 0u);  // the group went before its limit, which wakes nothing
}

// Which answers go together: a message that arrives before its group's
// answers went joins it; a slow member holds the others only up to the
// limit and then goes alone; a group once answered holds no later message.
TEST(ReplyGather, AGroupHoldsItsAnswersOnlyForItsOwnMembersAndUpToTheLimit) {
  testing::FakeMainThread main;
  GatherPage page(main);
  // Lists the answers since the last look as name@job and empties the list, so each check sees
  // only what is new.
  const auto sent = [&] {
    std::vector<std::string> names;
    for (const auto& a : page.answers) names.push_back(a.name + "@" + std::to_string(a.job));
    page.answers.clear();
    return names;
  };
  using ::testing::ElementsAre;

  // b arrives once a's answer is in, before the messages already queued are through
  auto a = page.message("a");
  a.resolve_null();
  const std::size_t before = main.ran;
  // Runs exactly one more job, which takes in a's answer. Draining here instead would let the
  // group finish before b could join it.
  main.run_until([&] { return main.ran == before + 1; });
  auto b = page.message("b");
  main.drain();
  EXPECT_THAT(sent(), ElementsAre());
  b.reject("b failed");
  main.drain();
  ASSERT_EQ(page.answers.size(), 2u);
  EXPECT_EQ(page.answers[1].outcome, err("b failed"));
  // The number is read from the first answer and not written out, so the test depends on both
  // sharing a job and not on how many jobs ran before.
  const auto together = std::to_string(page.answers[0].job);
  EXPECT_THAT(sent(), ElementsAre("a@" + together, "b@" + together));
  EXPECT_EQ(page.live_limits(), 0u);

  // a new message starts a group of its own
  auto c = page.message("c");
  // What is left in the list belongs to the group already answered and is marked as cancelled, so
  // it is skipped and c is still answered normally below.
  page.pass_limits();
  c.resolve(nlohmann::json{{"ok", 1}});
  main.drain();
  ASSERT_EQ(page.answers.size(), 1u);
  EXPECT_EQ(page.answers[0].outcome, ok(R"({"ok":1})"));
  page.answers.clear();

  // d waits for the slow e until the limit; e, and a dropped f of its group, go as they come
  auto d = page.message("d");
  auto e = page.message("e");
  // Kept in an optional so that the test can destroy the reply at a chosen moment.
  std::optional<CommandReply> f = page.message("f");
  d.resolve_null();
  main.drain();
  EXPECT_THAT(sent(), ElementsAre());
  // With e and f still open, the limit releases d by itself. No drain follows, so d must be
  // delivered by the limit's own job.
  page.pass_limits();
  const std::size_t limit_job = main.ran;
  ASSERT_EQ(page.answers.size(), 1u);
  EXPECT_EQ(page.answers[0].name, "d");
  page.answers.clear();
  e.resolve_null();
  // Destroying the last handle without an answer counts as an answer: the rejection below.
  f.reset();
  main.drain();
  ASSERT_EQ(page.answers.size(), 2u);
  EXPECT_EQ(page.answers[0].name, "e");
  EXPECT_EQ(page.answers[1].outcome, err("command f ended without an answer"));
  EXPECT_GT(page.answers[0].job, limit_job);
  // Once the limit has passed, the group gathers no more: e and f come close together but travel
  // in separate jobs.
  EXPECT_NE(page.answers[0].job, page.answers[1].job);
}

}  // namespace
}  // namespace tamsu::desktop::shell
