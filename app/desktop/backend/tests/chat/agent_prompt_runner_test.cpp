// One-shot agent prompts over real runtime sessions whose model is the fake
// provider: the answer, the failures reported in the snapshot, a private
// execution session per run, and the draft-shaping command's fallback.

#include "tamsu/desktop/chat/agent_prompt_runner.hpp"

#include <gtest/gtest.h>

#include <set>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "chat_session_fixture.hpp"
#include "fake_app.hpp"
#include "tamsu/desktop/chat/agent_commands.hpp"
#include "tamsu/runtime/desktop/background_sessions.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::desktop::chat::agent_prompt_runner {
namespace {

using nlohmann::json;

// The fixture's manager and fake provider do the work; this class adds a folder for the runs'
// sessions. stored_in_folder() lists that folder alone, so a nonzero count after a run means that
// the run, or an earlier one, left a session behind.
class AgentPrompt : public test::ChatSessionTest {
 protected:
  AgentPrompt() { std::filesystem::create_directories(folder()); }
  std::filesystem::path folder() const { return dir_.path() / "private"; }
  DesktopChatTurnSnapshot once(std::string prompt, AgentRunRoute route = {}) {
    return run(run_agent_prompt_once(manager_, folder(), std::move(prompt), {}, std::move(route)));
  }
  std::size_t stored_in_folder() { return runtime::desktop::list_session_summaries(folder()).size(); }
  // The session table is reached through an awaited lock, so the count has to be a coroutine
  // driven by run(). The manager is passed as a parameter because parameters are copied into the
  // coroutine frame, while a capture would live only as long as the lambda object.
  std::size_t loaded_sessions() {
    auto count = [](DesktopChatManager m) -> asio::awaitable<std::size_t> {
      auto table = co_await m.sessions->lock();
      co_return table->size();
    };
    return run(count(manager_));
  }
};

TEST_F(AgentPrompt, TheLastAnswerIsTheResultAndTheSessionIsGone) {
  provider_.answer("Shaped.");
  const auto s = once("  Make me an agent  ");
  EXPECT_EQ(s.status, "complete");
  EXPECT_EQ(s.message, "Response complete");
  EXPECT_TRUE(s.completed);
  EXPECT_TRUE(s.succeeded);
  EXPECT_EQ(s.assistant_text, "Shaped.");
  EXPECT_EQ(s.prompt, "Make me an agent");
  EXPECT_TRUE(s.completed_at_ms);
  EXPECT_EQ(s.id.size(), 36u);
  // The session has to be gone from three places: the folder's stored list, the manager's loaded
  // table and the lookup by id. Checking the stored list alone would not notice a session still
  // held in memory.
  EXPECT_EQ(stored_in_folder(), 0u);
  EXPECT_EQ(loaded_sessions(), 0u);
  EXPECT_FALSE(runtime::desktop::session_exists(s.session_id));
}

// A failed run still returns a snapshot, with the reason in error and again in message, so callers
// read the outcome from the fields. An answer of three spaces counts as no text.
TEST_F(AgentPrompt, FailuresAreReportedInTheSnapshot) {
  provider_.answer("   ");
  auto s = once("go");
  EXPECT_EQ(s.status, "failed");
  EXPECT_FALSE(s.succeeded);
  EXPECT_EQ(s.error, "Agent returned no text response");
  EXPECT_EQ(s.message, "Agent returned no text response");

  s = once("go", AgentRunRoute{.model = std::string("nosuch/model")});
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.error, "Unknown model: nosuch/model");
  EXPECT_EQ(s.message, s.error);

  s = once("  ");
  EXPECT_EQ(s.error, "Message cannot be empty");
  EXPECT_EQ(stored_in_folder(), 0u) << "every run's session is deleted";
  // Three runs but one completion: the blank answer came from the provider, while the unknown
  // model and the empty prompt were refused before the model was asked.
  EXPECT_EQ(provider_.completions(), 1u);
}

TEST_F(AgentPrompt, RunsAtOnceEachHaveTheirOwnSessionAndLeftoversGo) {
  auto conn = runtime::desktop::open_sessions_db();
  // This session sits in the runs' folder but belongs to neither run. The runs must use other ids,
  // and must have removed it by the time both are finished.
  session::create_session_with_id(conn, "left-by-a-crash", folder().string());
  provider_.answer("one");
  provider_.answer("two");
  auto both = [this]() -> asio::awaitable<std::pair<DesktopChatTurnSnapshot, DesktopChatTurnSnapshot>> {
    auto a = asio::co_spawn(co_await asio::this_coro::executor, run_agent_prompt_once(manager_, folder(), "a", {}, {}),
                            asio::use_awaitable);
    auto b = run_agent_prompt_once(manager_, folder(), "b", {}, {});
    auto second = co_await std::move(b);
    auto first = co_await std::move(a);
    co_return std::pair{std::move(first), std::move(second)};
  };
  const auto [a, b] = run(both());
  EXPECT_TRUE(a.succeeded) << a.error.value_or("");
  EXPECT_TRUE(b.succeeded) << b.error.value_or("");
  EXPECT_NE(a.session_id, b.session_id);
  EXPECT_NE(a.session_id, "left-by-a-crash");
  // The test does not fix which run takes which queued answer, so the texts are compared as a set.
  // The pair itself is in the order a, b although b is awaited first.
  EXPECT_EQ(std::set<std::string>({a.assistant_text.str(), b.assistant_text.str()}),
            (std::set<std::string>{"one", "two"}));
  EXPECT_EQ(stored_in_folder(), 0u);
  EXPECT_FALSE(runtime::desktop::session_exists("left-by-a-crash"));
}

TEST_F(AgentPrompt, ShapingFallsBackOnlyForAFailedFirstRunOnAnotherRoute) {
  desktop::testing::CommandHarness harness(register_agent_commands);
  // The command takes its manager from the harness state; sharing the fixture's one makes its runs
  // use the same fake provider, so the queued answer and the completion count apply to them.
  harness.state.manage(std::make_shared<DesktopChatManager>(manager_));
  provider_.answer("From the fallback.");
  auto outcome = harness.invoke(
      "desktop_shape_agent_draft",
      json{{"prompt", "Shape"}, {"route", {{"defaultModel", "nosuch/model"}, {"fallbackModel", "local/m1"}}}}.dump());
  ASSERT_TRUE(outcome.ok) << outcome.body;
  EXPECT_EQ(json::parse(outcome.body)["assistantText"], "From the fallback.");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "appdata" / "tamsu" / "agent-sessions" /
                                            "shape-agent-creator" / "shape-agent-draft"));

  // As an array the route has its default model in place 0 and its fallback model in place 3. Both
  // are nosuch/model and the rest is null, so the routes are equal and the first failure is the
  // final answer.
  outcome =
      harness.invoke("desktop_shape_agent_draft",
                     json{{"prompt", "Shape"},
                          {"route", {"nosuch/model", nullptr, nullptr, "nosuch/model", nullptr, nullptr, nullptr}}}
                         .dump());
  // The command succeeds even though the run failed: the failure travels in the snapshot's error
  // field.
  ASSERT_TRUE(outcome.ok) << outcome.body;
  EXPECT_EQ(json::parse(outcome.body)["error"], "Unknown model: nosuch/model") << "same route: no second run";
  // The one completion is the fallback's answer from the first invocation; the runs on
  // nosuch/model added none.
  EXPECT_EQ(provider_.completions(), 1u);
}

}  // namespace
}  // namespace tamsu::desktop::chat::agent_prompt_runner
