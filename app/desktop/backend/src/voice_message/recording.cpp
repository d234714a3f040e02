/*
 * Runs one microphone recording at a time: starts it into a new file, samples its length and
 * level, and ends it by keeping or deleting the file. The active recording sits in one slot under
 * a mutex and is moved out before it is finished, so two calls cannot finish it twice. Starting
 * again discards a recording still in progress.
 */
#include "tamsu/desktop/voice_message/recording.hpp"

#include <algorithm>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/session/store.hpp"
#include "voice_message/answer_slot.hpp"

namespace tamsu::desktop::voice_message::recording {

namespace {

constexpr const char* kNotActive = "Voice recording is not active.";
constexpr const char* kRefused = "Allow Tamsu to use the microphone in System Settings and try again.";
constexpr std::chrono::milliseconds kShortest{1000};
constexpr std::uintmax_t kSmallestFile = 1024;

std::optional<std::string> ask_permission(Microphone& microphone, std::chrono::milliseconds limit) {
  switch (microphone.permission()) {
    case MicrophonePermission::Authorized: return std::nullopt;
    case MicrophonePermission::Restricted:
    case MicrophonePermission::Denied: return kRefused;
    case MicrophonePermission::NotDetermined: break;
  }
  auto slot = AnswerSlot<bool>::make();
  // The callback holds its own copy of the slot handle, not a reference to this frame, which may
  // be gone when a late answer comes.
  microphone.request_permission([slot](bool granted) { slot->store(granted); });
  std::optional<bool> granted = slot->take(limit);
  if (!granted) return "Microphone permission request timed out.";
  if (!*granted) return kRefused;
  return std::nullopt;
}

std::uint64_t elapsed_ms(const core::Clock& clock, core::Clock::Instant since) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.instant() - since).count();
  // A negative difference would wrap to a huge unsigned number, so it counts as 0.
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

void remove_quietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

Recorder::Recorder(Microphone& microphone, const core::Clock& clock, Options options)
    : microphone_(microphone), clock_(clock), options_(std::move(options)) {}

// A recording still active when the slot goes away is neither finished nor
// deleted, as at the process's end; its capture is only released.
Recorder::~Recorder() = default;

std::int64_t Recorder::stop_recording(Active active, bool discard) {
  // The capture is finished and released before the file is deleted, so nothing is still writing
  // to it. The frame count is read here because the capture is gone afterwards.
  std::int64_t frames = active.capture->finish();
  active.capture.reset();
  if (discard) remove_quietly(active.path);
  return frames;
}

Checked<std::string> Recorder::record_start() {
  std::lock_guard lock(mutex_);
  // This comes before the permission check and the new capture, so the earlier recording is lost
  // even if the new one cannot start.
  if (active_) {
    Active previous = std::move(*active_);
    active_.reset();
    stop_recording(std::move(previous), true);
  }
  std::filesystem::path path = options_.folder / ("tamsu-voice-" + session::generate_uuid() + ".m4a");
  // The lock stays held while the user answers, so other calls on this recorder wait up to the
  // permission limit.
  if (auto refused = ask_permission(microphone_, options_.permission_limit)) return Sentence{*refused};
  auto started = microphone_.start(path);
  if (auto* failure = failure_of(started)) return Sentence{*failure};
  Active active{core::json::sanitize_utf8(path.string()), clock_.instant(),
                std::move(std::get<std::unique_ptr<Capture>>(started))};
  // Copied before the move below empties `active`.
  std::string text = active.path;
  active_ = std::move(active);
  return text;
}

Checked<NativeVoiceRecordingSample> Recorder::record_sample() {
  std::lock_guard lock(mutex_);
  if (!active_) return Sentence{kNotActive};
  // The level stays between 0.08 and 1: silence at 0.01 reads as 0.08, and a peak of 1.7 as 1.
  float level = std::clamp(active_->capture->level(), 0.08f, 1.0f);
  return NativeVoiceRecordingSample{elapsed_ms(clock_, active_->started_at), static_cast<double>(level)};
}

Checked<NativeVoiceRecording> Recorder::record_stop() {
  std::optional<Active> active;
  {
    std::lock_guard lock(mutex_);
    if (!active_) return Sentence{kNotActive};
    // The swap empties the slot, so the slower finishing below runs without the lock and a new
    // recording can start meanwhile.
    active.swap(active_);
  }
  // Taken before the capture is finished, so the time that takes does not count as recorded. The
  // write flag, too, must be read before stop_recording destroys the capture.
  std::uint64_t duration = elapsed_ms(clock_, active->started_at);
  bool write_failed = active->capture->write_failed();
  std::string path = active->path;
  std::int64_t frames = stop_recording(std::move(*active), false);
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) size = 0;
  // Tested first, so 800 ms of good audio is reported as too short and not as a microphone fault.
  // Exactly 1000 ms passes.
  if (duration < static_cast<std::uint64_t>(kShortest.count())) {
    remove_quietly(path);
    return Sentence{"Voice recording must be at least one second."};
  }
  // All three must hold: no frames, or a file of 1023 bytes, fails. A file whose size could not be
  // read counts as 0 bytes and fails too. A rejected file is deleted.
  if (!write_failed && frames >= 1 && size >= kSmallestFile) return NativeVoiceRecording{path, duration, size};
  remove_quietly(path);
  return Sentence{"The microphone stopped before audio could be saved."};
}

// With nothing active this does nothing and still succeeds.
std::optional<std::string> Recorder::record_cancel() {
  std::lock_guard lock(mutex_);
  if (active_) {
    Active active = std::move(*active_);
    active_.reset();
    stop_recording(std::move(active), true);
  }
  return std::nullopt;
}

}  // namespace tamsu::desktop::voice_message::recording
