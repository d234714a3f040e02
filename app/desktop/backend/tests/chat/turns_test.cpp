/*
 * Tests the chat manager's table of turns: queueing by session, pruning, cancelling, execution
 * leases and the lookup of active turns. A test admits turns through admit(), which reserves a
 * place in the table, then moves them with update_turn or events and reads them back by id or
 * session. The manager takes its time from a fake clock, while the lease tests also sleep in real
 * time so that the watchdog gets to see the moved clock.
 */
#include "tamsu/desktop/chat/turns.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "chat/chat_runtime.hpp"
#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::desktop::chat {
namespace {

using namespace std::chrono_literals;
using test::error_of;

class TurnTableTest : public ::testing::Test {
 protected:
  TurnTableTest() : clock_(std::make_shared<testing::FakeClock>()), manager_(config()) {}

  ChatManagerConfig config() {
    ChatManagerConfig c = default_chat_manager_config();
    c.clock = clock_;
    // Short enough that the real sleeps of 30 to 40 ms in the lease tests span several periods.
    c.lease_period = 5ms;
    return c;
  }

  // Without keep, the reservation is dropped on return, which counts as the end of the turn's
  // task. The turn stays in the table, but a later one of the same session need not wait for it.
  // Tests about queueing therefore hold on to their reservations.
  DesktopChatTurnHandle admit(const std::string& session_id, std::optional<TurnReservation>* keep = nullptr) {
    auto handle = DesktopChatTurnHandle::create(new_turn_snapshot(session_id, "hi", manager_.now_ms()));
    auto reservation = rt_.run(reserve_turn_in_session(manager_, handle, session_id));
    if (keep != nullptr) keep->emplace(std::move(reservation));
    return handle;
  }

