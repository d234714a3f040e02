// The microphone through GStreamer: the source as raw 32-bit float at its own
// rate and channels, a pad probe for the level, AAC in MPEG-4 into the file.

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "tamsu/desktop/voice_message/recording.hpp"
#include "voice_message/gstreamer.hpp"

namespace tamsu::desktop::voice_message::recording {

namespace {

constexpr const char* kCouldNotStart = "The microphone could not start.";

// Written by the streaming thread, read by the commands.
struct Meter {
  // Holds the bits of a float from 0 to 1, written in measure() and turned back in level().
  std::atomic<std::uint32_t> level_bits{0};
  std::atomic<std::int64_t> frames{0};
  // Zero means the format is not known yet; measure() then reads it from the pad.
  std::atomic<int> channels{0};
  std::atomic<int> rate{0};
};

// The peak of channel 0 over every 8th frame; no allocation.
GstPadProbeReturn measure(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* meter = static_cast<Meter*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  int channels = meter->channels.load(std::memory_order_relaxed);
  // The caps are looked up only until the channel count is known, which spares later buffers the
  // query.
  if (channels == 0) {
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      GstStructure* s = gst_caps_get_structure(caps, 0);
      int value = 0;
      if (gst_structure_get_int(s, "channels", &value)) meter->channels = channels = value;
      if (gst_structure_get_int(s, "rate", &value)) meter->rate = value;
      gst_caps_unref(caps);
    }
  }
  GstMapInfo map;
  // Still returns OK, so a buffer that cannot be measured is passed on to the encoder; it is just
  // not counted.
  if (channels <= 0 || !buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  const auto* samples = reinterpret_cast<const float*>(map.data);
  // For 3840 bytes of stereo this is 3840 / 4 / 2 = 480 frames, of which the loop looks at 60.
  std::size_t frames = map.size / sizeof(float) / static_cast<std::size_t>(channels);
  float peak = 0;
  for (std::size_t k = 0; k < frames; k += 8) {
    float v = std::fabs(samples[k * channels]);
    // NaN is skipped, so it cannot become the peak.
    if (!std::isnan(v) && v > peak) peak = v;
  }
  gst_buffer_unmap(buffer, &map);
  // Float samples may go beyond 1, so the peak is held to the range 0 to 1.
  peak = std::min(std::max(peak, 0.0f), 1.0f);
  std::uint32_t bits;
  std::memcpy(&bits, &peak, sizeof bits);
  meter->level_bits.store(bits, std::memory_order_relaxed);
  // Counts the whole buffer, not just the sampled frames, because finish() returns this as the
  // recording's length in frames.
  meter->frames.fetch_add(static_cast<std::int64_t>(frames), std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

class GstCapture final : public Capture {
 public:
  GstCapture(gst::Pipeline pipeline, std::unique_ptr<Meter> meter, std::chrono::milliseconds stop_limit)
      : pipeline_(std::move(pipeline)), meter_(std::move(meter)), stop_limit_(stop_limit) {}
  // The pipeline must go before the meter, as the probe writes to it from the streaming thread.
  // Members are destroyed in reverse order, which would free meter_ first.
  ~GstCapture() override { pipeline_.reset(); }

  float level() const override {
    std::uint32_t bits = meter_->level_bits.load(std::memory_order_relaxed);
    float level;
    std::memcpy(&level, &bits, sizeof level);
    return level;
  }
  bool write_failed() const override { return write_failed_; }

  std::int64_t finish() override {
    // A second call sends nothing and returns the same count.
    if (!pipeline_) return meter_->frames;
    // The muxer writes the file's index only at the end of the stream.
    gst_element_send_event(pipeline_.get(), gst_event_new_eos());
    auto ended = gst::wait_for_eos(pipeline_, stop_limit_);
    // An error and a wait that ran past stop_limit_ both count as a failed write, since the index
    // may be missing.
    if (ended.outcome != gst::BusOutcome::Reached) write_failed_ = true;
    pipeline_.reset();
    return meter_->frames;
  }

 private:
  gst::Pipeline pipeline_;
  // On the heap, so the address given to the probe stays the same when ownership moves from
  // start() to here.
  std::unique_ptr<Meter> meter_;
  std::chrono::milliseconds stop_limit_;
  bool write_failed_ = false;
};

class GstMicrophone final : public Microphone {
 public:
  explicit GstMicrophone(GstreamerMicrophoneOptions options) : options_(std::move(options)) {}

  MicrophonePermission permission() override { return MicrophonePermission::Authorized; }
  // There is nothing to ask here, so the answer comes before this call returns.
  void request_permission(std::function<void(bool)> answer) override { answer(true); }

  // Returns a Capture once the pipeline is playing. Otherwise it removes the file and returns a
  // sentence.
  Checked<std::unique_ptr<Capture>> start(const std::filesystem::path& path) override {
    auto pipeline = gst::Pipeline::parse(options_.source +
                                         " ! audioconvert ! audio/x-raw,format=F32LE,layout=interleaved ! "
                                         "identity name=meter ! audioconvert ! voaacenc ! mp4mux ! filesink name=file");
    if (!pipeline) return Sentence{"This computer has no available microphone input."};
    auto file = pipeline.element("file");
    // Set as a property and not written into the pipeline text, so spaces or quotes in the path
    // need no escaping.
    g_object_set(file.get(), "location", path.c_str(), nullptr);
    auto meter = std::make_unique<Meter>();
    auto probe_at = pipeline.element("meter");
    GstPad* pad = gst_element_get_static_pad(probe_at.get(), "src");
    // Added before the pipeline plays, so the first buffer is counted too. The probe gets a bare
    // pointer and no destroy function; `meter` keeps ownership.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, measure, meter.get(), nullptr);
    gst_object_unref(pad);

    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    auto playing = gst::wait_for_state(pipeline, GST_STATE_PLAYING, options_.start_limit);
    if (playing.outcome == gst::BusOutcome::Reached) {
      return std::unique_ptr<Capture>(
          std::make_unique<GstCapture>(std::move(pipeline), std::move(meter), options_.stop_limit));
    }
    // Reset before the file is removed and while `meter` still exists, because the probe may be
    // running until then.
    pipeline.reset();
    std::error_code ec;
    // The error code form does not throw, so a file that was never created does not hide the real
    // failure.
    std::filesystem::remove(path, ec);
    // The rate and channels in this message are 0 when no buffer reached the probe before the
    // failure.
    if (playing.error_domain == GST_RESOURCE_ERROR && playing.error_code == GST_RESOURCE_ERROR_OPEN_WRITE) {
      return Sentence{fmt::format(
          "The recorder could not create audio for this microphone ({} Hz, {} channels; audio error {}). Try "
          "another microphone.",
          meter->rate.load(), meter->channels.load(), playing.error_code)};
    }
    return Sentence{kCouldNotStart};
  }

 private:
  GstreamerMicrophoneOptions options_;
};

}  // namespace

std::unique_ptr<Microphone> gstreamer_microphone(GstreamerMicrophoneOptions options) {
  return std::make_unique<GstMicrophone>(std::move(options));
}

}  // namespace tamsu::desktop::voice_message::recording
