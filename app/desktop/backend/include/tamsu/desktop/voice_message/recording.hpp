#pragma once
// Voice recording: one recording in the whole process, driven by four
// synchronous commands (start, sample, stop, cancel) that never wait on the
// main thread. The microphone is a port; its real form is a GStreamer capture
// into AAC in MPEG-4.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tamsu/core/clock.hpp"
#include "tamsu/desktop/checked.hpp"

namespace tamsu::desktop::voice_message::recording {

enum class MicrophonePermission { NotDetermined, Restricted, Denied, Authorized };

// One capture that is writing its file.
class Capture {
 public:
  virtual ~Capture() = default;
  // The latest peak, 0..1; written by the capture thread.
  virtual float level() const = 0;
  virtual bool write_failed() const = 0;
  // Ends the capture and closes the file; the frames written.
  virtual std::int64_t finish() = 0;
};

class Microphone {
 public:
  virtual ~Microphone() = default;
  virtual MicrophonePermission permission() = 0;
  // Asks the user; `answer` may come on any thread, late or never.
  virtual void request_permission(std::function<void(bool granted)> answer) = 0;
  // Starts capturing into `path`. On failure no file is left.
  virtual Checked<std::unique_ptr<Capture>> start(const std::filesystem::path& path) = 0;
};

struct GstreamerMicrophoneOptions {
  // A gst-launch description of the source; tests put in a generated sound.
  std::string source = "autoaudiosrc";
  // How long the source may take to play, and the end-of-stream at stop to
  // reach the file.
  std::chrono::milliseconds start_limit{5000};
  std::chrono::milliseconds stop_limit{5000};
};

// Linux asks no microphone permission: this answers authorized.
std::unique_ptr<Microphone> gstreamer_microphone(GstreamerMicrophoneOptions options = {});

struct NativeVoiceRecording {
  std::string path;
  std::uint64_t duration_ms = 0;
  std::uint64_t size_bytes = 0;
};

struct NativeVoiceRecordingSample {
  std::uint64_t duration_ms = 0;
  double level = 0;
};

// The recording slot.
class Recorder {
 public:
  struct Options {
    std::chrono::milliseconds permission_limit{30000};
    std::filesystem::path folder = std::filesystem::temp_directory_path();
  };
  Recorder(Microphone& microphone, const core::Clock& clock, Options options);
  Recorder(Microphone& microphone, const core::Clock& clock) : Recorder(microphone, clock, Options{}) {}
  ~Recorder();

  Checked<std::string> record_start();
  Checked<NativeVoiceRecordingSample> record_sample();
  Checked<NativeVoiceRecording> record_stop();
  // The sentence when it fails.
  std::optional<std::string> record_cancel();

 private:
  struct Active {
    std::string path;
    core::Clock::Instant started_at;
    std::unique_ptr<Capture> capture;
  };
  static std::int64_t stop_recording(Active active, bool discard);

  Microphone& microphone_;
  const core::Clock& clock_;
  Options options_;
  std::mutex mutex_;
  std::optional<Active> active_;
};

}  // namespace tamsu::desktop::voice_message::recording
