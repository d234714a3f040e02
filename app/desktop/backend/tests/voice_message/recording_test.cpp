/*
 * Drives the voice recorder over real GStreamer capture of generated sounds, and checks its
 * answers and the files it leaves behind. A fake microphone hands each start to the real one but
 * supplies its own permission state and answer. The fixture joins it to a fake clock and a
 * temporary folder. Reported durations follow the fake clock, while the encoding runs in real
 * time, so a test may have to both sleep and advance the clock.
 */
#include "tamsu/desktop/voice_message/recording.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "voice_message/sound_files.hpp"

namespace tamsu::desktop::voice_message {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tamsu::desktop::voice_message::recording;
using tamsu::desktop::failure_of;

// The real capture on a generated sound, behind a permission question the
// test answers.
class FakeMicrophone final : public Microphone {
 public:
  enum class Answer { Yes, No, Never };
  FakeMicrophone(std::string source, MicrophonePermission permission = MicrophonePermission::Authorized,
                 Answer answer = Answer::Yes)
      : real_(gstreamer_microphone({.source = std::move(source), .start_limit = 300ms})),
        permission_(permission),
        answer_(answer) {}

  MicrophonePermission permission() override { return permission_; }
  void request_permission(std::function<void(bool)> answer) override {
    ++asked;
    // The callback is dropped unanswered, so only the recorder's own permission limit can end the
    // wait.
    if (answer_ == Answer::Never) return;
    // The answer arrives on another thread, so the recorder has to accept it from there. The
    // lambda holds copies and no pointer to this object, so the detached thread may outlive the
    // fake.
    std::thread([answer, yes = answer_ == Answer::Yes] { answer(yes); }).detach();
  }
  tamsu::desktop::Checked<std::unique_ptr<Capture>> start(const fs::path& path) override { return real_->start(path); }

  // Counted before the answer is chosen, so a question that is never answered counts too.
  int asked = 0;

 private:
  std::unique_ptr<Microphone> real_;
  MicrophonePermission permission_;
  Answer answer_;
};

// A square wave at full volume has its samples at full scale, which is what lets a test expect a
// level of exactly 1.0.
constexpr const char* kTone = "audiotestsrc num-buffers=50 wave=square volume=1.0";

class RecordingTest : public ::testing::Test {
 protected:
  // The recorder keeps using the microphone after this returns, so the tests declare the
  // microphone first and it is destroyed last.
  Recorder recorder(Microphone& microphone) {
    return Recorder(microphone, clock_, {.permission_limit = 100ms, .folder = dir_.path()});
  }
  // Turns success into text as well, so one string comparison covers both outcomes and a mismatch
  // prints the sentence.
  template <class T>
  std::string error(const tamsu::desktop::Checked<T>& checked) {
    const std::string* sentence = failure_of(checked);
    return sentence ? *sentence : "no error";
  }
  // Waits (bounded) until the capture has measured its first buffers.
  double settled_level(Recorder& r) {
    // At most 100 tries 10 ms apart, about one second of real time; the fake clock does not move
    // meanwhile. The sample must be a success for std::get, so call this only while a recording is
    // active.
    double level = 0;
    for (int i = 0; i < 100; ++i) {
      auto sample = r.record_sample();
      level = std::get<NativeVoiceRecordingSample>(sample).level;
      // The floor is 0.08 stored as a float, just under the double 0.08, so a floor reading keeps
      // the loop going.
      if (level > 0.08) break;
      std::this_thread::sleep_for(10ms);
    }
    return level;
  }

  tamsu::testing::FakeClock clock_;
  tamsu::testing::TempDir dir_{"voice-record"};
};

TEST_F(RecordingTest, StopAfterOneSecondKeepsAnAacFile) {
  FakeMicrophone microphone(kTone);
  Recorder r = recorder(microphone);
  auto started = r.record_start();
  ASSERT_EQ(failure_of(started), nullptr) << error(started);
  const std::string& path = std::get<std::string>(started);
  EXPECT_EQ(fs::path(path).parent_path(), dir_.path());
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("tamsu-voice-"));
  EXPECT_EQ(settled_level(r), 1.0);
  // The generated sound is not live: it is all encoded within a moment, and
  // stopping earlier would cut it short.
  std::this_thread::sleep_for(300ms);
  // The duration is taken from this clock: the answer is exactly 1000 ms although the file holds
  // about 1161 ms of sound.
  clock_.advance(1000ms);
  auto stopped = r.record_stop();
  ASSERT_EQ(failure_of(stopped), nullptr) << error(stopped);
  const auto& recording = std::get<NativeVoiceRecording>(stopped);
  EXPECT_EQ(recording.path, path);
  EXPECT_EQ(recording.duration_ms, 1000u);
  EXPECT_EQ(recording.size_bytes, fs::file_size(path));
  EXPECT_GE(recording.size_bytes, 1024u);
  // 50 buffers of 1024 frames at 44.1 kHz.
  auto duration = sound_duration(path);
  ASSERT_TRUE(duration);
  // 50 × 1024 = 51200 frames, and 51200 / 44100 is 1.161 s. The tolerance of 60 ms is about two
  // and a half buffers of 23 ms.
  EXPECT_NEAR(static_cast<double>(duration->count()), 1161, 60);
  // A successful stop ends the recording, so a second stop has nothing to act on.
  EXPECT_EQ(error(r.record_stop()), "Voice recording is not active.");
}

