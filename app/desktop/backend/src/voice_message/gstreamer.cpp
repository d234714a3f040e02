/*
 * Starts GStreamer once for the process, builds pipelines from text, takes them down and waits on
 * their buses. Both public waits share one loop and differ in the message they ask for; an error
 * on the bus ends either of them. The loop takes messages off the bus, so what it has read is not
 * there for a later reader.
 */
#include "voice_message/gstreamer.hpp"

#include <mutex>

namespace tamsu::desktop::voice_message::gst {

void ensure_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

Pipeline Pipeline::parse(const std::string& description, std::string* error) {
  ensure_initialized();
  GError* failure = nullptr;
  // Without the fatal flag GStreamer can return a partly built pipeline along with an error; here
  // an error of either kind gives an empty pipeline.
  GstElement* element = gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &failure);
  if (failure) {
    if (error) *error = failure->message;
    g_error_free(failure);
    if (element) gst_object_unref(element);
    return {};
  }
  return Pipeline(element);
}

ElementPtr Pipeline::element(const char* name) const {
  if (!pipeline_ || !GST_IS_BIN(pipeline_.get())) return nullptr;
  return ElementPtr(gst_bin_get_by_name(GST_BIN(pipeline_.get()), name));
}

void Pipeline::reset() {
  // GStreamer wants an element in NULL before its last reference goes, so this precedes the
  // release. A second call finds nothing and does nothing.
  if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  pipeline_.reset();
}

namespace {

BusResult wait_on_bus(const Pipeline& pipeline, std::chrono::milliseconds limit, GstMessageType wanted,
                      GstState state) {
  BusResult result;
  GstBus* bus = gst_element_get_bus(pipeline.get());
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Worked out anew from one fixed deadline, so messages that do not end the wait cannot
    // lengthen it: with a limit of 5 s and 3 s gone, the next pop waits 2 s at most.
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    GstMessage* message = gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(left.count()),
                                                     static_cast<GstMessageType>(wanted | GST_MESSAGE_ERROR));
    if (!message) break;
    bool done = false;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      result.outcome = BusOutcome::Error;
      if (error) {
        result.error = error->message;
        result.error_domain = error->domain;
        result.error_code = error->code;
        g_error_free(error);
      }
      done = true;
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
      result.outcome = BusOutcome::Reached;
      done = true;
    } else if (GST_MESSAGE_SRC(message) == GST_OBJECT(pipeline.get())) {
      // Child elements post state changes too, and one of them arriving does not mean the whole
      // has. Steps on the way, such as READY before PAUSED, keep the loop going.
      GstState reached;
      gst_message_parse_state_changed(message, nullptr, &reached, nullptr);
      if (reached == state) {
        result.outcome = BusOutcome::Reached;
        done = true;
      }
    }
    gst_message_unref(message);
    if (done) break;
  }
  gst_object_unref(bus);
  return result;
}

}  // namespace

BusResult wait_for_state(const Pipeline& pipeline, GstState state, std::chrono::milliseconds limit) {
  return wait_on_bus(pipeline, limit, GST_MESSAGE_STATE_CHANGED, state);
}

BusResult wait_for_eos(const Pipeline& pipeline, std::chrono::milliseconds limit) {
  return wait_on_bus(pipeline, limit, GST_MESSAGE_EOS, GST_STATE_VOID_PENDING);
}

}  // namespace tamsu::desktop::voice_message::gst
