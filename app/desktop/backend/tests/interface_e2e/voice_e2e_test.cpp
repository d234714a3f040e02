// A voice message in the real window: spoken by espeak-ng into a WAV file that
// the program's microphone records from, sent to the local agent (which reads
// its transcript), then played and its transcript shown.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

namespace fs = std::filesystem;

// espeak-ng speaking `words` into `wav`; false when it could not.
bool speak(const std::string& words, const fs::path& wav) {
  core::process::Command espeak;
  espeak.program = "espeak-ng";
  espeak.args = {"-w", wav.string(), words};
  espeak.stdout_mode = core::process::Stdio::Null;
  espeak.stderr_mode = core::process::Stdio::Inherit;
  auto child = core::process::Child::spawn(espeak);
  return child.wait().success() && fs::exists(wav) && fs::file_size(wav) > 1024;
}

TEST(VoiceEndToEnd, ASpokenVoiceMessageIsRecordedSentToTheAgentPlayedAndItsTranscriptShown) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/reset")) << "the fake cloud did not start";
  const std::string account = "acct_e2evoice0001";
  ASSERT_TRUE(cloud.get("/__fake/next-account?id=" + account));
  testing::TempDir app_data("desktop-app-data");
  core::env::ScopedOverride app_data_dir("APP_DATA_DIR", app_data.path().string());
  ASSERT_TRUE(write_fake_model_settings(account));
  testing::TempDir sound("desktop-voice");
  const fs::path wav = sound.path() / "spoken.wav";
  // About eight seconds of speech: the microphone plays the file once, at its own pace, as a speaker into it
  // would, from the moment the capture starts; on a loaded machine the page's level meter may join a second or
  // more after that, and a single second of speech could be over before it listens.
  std::string words = "hello world.";
  for (int i = 0; i < 11; ++i) words += " hello world.";
  ASSERT_TRUE(speak(words, wav)) << "espeak-ng made no sound file";
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN,
                         {{"TAMSU_CLOUD_API_BASE", kCloud},
                          {"TAMSU_EDITION", "cloud"},
                          {"TAMSU_E2E_MICROPHONE_SOURCE",
                           "filesrc location=" + json(wav.string()).dump() + " ! wavparse ! identity sync=true"}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);
  ASSERT_TRUE(sign_up(flow, "voice@example.test"));

  // Recording: the panel shows the time running and the sound's levels.
  ASSERT_TRUE(flow.click("button[aria-label='Record voice message']")) << flow.shown();
  const std::string panel = "q('[role=group][aria-label=\"Voice recording\"]')";
  const json recording = flow.when(
      panel + " && " + panel + ".querySelector('[role=status]').textContent === 'Recording' && " + panel +
          ".querySelector('.tamsu-voice-time').textContent >= '0:02' && "
          "[...q('.tamsu-recording-panel .tamsu-waveform').children].some((bar) => parseFloat(bar.style.height) > 20)",
      "done(true);");
  ASSERT_EQ(recording, json(true)) << recording.dump();

  // Stop and send: the recording panel closes and the row holds the voice message.
  ASSERT_TRUE(flow.click("button[aria-label='Stop and send voice message']")) << flow.shown();
  EXPECT_EQ(flow.when("!" + panel + " && q('.tamsu-voice')"), json(true)) << flow.shown();

  // The row plays the recording on this device and shows what was heard.
  ASSERT_TRUE(flow.click(".tamsu-voice button[aria-label='Play voice message']")) << flow.shown();
  EXPECT_EQ(flow.when("q('.tamsu-voice button[aria-label=\"Pause voice message\"]')"), json(true)) << flow.shown();
  ASSERT_TRUE(flow.click(".tamsu-voice button[aria-label='Show transcript']")) << flow.shown();
  const json heard =
      flow.when("q('.tamsu-voice-transcript p')?.textContent", "done(q('.tamsu-voice-transcript p').textContent);");
  ASSERT_TRUE(heard.is_string() && !heard.get<std::string>().empty()) << heard.dump();

  // The local agent was given that transcript: its answer repeats it.
  EXPECT_EQ(flow.when("transcript().includes('Echo: [Voice transcript') && transcript().includes(" + heard.dump() +
                      ", transcript().indexOf('Echo: '))"),
            json(true))
      << flow.shown();
  // Once the turn's stored transcript is read in place of the live one, the message is still the recording.
  const std::string stored = "q('.tamsu-own[data-row-id^=\"desktop-entry:\"]')";
  EXPECT_EQ(flow.when(stored, "done(!!" + stored + ".querySelector('.tamsu-voice'));"), json(true)) << flow.shown();
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e
