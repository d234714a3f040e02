/*
 * Tests which chat sessions are kept, loaded, resumed or dropped. The first tests check plain
 * rules on ids and summaries, with no store. The fixture tests then run the loading coroutines on
 * a real runtime over a temporary home, and look into the manager's session table to see what was
 * left loaded. A second manager with an empty table stands for a restart: what it finds must come
 * from the store.
 */
#include "tamsu/desktop/chat/session_lifecycle.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "chat/chat_home.hpp"
#include "chat/chat_runtime.hpp"
#include "tamsu/desktop/chat/turns.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"

namespace tamsu::desktop::chat {
namespace {

using test::error_of;

TEST(SessionRules, RetentionInternalIdsAndBlankDrafts) {
  const std::set<std::string> running = {"busy"};
  // The arguments are the id in question, the active id and the ids with a running turn. Any one
  // reason is enough: being active, being the draft, running, or having an internal prefix, even
  // with nothing after it.
  EXPECT_TRUE(should_retain_desktop_session("a", "a", running));
  EXPECT_TRUE(should_retain_desktop_session("draft:local-chat", "a", {}));
  EXPECT_TRUE(should_retain_desktop_session("busy", "a", running));
  EXPECT_TRUE(should_retain_desktop_session("session:agent-builder:", "a", {}));
  EXPECT_FALSE(should_retain_desktop_session("idle", "a", running));
  EXPECT_FALSE(should_retain_desktop_session("", "a", running));

  EXPECT_TRUE(is_internal_runtime_session_id("cloud-agent:"));
  EXPECT_TRUE(is_internal_runtime_session_id("session:agent-builder:x"));
  // The prefix is matched with its case and its colon, so "Cloud-agent:x" and "cloud-agent" are
  // both ordinary ids.
  EXPECT_FALSE(is_internal_runtime_session_id("Cloud-agent:x"));
  EXPECT_FALSE(is_internal_runtime_session_id("cloud-agent"));
  EXPECT_FALSE(is_internal_runtime_session_id(""));

  auto summary = [](std::string title, std::uint64_t entries = 0, bool draft = false) {
    rd::DesktopChatSessionSummary s;
    s.title = std::move(title);
    s.message_count = entries;
    s.draft = draft;
    return s;
  };
  struct Case {
    rd::DesktopChatSessionSummary summary;
    bool blank;
  };
  // Any entry makes a session not blank, even a draft with no title. With no entries, a draft is
  // blank whatever its title, and other sessions are blank if the title is empty or a placeholder.
  // "Session" is matched with its case, while the other placeholders ignore it.
  const std::vector<Case> cases = {
      {summary("  New Session  "), true}, {summary("Session"), true},
      {summary("session"), false},        {summary(""), true},
      {summary("MY AGENT"), true},        {summary("My Agent 2"), false},
      {summary("Tamsu"), true},           {summary("my tamsu session"), true},
      {summary("Trip plans"), false},     {summary("Trip plans", 0, true), true},
      {summary("New session", 1), false}, {summary("", 3, true), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_blank_draft_summary(c.summary), c.blank) << c.summary.title;
}

TEST(SessionRules, BlankDraftTitlesAreTrimmedAndOnlyThePlaceholdersCount) {
  struct Case {
    const char* title;
    std::uint64_t entries;
    bool draft;
    bool blank;
  };
  // Trimming touches the ends alone, so "My  Agent" with two inner spaces is no placeholder. The
  // whole title must match, which leaves out "Session 1" and "Tamsu!".
  const Case cases[] = {
      {" \t\n ", 0, false, true},
      {"NEW SESSION", 0, false, true},
      {" Session ", 0, false, true},
      {"Session 1", 0, false, false},
      {"  my agent session\t", 0, false, true},
      {"My  Agent", 0, false, false},
      {"Tamsu!", 0, false, false},
      {"TAMSU", 0, false, true},
      {"Untitled", 0, true, true},
      {"Untitled", 1, true, false},
      {"", 1, false, false},
      {"New session", 2, true, false},
  };
  for (const auto& c : cases) {
    rd::DesktopChatSessionSummary s;
    s.title = c.title;
    s.message_count = c.entries;
    s.draft = c.draft;
    EXPECT_EQ(is_blank_draft_summary(s), c.blank) << "'" << c.title << "' " << c.entries << " " << c.draft;
  }
}

class SessionLoading : public ::testing::Test {
 protected:
  // Takes the id by value, so the coroutine's frame owns it across the wait for the lock.
  asio::awaitable<bool> loaded(std::string id) {
    auto table = co_await manager_.sessions->lock();
    co_return table->contains(id);
  }
  std::size_t loaded_count() {
    // The lambda's capture lives in the temporary closure, which lasts until the end of this
    // statement. run() returns the finished result within it, so the coroutine never outlives its
    // capture.
    return rt_.run([this]() -> asio::awaitable<std::size_t> {
      auto table = co_await manager_.sessions->lock();
      co_return table->size();
    }());
  }
  // A stored chat of the working folder with one entry.
  void store_session(const std::string& id) {
    rt_.run(ensure_loaded_or_create_explicit_session(manager_, home_.work, id));
    rt_.run([this, id]() -> asio::awaitable<void> {
      auto slot = co_await find_loaded_session(manager_, id);
      auto session = co_await slot->lock();
      session->set_auto_name("Stored " + id);
    }());
  }

  // Members are destroyed in reverse order: the runtime goes first, while the manager and the home
  // folder that its work uses still exist.
  test::ChatHome home_;
  DesktopChatManager manager_;
  test::ChatRuntime rt_;
};

TEST_F(SessionLoading, NothingStoredShowsTheDraftAndLoadsNothing) {
  EXPECT_EQ(rt_.run(ensure_loaded_session(manager_, home_.work, std::nullopt)), "draft:local-chat");
  EXPECT_EQ(rt_.run(ensure_loaded_session(manager_, home_.work, std::string("missing"))), "draft:local-chat");
  // Even the call that creates unknown ids makes no runtime for the draft; it just returns the id.
  EXPECT_EQ(rt_.run(ensure_loaded_or_create_explicit_session(manager_, home_.work, "draft:local-chat")),
            "draft:local-chat");
  EXPECT_EQ(loaded_count(), 0U);
  EXPECT_EQ(error_of([&] {
              rt_.run(ensure_loaded_or_create_explicit_session(
                  manager_, home_.work, "session:agent-builder:67e55044-10b1-426f-9247-bb680e5fe0c8"));
            }),
            "Agent Builder session is unavailable");
}

TEST_F(SessionLoading, AnUnknownIdIsCreatedUnderExactlyThatIdAndStoredSessionsAreResumed) {
  EXPECT_EQ(rt_.run(ensure_loaded_or_create_explicit_session(manager_, home_.work, "chat-1")), "chat-1");
  EXPECT_TRUE(rt_.run(loaded("chat-1")));
  auto id_of_runtime = rt_.run([this]() -> asio::awaitable<std::string> {
    auto slot = co_await find_loaded_session(manager_, "chat-1");
    auto session = co_await slot->lock();
    // Asks the runtime for its own id, because the table key alone would not show that the runtime
    // was created under it.
    co_return session->setup.session_id;
  }());
  EXPECT_EQ(id_of_runtime, "chat-1");
  store_session("chat-1");
  store_session("chat-2");

  // A fresh manager resumes from the store: the requested one, else the newest.
  DesktopChatManager fresh;
  // This manager has loaded nothing, so the id can be answered only by resuming from the store.
  EXPECT_EQ(rt_.run(ensure_loaded_session(fresh, home_.work, std::string("chat-1"))), "chat-1");
  DesktopChatManager other;
  // "gone" is not stored, so the choice falls to the newest session. Which of the two that is gets
  // compared with the head of the stored list below, not with a fixed id.
  const std::string newest = rt_.run(ensure_loaded_session(other, home_.work, std::string("gone")));
  EXPECT_TRUE(newest == "chat-1" || newest == "chat-2") << newest;
  auto listed = rd::list_session_summaries(home_.work);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(newest, listed.front().id);
}

TEST_F(SessionLoading, ABuilderSessionResumesOnlyFromItsDraft) {
  EXPECT_EQ(error_of([&] {
              rt_.run(resume_desktop_runtime(home_.work, "session:agent-builder:67e55044-10b1-426f-9247-bb680e5fe0c8"));
            }),
            "Tamsu Factory draft is unavailable");
  EXPECT_NE(error_of([&] { rt_.run(resume_desktop_runtime(home_.work, "session:agent-builder:not-a-uuid")); }),
            "<none>");
}

// Two coroutines ask for the same new id on the pool at once. Whichever runtime enters the table
// first must be the one both of them get.
TEST_F(SessionLoading, TwoFirstLoadsOfOneSessionKeepTheRuntimeInsertedFirst) {
  std::atomic<int> finished{0};
  std::atomic<RuntimeSessionSlot*> first_seen{nullptr};
  std::promise<void> both;
  std::atomic<bool> failed{false};
  auto load = [&]() -> asio::awaitable<void> {
    co_await ensure_loaded_or_create_explicit_session(manager_, home_.work, "twin");
    auto slot = co_await find_loaded_session(manager_, "twin");
    RuntimeSessionSlot* expected = nullptr;
    // The first coroutine to arrive stores its slot. For the other the exchange fails and leaves
    // that value in place, so the next check compares the two slots.
    first_seen.compare_exchange_strong(expected, slot.get());
    EXPECT_EQ(first_seen.load(), slot.get());
    // The atomic counter lets just the second finisher fulfil the promise, which can be set only
    // once.
    if (++finished == 2) both.set_value();
  };
  // A load that fails ends the wait with its error instead of leaving it waiting.
  auto done = [&](std::exception_ptr error) {
    // If both loads fail, the exchange lets one of them set the error. A failed load never reaches
    // the counter, so the value and the error cannot both be set.
    if (error && !failed.exchange(true)) both.set_exception(error);
  };
  asio::co_spawn(rt_.pool(), load(), done);
  asio::co_spawn(rt_.pool(), load(), done);
  auto future = both.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Rethrows the error of a failed load into the test.
  future.get();
  EXPECT_EQ(loaded_count(), 1U);
}

TEST_F(SessionLoading, EvictionKeepsTheActiveTheDraftBuildersAndRunningSessions) {
  for (const char* id : {"a", "b", "c"}) rt_.run(ensure_loaded_or_create_explicit_session(manager_, home_.work, id));
  rt_.run([this]() -> asio::awaitable<void> {
    // The slot of "a" is reused under the draft and builder keys, so eviction can be checked by
    // key without a real draft or builder session.
    auto slot = co_await find_loaded_session(manager_, "a");
    auto table = co_await manager_.sessions->lock();
    (*table)["draft:local-chat"] = slot;
    (*table)["session:agent-builder:x"] = slot;
  }());
  auto running = DesktopChatTurnHandle::create(new_turn_snapshot("c", "hi", 0));
  // Ties the unfinished turn to session "c", which is neither active nor internal, so the turn is
  // the one reason to keep it.
  auto reservation = rt_.run(reserve_turn_in_session(manager_, running, "c"));
  rt_.run(retain_active_or_running_sessions(manager_, "b"));
  // "a" is idle and not active, so its entry goes, although the same slot stays in the table under
  // the two other keys.
  EXPECT_FALSE(rt_.run(loaded("a")));
  for (const char* id : {"b", "c", "draft:local-chat", "session:agent-builder:x"}) {
    EXPECT_TRUE(rt_.run(loaded(id))) << id;
  }
  // Once the turn is cancelled, "c" has lost its reason to stay and the next pass drops it, even
  // though the reservation variable is still in scope.
  update_turn(running, mutation::MarkCancelled{}, 0);
  rt_.run(retain_active_or_running_sessions(manager_, "b"));
  EXPECT_FALSE(rt_.run(loaded("c")));
}

}  // namespace
}  // namespace tamsu::desktop::chat