  // Polls for about two seconds, 400 tries 5 ms apart, and then looks one last time.
  bool eventually(const std::function<bool()>& ok) {
    for (int i = 0; i < 400; ++i) {
      if (ok()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return ok();
  }

  // Members are built in this order, and config() reads clock_ while manager_ is being made, so
  // the clock must be declared first. The runtime comes last and is thus destroyed before the
  // manager.
  std::shared_ptr<testing::FakeClock> clock_;
  DesktopChatManager manager_;
  test::ChatRuntime rt_;
};

TEST_F(TurnTableTest, TurnsOfOneKeyWaitForTheTurnAdmittedJustBefore) {
  std::optional<TurnReservation> a, b, c, other;
  auto ha = admit("s1", &a);
  auto hb = admit("s1", &b);
  auto hc = admit("s1", &c);
  auto ho = admit("s2", &other);
  EXPECT_FALSE(a->wait_for);
  ASSERT_TRUE(b->wait_for);
  ASSERT_TRUE(c->wait_for);
  EXPECT_FALSE(other->wait_for);
  EXPECT_EQ(snapshot_turn(hb).status, "queued");
  EXPECT_EQ(snapshot_turn(hb).message, "Queued next");
  EXPECT_EQ(snapshot_turn(ho).status, "starting");

  // B waits for A only; C waits for B even when B was cancelled while queued.
  rt_.run(cancel_turn_by_id(manager_, snapshot_turn(hb).id));
  EXPECT_EQ(snapshot_turn(hb).message, "Request stopped.");
  EXPECT_FALSE(b->wait_for->finished());
  EXPECT_FALSE(c->wait_for->finished());
  // A's signal is the one B waits for. C stays blocked, as its own signal belongs to B.
  a->done.complete();
  EXPECT_TRUE(b->wait_for->finished());
  EXPECT_FALSE(c->wait_for->finished());
  // A task that ends without completing its signal still frees the next turn.
  b.reset();
  EXPECT_TRUE(c->wait_for->finished());
  // Waiting on a signal that has already finished has to return instead of hanging.
  rt_.run(c->wait_for->wait());

  // A turn after the earlier one ended is not queued.
  c->done.complete();
  std::optional<TurnReservation> d;
  auto hd = admit("s1", &d);
  EXPECT_FALSE(d->wait_for);
  EXPECT_EQ(snapshot_turn(hd).status, "starting");
}

// The page hears of a change once until it reads the turn again: a stream of
// deltas sends one notice per read, a mutation that changes nothing none.
TEST_F(TurnTableTest, ATurnTellsOfItsChangesOnceBetweenTwoReads) {
  int told = 0;
  auto handle = DesktopChatTurnHandle::create(new_turn_snapshot("s1", "hi", manager_.now_ms()), [&told] { ++told; });
  rt_.run(reserve_turn_in_session(manager_, handle, "s1"));
  const std::string id = snapshot_turn(handle).id;
  update_turn(handle, mutation::MarkPreparing{}, manager_.now_ms());
  apply_desktop_turn_event(handle, runtime::turn_runner::events::TextDelta{"a"});
  apply_desktop_turn_event(handle, runtime::turn_runner::events::TextDelta{"b"});
  // Three changes were made since the last notice was due, but the turn has not been read through
  // turn_state, so they count as one.
  EXPECT_EQ(told, 1);
  EXPECT_EQ(rt_.run(turn_state(manager_, id)).assistant_text, "ab");
  EXPECT_EQ(told, 1);
  // The read above has armed the notice again, so the count staying at 1 shows that a mutation
  // returning false sends none.
  EXPECT_FALSE(update_turn(handle, mutation::ReconcileCancelled{}, manager_.now_ms()));
  EXPECT_EQ(told, 1);
  apply_desktop_turn_event(handle, runtime::turn_runner::events::TextDelta{"c"});
  EXPECT_EQ(told, 2);
  // Without this read the success below would go untold, as the notice for "c" has not been
  // answered by one yet.
  rt_.run(turn_state(manager_, id));
  update_turn(handle, mutation::MarkSucceeded{}, manager_.now_ms());
  EXPECT_EQ(told, 3);
  // A turn nobody listens to tells nothing and still folds.
  auto quiet = admit("s2");
  apply_desktop_turn_event(quiet, runtime::turn_runner::events::TextDelta{"x"});
  EXPECT_EQ(snapshot_turn(quiet).assistant_text, "x");
}

TEST_F(TurnTableTest, FinishedTurnsStayPollableForFiveMinutesAndGoWithTheNextAdmission) {
  auto old_turn = admit("s1");
  auto edge_turn = admit("s2");
  auto open_turn = admit("s3");
  const auto now = manager_.now_ms();
  // The two end times straddle the limit of 300000 ms. After the advance of 300001 ms the old turn
  // has been over for 300001 ms and may go, while the edge turn is at exactly 300000 ms and stays.
  update_turn(old_turn, mutation::MarkCancelled{}, now);
  update_turn(edge_turn, mutation::MarkCancelled{}, now + 1);
  clock_->advance(300'001ms);
  // Pruning happens only on admission.
  EXPECT_NO_THROW(rt_.run(turn_state(manager_, snapshot_turn(old_turn).id)));
  // The session differs from those above: an admission prunes the whole table, not just its own
  // queue.
  admit("s4");
  EXPECT_EQ(error_of([&] { rt_.run(turn_state(manager_, snapshot_turn(old_turn).id)); }),
            "Unknown chat turn: " + snapshot_turn(old_turn).id);
  EXPECT_EQ(rt_.run(turn_state(manager_, snapshot_turn(edge_turn).id)).status, "cancelled");
  // An unfinished turn is kept, however long ago it was admitted.
  EXPECT_EQ(rt_.run(turn_state(manager_, snapshot_turn(open_turn).id)).status, "starting");
}

TEST_F(TurnTableTest, CancelByIdAnswersTheSnapshotAfterTheRequest) {
  EXPECT_EQ(error_of([&] { rt_.run(cancel_turn_by_id(manager_, "nope")); }), "Unknown chat turn: nope");
  auto running = admit("s1");
  auto s = rt_.run(cancel_turn_by_id(manager_, snapshot_turn(running).id));
  EXPECT_EQ(s.status, "cancelling");
  EXPECT_EQ(s.message, "Stopping…");
  EXPECT_TRUE(running.cancel.is_cancelled());

  auto done = admit("s2");
  update_turn(done, mutation::MarkSucceeded{{}, std::nullopt}, manager_.now_ms());
  const auto before = snapshot_turn(done);
  EXPECT_EQ(rt_.run(cancel_turn_by_id(manager_, before.id)), before);
  // The token is cancelled even for a finished turn, though its snapshot comes back unchanged.
  EXPECT_TRUE(done.cancel.is_cancelled());
}

TEST_F(TurnTableTest, ALeaseIsRefusedWhenLateAndOtherwiseReachesAtMostThirtySeconds) {
  EXPECT_EQ(error_of([&] { rt_.run(renew_execution_lease(manager_, "nope", manager_.now_ms() + 1000)); }),
            "Unknown execution lease turn");

  auto late = admit("s1");
  // A deadline equal to the current time is already late. The refusal also cancels the turn.
  EXPECT_EQ(error_of([&] { rt_.run(renew_execution_lease(manager_, snapshot_turn(late).id, manager_.now_ms())); }),
            "Execution lease expired");
  EXPECT_TRUE(late.cancel.is_cancelled());

  auto leased = admit("s2");
  const std::string id = snapshot_turn(leased).id;
  // Asks for an hour but gets at most 30 seconds. The check at 29.9 seconds shows that the lease
  // is not cut much shorter than that.
  rt_.run(renew_execution_lease(manager_, id, manager_.now_ms() + 3'600'000));
  clock_->advance(29'900ms);
  std::this_thread::sleep_for(40ms);
  EXPECT_FALSE(leased.cancel.is_cancelled());
  // A renewal moves the deadline; the watchdog keeps watching the new one.
  rt_.run(renew_execution_lease(manager_, id, manager_.now_ms() + 10'000));
  clock_->advance(9'000ms);
  std::this_thread::sleep_for(40ms);
  EXPECT_FALSE(leased.cancel.is_cancelled());
  // Brings the clock to exactly 39.9 seconds, which is enough for the lease to lapse.
  clock_->advance(1'000ms);
  EXPECT_TRUE(eventually([&] { return leased.cancel.is_cancelled(); }));
  // Expiry only cancels; the turn task records the end.
  EXPECT_EQ(snapshot_turn(leased).status, "starting");
  // The requested time lies in the future, but a cancelled turn cannot get its lease back.
  EXPECT_EQ(error_of([&] { rt_.run(renew_execution_lease(manager_, id, manager_.now_ms() + 5000)); }),
            "Execution lease expired");
}

TEST_F(TurnTableTest, TheWatchdogEndsQuietlyWithTheTurn) {
  auto turn = admit("s1");
  rt_.run(renew_execution_lease(manager_, snapshot_turn(turn).id, manager_.now_ms() + 20'000));
  update_turn(turn, mutation::MarkSucceeded{{}, std::nullopt}, manager_.now_ms());
  // Gives the watchdog real time to notice the finished turn before the clock jumps past the 20
  // second lease.
  std::this_thread::sleep_for(30ms);
  clock_->advance(60s);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(turn.cancel.is_cancelled());
}

TEST_F(TurnTableTest, TheActiveTurnOfASessionPrefersARunningOneThenTheEarliest) {
  const std::string uuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  EXPECT_FALSE(rt_.run(session_active_turn(manager_, "s1")));
  std::optional<TurnReservation> r1, r2, r3;
  // This id and the bare UUID give the same queue key, so the second and third turns line up
  // behind this one.
  auto first = admit("cloud-agent:a:" + uuid, &r1);
  clock_->advance(1s);
  auto second = admit(uuid, &r2);
  clock_->advance(1s);
  auto third = admit(uuid, &r3);
  EXPECT_EQ(snapshot_turn(second).status, "queued");
  EXPECT_EQ(rt_.run(session_active_turn(manager_, uuid))->id, snapshot_turn(first).id);
  // A running turn is reported even when a queued one started earlier.
  update_turn(first, mutation::MarkQueued{}, 0);
  update_turn(third, mutation::MarkPreparing{}, manager_.now_ms());
  EXPECT_EQ(rt_.run(session_active_turn(manager_, "cloud-agent:b:" + uuid))->id, snapshot_turn(third).id);
  // With every open turn queued, the earliest.
  update_turn(third, mutation::MarkQueued{}, 0);
  EXPECT_EQ(rt_.run(session_active_turn(manager_, uuid))->id, snapshot_turn(first).id);
  // Without a part before the UUID the id is its own key, so it finds none of these turns.
  EXPECT_FALSE(rt_.run(session_active_turn(manager_, "cloud-agent:" + uuid)));
  EXPECT_TRUE(rt_.run(session_has_running_turn(manager_, uuid)));
  EXPECT_FALSE(rt_.run(session_has_running_turn(manager_, "s9")));
  for (auto* h : {&first, &second, &third}) update_turn(*h, mutation::MarkCancelled{}, 0);
  EXPECT_FALSE(rt_.run(session_has_running_turn(manager_, uuid)));
}

TEST_F(TurnTableTest, BackgroundTurnsAreListedUntilTheTableLetsThemGo) {
  EXPECT_TRUE(rt_.run(active_turn_snapshots(manager_)).empty());
  auto child = admit("child");
  admit("foreground");
  const std::string id = snapshot_turn(child).id;
  // The coroutine uses the captures of the lambda object, which lasts until the end of this
  // statement, so it has to finish within run. Its end also releases the set before the listing
  // needs it.
  rt_.run([&]() -> asio::awaitable<void> {
    auto set = co_await manager_.background_turn_ids->lock();
    set->insert(id);
    // This id has no turn in the table. Listing skips it and, as the last check shows, removes it
    // from the set.
    set->insert("gone");
  }());
  auto listed = rt_.run(active_turn_snapshots(manager_));
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].id, id);
  auto ids = rt_.run([&]() -> asio::awaitable<IdSet> {
    auto set = co_await manager_.background_turn_ids->lock();
    co_return *set;
  }());
  EXPECT_EQ(ids, IdSet{id});
}

TEST(LiveOverlay, TheLatestBackgroundTurnOfTheSessionDecidesTheStatus) {
  auto turn = [](std::string session, std::int64_t started, std::string status, bool completed, bool ok) {
    DesktopChatTurnSnapshot s;
    // The id has to be put together before session and status are moved from.
    s.id = session + std::to_string(started) + status;
    s.session_id = std::move(session);
    s.started_at_ms = started;
    s.status = std::move(status);
    s.completed = completed;
    s.succeeded = ok;
    return s;
  };
  const std::vector<DesktopChatTurnSnapshot> turns = {
      turn("c1", 5, "succeeded", true, true), turn("c1", 9, "cancelled", true, false),
      turn("c1", 9, "writing", false, false), turn("c2", 50, "failed", true, false)};
  // Two turns of c1 started at 9, and the unfinished one, which is also later in the list, is
  // chosen over the cancelled one. The start at 50 belongs to c2 and does not count.
  EXPECT_EQ(latest_session_turn(turns, "c1")->status, "writing");
  EXPECT_FALSE(latest_session_turn(turns, "c3"));

  struct Case {
    std::string stored;
    std::optional<DesktopChatTurnSnapshot> live;
    std::string expected;
  };
  // A live turn overrides the stored status, even "done". With no live turn, "running" and
  // "pending" can no longer be true and become "stopped", while a finished status is kept.
  const std::vector<Case> cases = {
      {"done", turn("c", 1, "writing", false, false), "running"},
      {"running", turn("c", 1, "cancelled", true, false), "stopped"},
      {"running", turn("c", 1, "succeeded", true, true), "done"},
      {"running", turn("c", 1, "failed", true, false), "failed"},
      {"running", std::nullopt, "stopped"},
      {"pending", std::nullopt, "stopped"},
      {"done", std::nullopt, "done"},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay_subsession_status(c.stored, c.live), c.expected) << c.stored;
}

}  // namespace
}  // namespace tamsu::desktop::chat
