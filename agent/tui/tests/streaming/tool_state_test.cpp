/*
 * Exercises the state kept for a tool call: how a duration is worded, how its live output is
 * trimmed to a cap, and which source of elapsed time wins. The output tests build a fresh state,
 * append text and inspect what remains. The elapsed test fills one state step by step, so the
 * order of its assignments is part of the test.
 */
#include "tamsu/tui/streaming/tool_state.hpp"

#include <gtest/gtest.h>

namespace tamsu::tui::streaming {
namespace {

TEST(FormatElapsed, MillisecondsSecondsMinutes) {
  struct Case {
    std::uint64_t ms;
    const char* text;
  };
  // The unit is picked from the raw milliseconds before rounding: 59999 is still below a minute,
  // so it reads "60.0s" and not "1.0m".
  for (const auto& c : {Case{0, "0ms"}, Case{850, "850ms"}, Case{999, "999ms"}, Case{1000, "1.0s"}, Case{1234, "1.2s"},
                        Case{59999, "60.0s"}, Case{60000, "1.0m"}, Case{90000, "1.5m"}, Case{61000, "1.0m"}}) {
    EXPECT_EQ(format_elapsed_ms(c.ms), c.text) << c.ms;
  }
}

TEST(LiveOutput, SingleLineKeepsTheLastBytesFromACharacterBoundary) {
  auto s = ToolCallState::fresh("bash", transcript::BlockId{1});
  std::string big(19997, 'x');
  big += "é";                                   // two bytes
  big.insert(20001 - kLiveOutputCap - 1, "é");  // straddles the cut of the 20001 bytes
  s.append_live_output(big);
  EXPECT_LE(s.live_output.size(), kLiveOutputCap);
  EXPECT_GE(s.live_output.size(), kLiveOutputCap - 1);
  EXPECT_NE(static_cast<unsigned char>(s.live_output[0]) & 0xC0, 0x80);
  EXPECT_EQ(s.live_output.substr(s.live_output.size() - 2), "é");

  auto plain = ToolCallState::fresh("bash", transcript::BlockId{1});
  plain.append_live_output(std::string(20000, 'y'));
  EXPECT_EQ(plain.live_output.size(), kLiveOutputCap);
}

TEST(LiveOutput, WithLineBreaksKeepsWholeLines) {
  auto s = ToolCallState::fresh("bash", transcript::BlockId{1});
  std::string line(99, 'a');
  line += '\n';
  // Every append is 1 digit, 99 letters and a newline, 101 bytes; 200 of them make 20200 bytes,
  // and the last digit is 199 % 10 = 9.
  for (int k = 0; k < 200; ++k) s.append_live_output(std::to_string(k % 10) + line);
  EXPECT_LE(s.live_output.size(), kLiveOutputCap);
  EXPECT_EQ(s.live_output.size() % 101, 0u);  // whole lines only
  EXPECT_EQ(s.live_output.substr(s.live_output.size() - 101), "9" + line);
  // Under the cap nothing is dropped.
  auto small = ToolCallState::fresh("bash", transcript::BlockId{1});
  small.append_live_output(std::string(kLiveOutputCap, 'z'));
  EXPECT_EQ(small.live_output.size(), kLiveOutputCap);
}

TEST(Elapsed, PreferenceOrder) {
  auto now = std::chrono::steady_clock::now();
  auto s = ToolCallState::fresh("x", transcript::BlockId{1});
  EXPECT_FALSE(s.elapsed(now, 10));
  // Ticks are the weakest source: (10 - 4) ticks give 480, so one tick counts as 80 ms. Each later
  // assignment adds a source that must override those before it.
  s.running_since_tick = 4;
  EXPECT_EQ(s.elapsed(now, 10), 480u);
  s.started_at = now - std::chrono::milliseconds(1500);
  EXPECT_EQ(s.elapsed(now, 10), 1500u);
  s.details = nlohmann::json{{"durationMs", 61000}};
  EXPECT_EQ(s.elapsed(now, 10), 61000u);
  s.elapsed_ms = 7;
  EXPECT_EQ(s.elapsed(now, 10), 7u);
  EXPECT_FALSE(duration_ms(nlohmann::json{{"durationMs", "12"}}));
  EXPECT_FALSE(duration_ms(nlohmann::json{{"durationMs", 1.5}}));
}

}  // namespace
}  // namespace tamsu::tui::streaming