TEST_F(RecordingTest, ShortEmptyAndReplacedRecordingsLeaveNoFile) {
  FakeMicrophone tone(kTone);
  Recorder r = recorder(tone);
  auto first = r.record_start();
  ASSERT_EQ(failure_of(first), nullptr) << error(first);
  // Starting again while a recording is active is not refused: the first one is discarded with its
  // file and a new path is given.
  auto second = r.record_start();
  ASSERT_EQ(failure_of(second), nullptr) << error(second);
  EXPECT_NE(std::get<std::string>(first), std::get<std::string>(second));
  EXPECT_FALSE(fs::exists(std::get<std::string>(first)));
  // One millisecond short of the minimum; the refused stop also removes the file.
  clock_.advance(999ms);
  EXPECT_EQ(error(r.record_stop()), "Voice recording must be at least one second.");
  EXPECT_TRUE(fs::is_empty(dir_.path()));

  // The source ends without delivering a buffer. The clock still moves 5 s, so the refusal comes
  // from the missing audio and not from the length.
  FakeMicrophone silent("audiotestsrc num-buffers=0");
  Recorder s = recorder(silent);
  ASSERT_EQ(failure_of(s.record_start()), nullptr);
  clock_.advance(5s);
  EXPECT_EQ(error(s.record_stop()), "The microphone stopped before audio could be saved.");
  EXPECT_TRUE(fs::is_empty(dir_.path()));

  // The same recorder starts again after its refused stop. Cancelling twice is no error: the
  // second call finds nothing active and reports success too.
  ASSERT_EQ(failure_of(r.record_start()), nullptr);
  EXPECT_EQ(r.record_cancel(), std::nullopt);
  EXPECT_EQ(r.record_cancel(), std::nullopt);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  EXPECT_EQ(error(r.record_sample()), "Voice recording is not active.");
}

TEST_F(RecordingTest, SilenceReadsTheLevelFloor) {
  FakeMicrophone microphone("audiotestsrc num-buffers=5 wave=silence");
  Recorder r = recorder(microphone);
  ASSERT_EQ(failure_of(r.record_start()), nullptr);
  clock_.advance(250ms);
  auto sample = r.record_sample();
  EXPECT_EQ(std::get<NativeVoiceRecordingSample>(sample).duration_ms, 250u);
  // This is 0.08 as a float widened to double; comparing with the literal 0.08 would fail. No wait
  // for the first buffers is needed, since silence reads the floor anyway.
  EXPECT_EQ(std::get<NativeVoiceRecordingSample>(sample).level, 0.07999999821186066);
  EXPECT_EQ(r.record_cancel(), std::nullopt);
}

// Only an undetermined permission leads to a question. Denied and restricted are refused with no
// question asked, even though the fake would have said yes.
TEST_F(RecordingTest, PermissionQuestion) {
  struct Case {
    MicrophonePermission permission;
    FakeMicrophone::Answer answer;
    const char* result;
    int asked;
  } cases[] = {
      {MicrophonePermission::NotDetermined, FakeMicrophone::Answer::Yes, "no error", 1},
      {MicrophonePermission::NotDetermined, FakeMicrophone::Answer::No,
       "Allow Tamsu to use the microphone in System Settings and try again.", 1},
      {MicrophonePermission::NotDetermined, FakeMicrophone::Answer::Never, "Microphone permission request timed out.",
       1},
      {MicrophonePermission::Denied, FakeMicrophone::Answer::Yes,
       "Allow Tamsu to use the microphone in System Settings and try again.", 0},
      {MicrophonePermission::Restricted, FakeMicrophone::Answer::Yes,
       "Allow Tamsu to use the microphone in System Settings and try again.", 0},
  };
  for (const auto& c : cases) {
    FakeMicrophone microphone(kTone, c.permission, c.answer);
    Recorder r = recorder(microphone);
    EXPECT_EQ(error(r.record_start()), c.result);
    EXPECT_EQ(microphone.asked, c.asked);
    // The first case really starts a recording, so it must be cancelled before the folder can be
    // empty. In the refused cases this does nothing.
    r.record_cancel();
    EXPECT_TRUE(fs::is_empty(dir_.path()));
  }
  // The real GStreamer microphone reports itself authorized, so with it the question does not
  // arise.
  EXPECT_EQ(gstreamer_microphone()->permission(), MicrophonePermission::Authorized);
}

// One source fails because its file does not exist; the other is never fed data, so its start has
// to run out the microphone's 300 ms limit. Both must leave the recorder idle.
TEST_F(RecordingTest, ASourceThatDoesNotPlayLeavesNoFile) {
  for (const char* source : {"filesrc location=/nonexistent/sound.wav ! wavparse",
                             // Never prerolls, so never plays.
                             "appsrc caps=audio/x-raw,format=F32LE,layout=interleaved,rate=16000,channels=1"}) {
    FakeMicrophone microphone(source);
    Recorder r = recorder(microphone);
    EXPECT_EQ(error(r.record_start()), "The microphone could not start.") << source;
    EXPECT_TRUE(fs::is_empty(dir_.path()));
    EXPECT_EQ(error(r.record_sample()), "Voice recording is not active.");
  }
  FakeMicrophone microphone(kTone);
  // The recorder does not create a missing folder. The text in the parentheses varies with the
  // cause, so only the start of the sentence is compared.
  Recorder r(microphone, clock_, {.folder = dir_.path() / "missing"});
  EXPECT_TRUE(error(r.record_start()).starts_with("The recorder could not create audio for this microphone ("));
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
}

}  // namespace
}  // namespace tamsu::desktop::voice_message
