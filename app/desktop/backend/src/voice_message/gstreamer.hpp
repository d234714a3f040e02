#pragma once
// The GStreamer pieces voice messages share: one initialisation, owning
// handles, and waits on a pipeline's bus that need no main loop.

#include <gst/gst.h>

#include <chrono>
#include <memory>
#include <string>

namespace tamsu::desktop::voice_message::gst {

void ensure_initialized();

struct UnrefObject {
  void operator()(gpointer object) const {
    if (object) gst_object_unref(object);
  }
};
using ElementPtr = std::unique_ptr<GstElement, UnrefObject>;

// A pipeline that is set to NULL before it is released.
class Pipeline {
 public:
  Pipeline() = default;
  explicit Pipeline(GstElement* pipeline) : pipeline_(pipeline) {}
  Pipeline(Pipeline&&) = default;
  Pipeline& operator=(Pipeline&& other) {
    reset();
    pipeline_ = std::move(other.pipeline_);
    return *this;
  }
  ~Pipeline() { reset(); }

  // Parses a gst-launch description; an empty pipeline when it cannot be built.
  static Pipeline parse(const std::string& description, std::string* error = nullptr);

  explicit operator bool() const { return pipeline_ != nullptr; }
  GstElement* get() const { return pipeline_.get(); }
  // The element named `name`, with its own reference.
  ElementPtr element(const char* name) const;
  void reset();

 private:
  ElementPtr pipeline_;
};

enum class BusOutcome { Reached, Error, TimedOut };

struct BusResult {
  BusOutcome outcome = BusOutcome::TimedOut;
  std::string error;
  GQuark error_domain = 0;
  int error_code = 0;
};

// Waits until the pipeline itself reaches `state` (after set_state).
BusResult wait_for_state(const Pipeline& pipeline, GstState state, std::chrono::milliseconds limit);
// Waits until the end of the stream reaches the sinks.
BusResult wait_for_eos(const Pipeline& pipeline, std::chrono::milliseconds limit);

}  // namespace tamsu::desktop::voice_message::gst
