// Voice playback through GStreamer's playbin. The bus is read by the player
// itself on each call (the end of the stream, errors), so it needs no watch
// on a main loop.

#include <gst/gst.h>

#include "tamsu/desktop/voice_message/playback.hpp"
#include "voice_message/gstreamer.hpp"

namespace tamsu::desktop::voice_message::playback {

namespace {

// A file is opened when it prerolls within this; sounds of a minute do far sooner.
constexpr std::chrono::seconds kOpenLimit{5};
// A seek of a paused file settles within this.
constexpr GstClockTime kSettleLimit = 2 * GST_SECOND;

class GstPlayer final : public Player {
 public:
  explicit GstPlayer(gst::Pipeline pipeline) : pipeline_(std::move(pipeline)) {}
  ~GstPlayer() override { pipeline_.reset(); }

  bool prepare() override { return !failed_; }

  bool play() override {
    drain_bus();
    if (failed_) return false;
    if (ended_) {
      seek_to(0);
      known_ = 0;
      ended_ = false;
    }
    return gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }

  void pause() override {
    gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED);
    gst_element_get_state(pipeline_.get(), nullptr, nullptr, kSettleLimit);
  }

  void stop() override { pipeline_.reset(); }

  bool is_playing() override {
    drain_bus();
    if (!pipeline_ || failed_ || ended_) return false;
    GstState state = GST_STATE_NULL, pending = GST_STATE_VOID_PENDING;
    gst_element_get_state(pipeline_.get(), &state, &pending, 0);
    return state == GST_STATE_PLAYING || pending == GST_STATE_PLAYING;
  }

  double current_time() override {
    drain_bus();
    if (ended_) return duration();
    gint64 position = 0;
    // Right after a seek the position may not be known yet.
    if (pipeline_ && gst_element_query_position(pipeline_.get(), GST_FORMAT_TIME, &position)) {
      known_ = static_cast<double>(position) / GST_SECOND;
    }
    return known_;
  }

  double duration() override {
    gint64 length = 0;
    if (!pipeline_ || !gst_element_query_duration(pipeline_.get(), GST_FORMAT_TIME, &length)) return 0;
    return static_cast<double>(length) / GST_SECOND;
  }

  void set_current_time(double seconds) override {
    drain_bus();
    const double end = duration();
    ended_ = false;
    seek_to(seconds);
    known_ = seconds;
    // A seek to the end ends the stream at once.
    if (end > 0 && seconds >= end) ended_ = true;
  }

 private:
  void seek_to(double seconds) {
    if (!pipeline_) return;
    gst_element_seek_simple(pipeline_.get(), GST_FORMAT_TIME,
                            static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                            static_cast<gint64>(seconds * GST_SECOND));
    gst_element_get_state(pipeline_.get(), nullptr, nullptr, kSettleLimit);
  }

  void drain_bus() {
    if (!pipeline_) return;
    GstBus* bus = gst_element_get_bus(pipeline_.get());
    while (GstMessage* message =
               gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR))) {
      if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) ended_ = true;
      if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) failed_ = true;
      gst_message_unref(message);
    }
    gst_object_unref(bus);
  }

  gst::Pipeline pipeline_;
  bool ended_ = false;
  bool failed_ = false;
  double known_ = 0;  // the last position read or sought
};

class GstAudioOutput final : public AudioOutput {
 public:
  explicit GstAudioOutput(GstreamerAudioOptions options) : options_(std::move(options)) {}

  std::unique_ptr<Player> open(const std::string& path) override {
    gst::ensure_initialized();
    gst::Pipeline pipeline(gst_element_factory_make("playbin", nullptr));
    if (!pipeline) return nullptr;
    GError* error = nullptr;
    GstElement* sink = gst_parse_bin_from_description(options_.sink.c_str(), TRUE, &error);
    if (error) {
      g_error_free(error);
      if (sink) gst_object_unref(sink);
      return nullptr;
    }
    gchar* uri = gst_filename_to_uri(path.c_str(), nullptr);
    if (!uri) {
      gst_object_unref(sink);
      return nullptr;
    }
    // Only the sound is wanted: a file with pictures shows none.
    GstElement* no_video = gst_element_factory_make("fakesink", nullptr);
    g_object_set(pipeline.get(), "uri", uri, "audio-sink", sink, "video-sink", no_video, nullptr);
    g_free(uri);
    gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
    if (gst::wait_for_state(pipeline, GST_STATE_PAUSED, kOpenLimit).outcome != gst::BusOutcome::Reached) {
      return nullptr;
    }
    gint64 length = 0;
    if (!gst_element_query_duration(pipeline.get(), GST_FORMAT_TIME, &length) || length <= 0) return nullptr;
    return std::make_unique<GstPlayer>(std::move(pipeline));
  }

 private:
  GstreamerAudioOptions options_;
};

}  // namespace

std::unique_ptr<AudioOutput> gstreamer_audio_output(GstreamerAudioOptions options) {
  return std::make_unique<GstAudioOutput>(std::move(options));
}

}  // namespace tamsu::desktop::voice_message::playback
