/*
 * Calls the voice commands by name with JSON text, as the app's front end does, and compares the
 * JSON or the error sentence that comes back. A call goes from the harness through the registry to
 * the recorder, the player or the speech engine, which the fixture builds and hands over together
 * as services. Sound is real GStreamer work on generated tones, while recorded time comes from a
 * fake clock that the test moves by hand. The tests also cover a start that is still waiting and a
 * main loop that drops a step.
 */
#include "tamsu/desktop/voice_message/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_app.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "voice_message/sound_files.hpp"

namespace tamsu::desktop::voice_message {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tamsu::desktop::testing::CommandHarness;
using tamsu::desktop::testing::err;
using tamsu::desktop::testing::ok;

// A speech engine that has no language: the commands' own steps are what is
// tested here, the recognition has tests of its own.
class NoSpeech final : public speech::SpeechEngine {
 public:
  // Permission is granted so that a transcription gets as far as asking for a recognizer. The null
  // recognizer is then what the command reports as an unsupported language.
  speech::SpeechPermission permission() override { return speech::SpeechPermission::Authorized; }
  void request_permission(std::function<void(speech::SpeechPermission)>) override {}
  std::shared_ptr<speech::SpeechRecognizer> recognizer(const std::string&) override { return nullptr; }
};

// Holds the services and the harness for one test. The members are built in the order they are
// declared and the later ones take the earlier ones, as recorder_ does with microphone_, clock_
// and dir_, so they must not be reordered.
class VoiceCommandsTest : public ::testing::Test {
 protected:
  // The source can be replaced by a derived fixture. The start limit of 300 ms keeps a microphone
  // that does not start from holding up the test.
  explicit VoiceCommandsTest(std::string source = "audiotestsrc num-buffers=50 wave=square volume=1.0")
      : microphone_(recording::gstreamer_microphone({.source = std::move(source), .start_limit = 300ms})) {}

  // Gives the path as a JSON string with its quotes and escapes, for building arguments and for
  // matching answers.
  std::string quoted(const fs::path& p) { return nlohmann::json(p.string()).dump(); }

