#pragma once
// Voice playback: one loaded message in the whole process, named by its file
// path in every call. Every operation runs on the main thread (the commands
// reach it through voice_message::on_main_thread). The player is a port; its
// real form is GStreamer's playbin.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tamsu/desktop/checked.hpp"

namespace tamsu::desktop::voice_message::playback {

// One opened sound file.
class Player {
 public:
  virtual ~Player() = default;
  // False when the player refuses to start.
  virtual bool prepare() = 0;
  virtual bool play() = 0;
  virtual void pause() = 0;
  virtual void stop() = 0;
  virtual bool is_playing() = 0;
  // Seconds.
  virtual double current_time() = 0;
  virtual double duration() = 0;
  virtual void set_current_time(double seconds) = 0;
};

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // Nothing when the file cannot be opened as audio.
  virtual std::unique_ptr<Player> open(const std::string& path) = 0;
};

struct GstreamerAudioOptions {
  // A gst-launch description of the sink; tests put in "fakesink sync=true".
  std::string sink = "autoaudiosink";
};

std::unique_ptr<AudioOutput> gstreamer_audio_output(GstreamerAudioOptions options = {});

struct NativeVoicePlaybackSample {
  std::uint64_t current_ms = 0;
  std::uint64_t duration_ms = 0;
  bool playing = false;
  bool operator==(const NativeVoicePlaybackSample&) const = default;
};

// max(seconds, 0) in milliseconds, a half away from zero; NaN is 0.
std::uint64_t milliseconds_of(double seconds);

// The canonical path text of a regular file, or "Voice message audio is unavailable.".
Checked<std::string> playback_path(const std::string& path);

// The playback slot. Main thread only.
class Playback {
 public:
  explicit Playback(AudioOutput& output) : output_(output) {}
  ~Playback();

  Checked<NativeVoicePlaybackSample> play(const std::string& path);
  Checked<NativeVoicePlaybackSample> pause(const std::string& path);
  // The sentence when it fails.
  std::optional<std::string> stop(const std::string& path);
  Checked<NativeVoicePlaybackSample> seek(const std::string& path, std::uint64_t position_ms);
  Checked<NativeVoicePlaybackSample> sample(const std::string& path);

 private:
  struct Loaded {
    std::string path;
    std::unique_ptr<Player> player;
    bool paused = false;
  };
  enum class Rule { Play, Pause, Poll };
  NativeVoicePlaybackSample sample_of(const Loaded& loaded, Rule rule) const;
  Loaded* loaded(const std::string& canonical);

  AudioOutput& output_;
  std::mutex mutex_;
  std::optional<Loaded> loaded_;
};

}  // namespace tamsu::desktop::voice_message::playback
