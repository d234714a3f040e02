#include <gtest/gtest.h>

#include "tamsu/tui/runtime/driver.hpp"

namespace tamsu::tui::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = RenderScheduler::Clock;

// Replays a stream of changes on a virtual clock, 1 ms at a time, and returns
// when frames were drawn.
std::vector<int> frames_for(const std::vector<int>& change_times, int until) {
  RenderScheduler s;
  const auto t0 = Clock::time_point{} + 1h;
  std::vector<int> drawn;
  std::size_t next = 0;
  for (int ms = 0; ms <= until; ++ms) {
    const auto now = t0 + std::chrono::milliseconds(ms);
    while (next < change_times.size() && change_times[next] == ms) {
      if (s.schedule(now)) {
        drawn.push_back(ms);
        s.clear();
      }
      ++next;
    }
    if (s.should_flush(now)) {
      drawn.push_back(ms);
      s.clear();
    }
  }
  return drawn;
}

TEST(RenderScheduler, DeltasEvery5msDrawAbout33msApart) {
  std::vector<int> deltas;
  for (int t = 0; t <= 300; t += 5) deltas.push_back(t);
  const auto drawn = frames_for(deltas, 400);
  ASSERT_FALSE(drawn.empty());
  // The first delta after the quiet start is drawn at once, the rest together.
  EXPECT_EQ(drawn.front(), 0);
  EXPECT_LE(drawn.size(), 1 + 300 / 33 + 1);
  for (std::size_t i = 1; i < drawn.size(); ++i) EXPECT_GE(drawn[i] - drawn[i - 1], 12) << i;
  for (std::size_t i = 1; i < drawn.size(); ++i) EXPECT_LE(drawn[i] - drawn[i - 1], 33 + 5);
  EXPECT_GE(drawn.back(), 300);
  // No delta waits more than 33 ms.
  for (int d : deltas) {
    auto it = std::lower_bound(drawn.begin(), drawn.end(), d);
    ASSERT_NE(it, drawn.end());
    EXPECT_LE(*it - d, 33) << d;
  }
}

TEST(RenderScheduler, TheFirstChangeAfterAQuietSpellIsDrawnAtOnce) {
  // A lone delta, and each after 40 ms of quiet, is drawn when it comes.
  EXPECT_EQ(frames_for({50}, 200), std::vector<int>{50});
  EXPECT_EQ(frames_for({50, 90, 200}, 300), (std::vector<int>{50, 90, 200}));
  // One that follows within 33 ms waits for the quiet deadline.
  EXPECT_EQ(frames_for({50, 60}, 200), (std::vector<int>{50, 72}));
  // Deltas 20 ms apart draw no more often than they did when each waited.
  std::vector<int> deltas;
  for (int t = 0; t <= 200; t += 20) deltas.push_back(t);
  const auto drawn = frames_for(deltas, 300);
  EXPECT_LE(drawn.size(), deltas.size());
  for (std::size_t i = 1; i < drawn.size(); ++i) EXPECT_GE(drawn[i] - drawn[i - 1], 12) << i;
}

TEST(RenderScheduler, DeadlinesAndClear) {
  RenderScheduler s;
  EXPECT_FALSE(s.next_flush_at());
  const auto t = Clock::time_point{} + 1h;
  EXPECT_TRUE(s.schedule(t - 1ms));  // drawn at once: nothing waits
  EXPECT_FALSE(s.next_flush_at());
  EXPECT_FALSE(s.schedule(t));
  EXPECT_EQ(s.next_flush_at(), t + 12ms);
  EXPECT_FALSE(s.schedule(t + 30ms));  // only the quiet deadline moves
  EXPECT_EQ(s.first_deadline, t + 33ms);
  EXPECT_EQ(s.next_flush_at(), t + 33ms);
  EXPECT_FALSE(s.should_flush(t + 32ms));
  EXPECT_TRUE(s.should_flush(t + 33ms));
  s.clear();
  EXPECT_FALSE(s.pending);
  EXPECT_FALSE(s.next_flush_at());
  EXPECT_FALSE(s.should_flush(t + 1h));
}

TEST(TuiEvents, FocusReportsAreDroppedAndClosedChannelsReported) {
  auto [tx, rx] = core::async::make_unbounded_channel<TuiEvent>();
  EXPECT_TRUE(forward_event(tx, terminal::FocusEvent{true}));
  EXPECT_TRUE(forward_event(tx, terminal::KeyEvent::character('a')));
  EXPECT_EQ(rx.try_receive(), std::optional<TuiEvent>(terminal::KeyEvent::character('a')));
  EXPECT_FALSE(rx.try_receive());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(send_tui_event(tx, ResizeEvent{1, 1}));
}

}  // namespace
}  // namespace tamsu::tui::runtime
