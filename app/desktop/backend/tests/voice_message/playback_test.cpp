/*
 * Plays generated sound files through real pipelines and checks what the player reports about
 * them. One Playback holds one message at a time, and the calls name the message by its path, so a
 * call for another path shows whether the first was let go. A call gives either a sample or a
 * sentence that says why it failed, and the fixture has a helper to unpack each. The rounding of
 * seconds to milliseconds is tested apart, without a pipeline.
 */
#include "tamsu/desktop/voice_message/playback.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "tamsu/testing/temp_dir.hpp"
#include "voice_message/sound_files.hpp"

namespace tamsu::desktop::voice_message {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tamsu::desktop::voice_message::playback;
using tamsu::desktop::Checked;
using tamsu::desktop::failure_of;

// Real playbin pipelines on generated sounds; the sink keeps real time, so
// positions advance as they would on a speaker.
class PlaybackTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running on files that were not made.
  void SetUp() override {
    first_ = dir_ / "first.m4a";
    second_ = dir_ / "second.m4a";
    // 1.5 s each at 44.1 kHz.
    ASSERT_TRUE(make_m4a("audiotestsrc samplesperbuffer=4410 num-buffers=15", first_));
    ASSERT_TRUE(make_m4a("audiotestsrc samplesperbuffer=4410 num-buffers=15 wave=square", second_));
  }

  // The message after the EXPECT is evaluated only when it fails, so a success does not
  // dereference null. On failure an empty sample is returned, because std::get would throw and end
  // the test.
  static NativeVoicePlaybackSample ok(const Checked<NativeVoicePlaybackSample>& result) {
    EXPECT_EQ(failure_of(result), nullptr) << *failure_of(result);
    if (failure_of(result)) return {};
    return std::get<NativeVoicePlaybackSample>(result);
  }
  static std::string sentence(const Checked<NativeVoicePlaybackSample>& result) {
    return failure_of(result) ? *failure_of(result) : "<ok>";
  }

  // playback_ takes *output_, so output_ must be declared first; it is then also destroyed last.
  tamsu::testing::TempDir dir_{"voice-playback"};
  fs::path first_, second_;
  std::unique_ptr<AudioOutput> output_ = gstreamer_audio_output({.sink = "fakesink sync=true"});
  Playback playback_{*output_};
};

TEST_F(PlaybackTest, PlaysPausesResumesAndSeeks) {
  NativeVoicePlaybackSample started = ok(playback_.play(first_.string()));
  EXPECT_TRUE(started.playing);
  EXPECT_NEAR(static_cast<double>(started.duration_ms), 1500, 50);
  NativeVoicePlaybackSample running = ok(playback_.sample(first_.string()));
  // Polls for at most 500 times 10 ms, about five seconds, and stops as soon as the position
  // passes 100 ms, so a slow machine gets time and a fast one does not wait.
  for (int i = 0; i < 500 && running.playing && running.current_ms <= 100; ++i) {
    std::this_thread::sleep_for(10ms);
    running = ok(playback_.sample(first_.string()));
  }
  EXPECT_TRUE(running.playing);
  EXPECT_GT(running.current_ms, 100u);

  NativeVoicePlaybackSample paused = ok(playback_.pause(first_.string()));
  EXPECT_FALSE(paused.playing);
  // Were the sound still running, it would move on by about 150 ms, well beyond the 30 ms allowed
  // below.
  std::this_thread::sleep_for(150ms);
  NativeVoicePlaybackSample still = ok(playback_.sample(first_.string()));
  EXPECT_FALSE(still.playing);
  EXPECT_NEAR(static_cast<double>(still.current_ms), static_cast<double>(paused.current_ms), 30);

  NativeVoicePlaybackSample resumed = ok(playback_.play(first_.string()));
  EXPECT_TRUE(resumed.playing);
  // Playing again goes on from where the pause was, not from the start, with the same slack of 30
  // ms.
  EXPECT_GE(resumed.current_ms + 30, paused.current_ms);

  // Beyond the end: the position becomes the end.
  NativeVoicePlaybackSample end = ok(playback_.seek(first_.string(), 90000));
  EXPECT_EQ(end.current_ms, end.duration_ms);

  EXPECT_EQ(playback_.stop(first_.string()), std::nullopt);
  EXPECT_EQ(ok(playback_.sample(first_.string())), NativeVoicePlaybackSample{});
}

TEST_F(PlaybackTest, PlayingAnotherMessageStopsTheFirst) {
  ok(playback_.play(first_.string()));
  NativeVoicePlaybackSample second = ok(playback_.play(second_.string()));
  EXPECT_TRUE(second.playing);
  // For a message that is no longer loaded a sample is simply empty, while pause and seek fail,
  // each with its own sentence.
  EXPECT_EQ(ok(playback_.sample(first_.string())), NativeVoicePlaybackSample{});
  EXPECT_EQ(sentence(playback_.pause(first_.string())), "Voice message is not playing.");
  EXPECT_EQ(sentence(playback_.seek(first_.string(), 0)), "Voice message is not loaded.");
  // The same file by another path is the same message.
  fs::path link = dir_ / "link.m4a";
  fs::create_symlink(second_, link);
  EXPECT_TRUE(ok(playback_.sample(link.string())).playing);
}

TEST_F(PlaybackTest, Failures) {
  // The name ends like a sound file but the content is text, so the refusal has to come from
  // reading it.
  fs::path text = dir_.write("notes.m4a", "not a sound");
  ok(playback_.play(first_.string()));
  EXPECT_EQ(sentence(playback_.play(text.string())), "Voice message audio format is unavailable.");
  // The earlier message was let go before the new one was tried.
  EXPECT_EQ(ok(playback_.sample(first_.string())), NativeVoicePlaybackSample{});

  std::string missing = (dir_ / "missing.m4a").string();
  EXPECT_EQ(sentence(playback_.play(missing)), "Voice message audio is unavailable.");
  EXPECT_EQ(sentence(playback_.sample(dir_.path().string())), "Voice message audio is unavailable.");
  // Stopping is allowed even when the file does not exist, unlike playing it.
  EXPECT_EQ(playback_.stop(missing), std::nullopt);
}

TEST(PlaybackMillisecondsTest, RoundsHalvesAwayFromZero) {
  struct Case {
    double seconds;
    // 0.0625 s is exactly 62.5 ms and gives 63, while 0.4 ms gives 0. Negative and NaN input must
    // become 0 before the conversion, which is undefined for them with an unsigned result.
    std::uint64_t ms;
  } cases[] = {{0.0625, 63}, {12.5, 12500}, {0.0004, 0}, {-3, 0}, {std::nan(""), 0}};
  for (const auto& c : cases) EXPECT_EQ(milliseconds_of(c.seconds), c.ms) << c.seconds;
}

}  // namespace
}  // namespace tamsu::desktop::voice_message