  tamsu::testing::TempDir dir_{"voice-commands"};
  tamsu::testing::FakeClock clock_;
  std::unique_ptr<recording::Microphone> microphone_;
  recording::Recorder recorder_{*microphone_, clock_, {.folder = dir_.path()}};
  // Needs no sound device, yet with sync=true it still takes the sound in at its real pace.
  std::unique_ptr<playback::AudioOutput> output_ = playback::gstreamer_audio_output({.sink = "fakesink sync=true"});
  playback::Playback player_{*output_};
  NoSpeech speech_;
  VoiceServices services_{recorder_, player_, speech_};
  CommandHarness harness_{[this](tamsu::desktop::shell::CommandRegistry& r) { register_commands(r, services_); }};
};

TEST_F(VoiceCommandsTest, RecordsThroughTheSynchronousCommands) {
  auto started = harness_.invoke("desktop_voice_record_start");
  ASSERT_TRUE(started.ok) << started.body;
  fs::path path = nlohmann::json::parse(started.body).get<std::string>();
  EXPECT_EQ(path.parent_path(), dir_.path());
  // rfind() from position 0 tests how the text starts; the level after it varies. The duration is
  // 0 because the fake clock has not moved.
  EXPECT_EQ(harness_.invoke("desktop_voice_record_sample").body.rfind("{\"durationMs\":0,\"level\":", 0), 0u);
  // Real time for the pipeline to produce sound. The fake clock does not notice it, so the
  // recording below lasts exactly the 1000 ms it is advanced by.
  std::this_thread::sleep_for(300ms);  // the generated sound is not live
  clock_.advance(1000ms);
  auto stopped = harness_.invoke("desktop_voice_record_stop");
  ASSERT_TRUE(stopped.ok) << stopped.body;
  EXPECT_EQ(stopped.body.rfind("{\"path\":" + quoted(path) + ",\"durationMs\":1000,\"sizeBytes\":", 0), 0u);
  EXPECT_EQ(harness_.invoke("desktop_voice_record_stop"), err("Voice recording is not active."));
  // Unlike a second stop, cancelling with nothing being recorded is not an error.
  EXPECT_EQ(harness_.invoke("desktop_voice_record_cancel"), ok("null"));
}

// Its source waits for data that nobody pushes, so the start ends by reaching its limit.
class StuckMicrophoneCommandsTest : public VoiceCommandsTest {
 protected:
  // Never prerolls, so never plays.
  StuckMicrophoneCommandsTest()
      : VoiceCommandsTest("appsrc caps=audio/x-raw,format=F32LE,layout=interleaved,rate=16000,channels=1") {}
};

TEST_F(StuckMicrophoneCommandsTest, AStartThatWaitsLeavesTheMainThreadFree) {
  // send() returns without waiting for the result, which lets the test look at the outcome while
  // the start is still pending.
  auto sent = harness_.send("desktop_voice_record_start");
  ASSERT_TRUE(sent.handled);
  // The dispatch came back while the microphone is still starting.
  EXPECT_FALSE(sent.outcome->has_value());
  EXPECT_EQ(harness_.wait(sent), err("The microphone could not start."));
  // A start that failed must leave no recording file behind.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(VoiceCommandsTest, PlaysOnTheMainThread) {
  fs::path sound = dir_ / "message.m4a";
  ASSERT_TRUE(make_m4a("audiotestsrc samplesperbuffer=4410 num-buffers=15", sound));
  // The closing brace is left off so that the calls below can add their own fields.
  std::string path = "{\"path\":" + quoted(sound);
  auto played = harness_.invoke("desktop_voice_play", path + "}");
  ASSERT_TRUE(played.ok) << played.body;
  EXPECT_EQ(played.body.rfind("{\"currentMs\":", 0), 0u);
  EXPECT_NE(played.body.find("\"playing\":true}"), std::string::npos);
  // 90 seconds is far beyond the end of the sound, so the position becomes the duration. A
  // negative position is refused instead.
  auto sought = harness_.invoke("desktop_voice_seek", path + ",\"positionMs\":90000}");
  auto duration = nlohmann::json::parse(sought.body)["durationMs"];
  EXPECT_EQ(nlohmann::json::parse(sought.body)["currentMs"], duration);
  EXPECT_FALSE(harness_.invoke("desktop_voice_seek", path + ",\"positionMs\":-1}").ok);
  EXPECT_EQ(harness_.invoke("desktop_voice_pause", "{\"path\":\"/nonexistent\"}"),
            err("Voice message audio is unavailable."));
  EXPECT_EQ(harness_.invoke("desktop_voice_stop", path + "}"), ok("null"));
  // A stopped message gives a sample of zeros, not an error.
  EXPECT_EQ(harness_.invoke("desktop_voice_playback_sample", path + "}"),
            ok("{\"currentMs\":0,\"durationMs\":0,\"playing\":false}"));

  // The main loop ended before it ran the step.
  harness_.app.main.drop_next = 1;
  // The same request succeeded just before, so the dropped step alone causes the error. The caller
  // still has to get an answer.
  EXPECT_EQ(harness_.invoke("desktop_voice_playback_sample", path + "}"), err("Voice playback stopped unexpectedly."));
}

TEST_F(VoiceCommandsTest, TrimsAndTranscribesOnTheBlockingPool) {
  fs::path sound = dir_ / "message.m4a";
  ASSERT_TRUE(make_m4a("audiotestsrc samplesperbuffer=4410 num-buffers=15", sound));
  auto trimmed = harness_.invoke("desktop_voice_trim", "{\"path\":" + quoted(sound) + ",\"startMs\":0,\"endMs\":800}");
  ASSERT_TRUE(trimmed.ok) << trimmed.body;
  EXPECT_TRUE(fs::is_regular_file(nlohmann::json::parse(trimmed.body).get<std::string>()));
  // 100 ms is less than the required 250 ms, whereas the 800 ms above are enough.
  EXPECT_EQ(harness_.invoke("desktop_voice_trim", "{\"path\":" + quoted(sound) + ",\"startMs\":0,\"endMs\":100}"),
            err("Choose at least 0.25 seconds within the voice message."));
  EXPECT_EQ(harness_.invoke("desktop_voice_transcribe", "{\"path\":" + quoted(sound) + ",\"locale\":\"\"}"),
            err("Speech Recognition does not support this language."));
  EXPECT_FALSE(harness_.invoke("desktop_voice_transcribe", "{\"path\":" + quoted(sound) + "}").ok);
}

}  // namespace
}  // namespace tamsu::desktop::voice_message
