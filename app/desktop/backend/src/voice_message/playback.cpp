/*
 * Keeps at most one voice message loaded and plays, pauses, seeks and samples it by its path. Each
 * request first resolves the path, then takes the mutex and compares the result with the loaded
 * one. Only a play request loads a file, replacing the one before; the others act on a match
 * alone. Answers are samples read from the player, with the playing flag adjusted to the kind of
 * request.
 */
#include "tamsu/desktop/voice_message/playback.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "tamsu/core/json/writer.hpp"

namespace tamsu::desktop::voice_message::playback {

std::uint64_t milliseconds_of(double seconds) {
  // NaN is caught first because std::max would pass it through, and converting it to an integer is
  // undefined. Otherwise -0.2 gives 0 and 1.2346 gives 1235.
  if (std::isnan(seconds)) return 0;
  return static_cast<std::uint64_t>(std::round(std::max(seconds, 0.0) * 1000));
}

Checked<std::string> playback_path(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Links and dots are resolved, so two spellings of one file match the same loaded message. A
  // missing file or a folder fails.
  fs::path canonical = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(canonical, ec)) return Sentence{"Voice message audio is unavailable."};
  return core::json::sanitize_utf8(canonical.string());
}

Playback::~Playback() {
  if (loaded_) loaded_->player->stop();
}

NativeVoicePlaybackSample Playback::sample_of(const Loaded& loaded, Rule rule) const {
  Player& player = *loaded.player;
  const bool playing = player.is_playing();
  const double t = player.current_time();
  const double d = player.duration();
  // A player may not report playing right after its start. At 0 of 5 s with the player silent,
  // Play still answers playing, Poll does so unless paused, and Pause takes the player's word. At
  // 5 of 5 s all three rest on the player.
  const bool before_end = d > 0 && t < d;
  NativeVoicePlaybackSample sample{milliseconds_of(t), milliseconds_of(d), playing};
  if (rule == Rule::Play) sample.playing = playing || before_end;
  if (rule == Rule::Poll) sample.playing = playing || (before_end && !loaded.paused);
  return sample;
}

Playback::Loaded* Playback::loaded(const std::string& canonical) {
  return loaded_ && loaded_->path == canonical ? &*loaded_ : nullptr;
}

Checked<NativeVoicePlaybackSample> Playback::play(const std::string& path) {
  auto canonical = playback_path(path);
  if (auto* failure = failure_of(canonical)) return Sentence{*failure};
  const std::string& text = std::get<std::string>(canonical);
  std::lock_guard lock(mutex_);
  if (Loaded* same = loaded(text)) {
    if (!same->player->play()) return Sentence{"Voice message could not start playing."};
    same->paused = false;
    return sample_of(*same, Rule::Play);
  }
  // The old message goes before the new file is opened, so when opening fails nothing stays
  // loaded.
  if (loaded_) {
    loaded_->player->stop();
    loaded_.reset();
  }
  std::unique_ptr<Player> player = output_.open(text);
  if (!player) return Sentence{"Voice message audio format is unavailable."};
  const bool prepared = player->prepare();
  const bool started = player->play();
  if (!prepared || !started) return Sentence{"Voice message could not start playing."};
  // Stored only once it has started; after a failed start the slot stays empty and the player is
  // destroyed on return.
  loaded_ = Loaded{text, std::move(player), false};
  return sample_of(*loaded_, Rule::Play);
}

Checked<NativeVoicePlaybackSample> Playback::pause(const std::string& path) {
  auto canonical = playback_path(path);
  if (auto* failure = failure_of(canonical)) return Sentence{*failure};
  std::lock_guard lock(mutex_);
  Loaded* same = loaded(std::get<std::string>(canonical));
  if (!same) return Sentence{"Voice message is not playing."};
  same->player->pause();
  // Without this flag the next poll would call a message paused halfway playing, since its
  // position is before the end.
  same->paused = true;
  return sample_of(*same, Rule::Pause);
}

std::optional<std::string> Playback::stop(const std::string& path) {
  auto canonical = playback_path(path);
  if (failure_of(canonical)) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (Loaded* same = loaded(std::get<std::string>(canonical))) {
    same->player->stop();
    loaded_.reset();
  }
  return std::nullopt;
}

Checked<NativeVoicePlaybackSample> Playback::seek(const std::string& path, std::uint64_t position_ms) {
  auto canonical = playback_path(path);
  if (auto* failure = failure_of(canonical)) return Sentence{*failure};
  std::lock_guard lock(mutex_);
  Loaded* same = loaded(std::get<std::string>(canonical));
  if (!same) return Sentence{"Voice message is not loaded."};
  const double target = static_cast<double>(position_ms) / 1000;
  // Held within the length: 9000 ms in a message of 5 s seeks to 5 s, and an unknown length of 0
  // seeks to the start.
  same->player->set_current_time(std::min(target, std::max(same->player->duration(), 0.0)));
  return sample_of(*same, Rule::Poll);
}

Checked<NativeVoicePlaybackSample> Playback::sample(const std::string& path) {
  auto canonical = playback_path(path);
  if (auto* failure = failure_of(canonical)) return Sentence{*failure};
  std::lock_guard lock(mutex_);
  Loaded* same = loaded(std::get<std::string>(canonical));
  // Not a failure, unlike in pause and seek: polling a message that another has replaced gets an
  // empty sample.
  if (!same) return NativeVoicePlaybackSample{};
  return sample_of(*same, Rule::Poll);
}

}  // namespace tamsu::desktop::voice_message::playback
