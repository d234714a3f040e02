/*
 * Registers the voice-message commands and connects them to the recorder, the player and the
 * speech engine. Recording, trimming and transcription run on the blocking pool, while playback
 * steps run on the main thread. Services report failures as a sentence inside Checked,
 * value_or_throw turns that into an exception, and results go out as JSON text. The handlers keep
 * a pointer to the VoiceServices they were registered with, so it must outlive the registry.
 */
#include "tamsu/desktop/voice_message/commands.hpp"

#include <stdexcept>

#include "shell/pool_reply.hpp"
#include "tamsu/core/clock.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::voice_message {

namespace {

using shell::CommandCall;
using shell::CommandOwner;
using shell::CommandReply;
namespace json = core::json;

// Returns a reference into `checked`, so the result must be used while that object lives. A
// temporary passed in the same expression lasts long enough.
template <class T>
const T& value_or_throw(const Checked<T>& checked) {
  if (const std::string* failure = failure_of(checked)) throw std::runtime_error(*failure);
  return std::get<T>(checked);
}

// Gives a quoted and escaped JSON string, so a path or transcript with quotes or line breaks stays
// valid JSON.
std::string string_text(const std::string& s) {
  std::string out;
  json::Writer(out).string(s);
  return out;
}

// For a recording of one and a half seconds durationMs is 1500; the keys are what the receiver of
// the command reads.
std::string recording_text(const recording::NativeVoiceRecording& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("path").string(r.path).key("durationMs").u64(r.duration_ms);
  w.key("sizeBytes").u64(r.size_bytes).end_object();
  return out;
}

std::string recording_sample_text(const recording::NativeVoiceRecordingSample& s) {
  std::string out;
  json::Writer(out).begin_object().key("durationMs").u64(s.duration_ms).key("level").f64(s.level).end_object();
  return out;
}

std::string playback_sample_text(const playback::NativeVoicePlaybackSample& s) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("currentMs").u64(s.current_ms).key("durationMs").u64(s.duration_ms);
  w.key("playing").boolean(s.playing).end_object();
  return out;
}

// A recording command: its work on the blocking pool, its value as JSON text.
template <class F>
void add_recording(shell::CommandRegistry& registry, std::string_view name, F work) {
  // `work` is copied into the handler and again for the pool on each call, so it should hold
  // pointers and small values, not state.
  registry.add_sync(CommandOwner::Media, name, [work](const CommandCall&, CommandReply reply) {
    shell::answer_json_from_pool(std::move(reply), work);
  });
}

// A playback command: `work` (a path and the call's arguments in, a sample
// out) on the main thread.
using PlayerStep = std::function<Checked<playback::NativeVoicePlaybackSample>(playback::Playback&)>;

// `step` is taken by value so that it lives in the coroutine's frame. `app` and `player` are
// references and must outlive the wait for the main thread.
asio::awaitable<std::string> run_player_step(shell::App& app, playback::Playback& player, PlayerStep step) {
  std::function<Checked<playback::NativeVoicePlaybackSample>()> work = [&player, step = std::move(step)] {
    return step(player);
  };
  auto sample = co_await on_main_thread(app, std::move(work));
  co_return playback_sample_text(value_or_throw(sample));
}

// A trim or transcription: `job` on the blocking pool, its text as a JSON
// string; a job that fails is reported after `failed_prefix`.
asio::awaitable<std::string> run_path_job(std::function<Checked<std::string>()> job, std::string failed_prefix) {
  // Declared outside the try, so a failure carried in the Checked value is thrown below without
  // the prefix. Only an exception from the job itself gets the prefix.
  std::optional<Checked<std::string>> result;
  try {
    result = co_await tools::run_blocking_as_thrown(std::move(job));
  } catch (const std::exception& e) {
    throw std::runtime_error(failed_prefix + e.what());
  }
  co_return string_text(value_or_throw(*result));
}

// A static inside the function, set to the default source on first use, so it is ready whenever
// the setter or the services ask for it.
std::string& microphone_source() {
  static std::string source = recording::GstreamerMicrophoneOptions{}.source;
  return source;
}

}  // namespace

// Has an effect only before the first process_voice_services() call, which reads the source once
// to build the microphone.
void set_process_microphone_source(std::string description) { microphone_source() = std::move(description); }

// Built once, on the first call, in order of need: the recorder refers to the microphone and the
// player to the output. The objects are never deleted, so references held by handlers stay valid
// while the process shuts down.
VoiceServices& process_voice_services() {
  static auto* microphone = recording::gstreamer_microphone({.source = microphone_source()}).release();
  static auto* recorder = new recording::Recorder(*microphone, core::system_clock());
  static auto* output = playback::gstreamer_audio_output().release();
  static auto* player = new playback::Playback(*output);
  static auto* engine = speech::pocketsphinx_engine().release();
  static VoiceServices services{*recorder, *player, *engine};
  return services;
}

