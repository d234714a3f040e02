#pragma once
// The voice commands: recording (synchronous, answered from the blocking pool
// so the main thread never waits on the microphone), playback (every player
// call on the main thread), trimming and transcription (on the blocking pool).

#include <functional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "tamsu/desktop/checked.hpp"
#include "tamsu/desktop/shell/app.hpp"
#include "tamsu/desktop/shell/main_thread.hpp"
#include "tamsu/desktop/voice_message/playback.hpp"
#include "tamsu/desktop/voice_message/recording.hpp"
#include "tamsu/desktop/voice_message/speech.hpp"

namespace tamsu::desktop::shell {
class CommandRegistry;
}

namespace tamsu::desktop::voice_message {

struct VoiceServices {
  recording::Recorder& recorder;
  playback::Playback& playback;
  speech::SpeechEngine& speech;
  speech::TranscribeOptions transcribe_options{};
};

// The process's own, made on first use: the GStreamer microphone and audio
// output and PocketSphinx.
VoiceServices& process_voice_services();

// The GStreamer source description the process's microphone captures from
// ("autoaudiosrc" unless set); it counts only before the services are made.
// The end-to-end program names a generated sound here.
void set_process_microphone_source(std::string description);

void register_commands(shell::CommandRegistry& registry, VoiceServices& services);
// With the process's services.
void register_commands(shell::CommandRegistry& registry);

// Runs `work` on the application's main thread and answers its result.
template <class T>
asio::awaitable<Checked<T>> on_main_thread(shell::App& app, std::function<Checked<T>()> work) {
  std::optional<Checked<T>> result;
  try {
    result = co_await shell::run_on_main(app.main_thread(), std::move(work));
  } catch (const std::exception& e) {
    co_return Sentence{std::string("Voice playback could not reach the main thread: ") + e.what()};
  }
  if (!result) co_return Sentence{"Voice playback stopped unexpectedly."};
  co_return std::move(*result);
}

}  // namespace tamsu::desktop::voice_message