void register_commands(shell::CommandRegistry& registry) { register_commands(registry, process_voice_services()); }

void register_commands(shell::CommandRegistry& registry, VoiceServices& services) {
  VoiceServices* s = &services;
  add_recording(registry, "desktop_voice_record_start",
                [s] { return string_text(value_or_throw(s->recorder.record_start())); });
  add_recording(registry, "desktop_voice_record_sample",
                [s] { return recording_sample_text(value_or_throw(s->recorder.record_sample())); });
  add_recording(registry, "desktop_voice_record_stop",
                [s] { return recording_text(value_or_throw(s->recorder.record_stop())); });
  add_recording(registry, "desktop_voice_record_cancel", [s] {
    // record_cancel returns an optional failure and not a Checked, so it is thrown by hand;
    // success answers with JSON null.
    if (auto failure = s->recorder.record_cancel()) throw std::runtime_error(*failure);
    return std::string("null");
  });

  auto add_player = [&registry, s](std::string_view name, auto make_step) {
    // make_step reads the arguments while `call` is at hand and returns a step that owns its
    // copies, because the step runs later on the main thread.
    registry.add_async_text(CommandOwner::Media, name, [s, make_step](const CommandCall& call) {
      PlayerStep step = make_step(call);
      return run_player_step(call.app(), s->playback, std::move(step));
    });
  };
  add_player("desktop_voice_play", [](const CommandCall& call) -> PlayerStep {
    return [path = call.args().string("path")](playback::Playback& p) { return p.play(path); };
  });
  add_player("desktop_voice_pause", [](const CommandCall& call) -> PlayerStep {
    return [path = call.args().string("path")](playback::Playback& p) { return p.pause(path); };
  });
  add_player("desktop_voice_playback_sample", [](const CommandCall& call) -> PlayerStep {
    return [path = call.args().string("path")](playback::Playback& p) { return p.sample(path); };
  });
  add_player("desktop_voice_seek", [](const CommandCall& call) -> PlayerStep {
    auto args = call.args();
    std::string path = args.string("path");
    // Read as an unsigned 64-bit number of milliseconds, and captured by value along with the
    // path.
    std::uint64_t position = args.get("positionMs", json::read_u64);
    return [path, position](playback::Playback& p) { return p.seek(path, position); };
  });
  registry.add_async_text(CommandOwner::Media, "desktop_voice_stop", [s](const CommandCall& call) {
    // The lambda captures nothing and takes its values as parameters, because those are kept in
    // the coroutine's frame. Captures would be gone with the temporary lambda at the first
    // suspension.
    return [](shell::App& app, playback::Playback& player, std::string path) -> asio::awaitable<std::string> {
      std::function<Checked<bool>()> work = [&player, path]() -> Checked<bool> {
        // stop returns an optional failure, so it is wrapped as a Sentence to pass through
        // on_main_thread; `true` only marks success.
        if (auto failure = player.stop(path)) return Sentence{*failure};
        return true;
      };
      auto stopped = co_await on_main_thread(app, std::move(work));
      // Called only for its throw; the value is not used.
      value_or_throw(stopped);
      co_return "null";
    }(call.app(), s->playback, call.args().string("path"));
  });

  registry.add_async_text(CommandOwner::Media, "desktop_voice_trim", [](const CommandCall& call) {
    auto args = call.args();
    // The job owns its path and both bounds, so it does not depend on `call` once it is on the
    // pool.
    std::function<Checked<std::string>()> job =
        [path = args.string("path"), start = args.get("startMs", json::read_u64),
         end = args.get("endMs", json::read_u64)] { return speech::trim(path, start, end); };
    return run_path_job(std::move(job), "Voice-message trimming stopped unexpectedly: ");
  });
  registry.add_async_text(CommandOwner::Media, "desktop_voice_transcribe", [s](const CommandCall& call) {
    auto args = call.args();
    // The path and locale are copied, but the engine and transcribe_options are read through `s`
    // when the job runs.
    std::function<Checked<std::string>()> job = [s, path = args.string("path"), locale = args.string("locale")] {
      return speech::transcribe(s->speech, path, locale, s->transcribe_options);
    };
    return run_path_job(std::move(job), "On-device transcription stopped unexpectedly: ");
  });
}

}  // namespace tamsu::desktop::voice_message
