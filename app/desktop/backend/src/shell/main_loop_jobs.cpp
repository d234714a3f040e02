/*
 * Queues C++ jobs on the default GLib main loop and builds the clock through which ReplyGather
 * schedules its own jobs.
 */
#include "main_loop_jobs.hpp"

#include <cstdio>
#include <exception>
#include <utility>

#include <glib.h>

#include <fmt/format.h>

namespace tamsu::desktop::shell {

void add_main_job(int priority, unsigned delay_ms, std::function<void()> job) {
  using Job = std::function<void()>;
  const GSourceFunc run = [](gpointer data) -> gboolean {
    // A standard exception is logged here because it must not unwind through GLib's C frames.
    try {
      (*static_cast<Job*>(data))();
    } catch (const std::exception& e) {
      fmt::print(stderr, "[tamsu] main-thread job failed: {}\n", e.what());
      std::fflush(stderr);
    }
    // Removing the source after one run is what makes the job run once.
    return G_SOURCE_REMOVE;
  };
  // GLib calls this when the source is destroyed, so the job is freed whether or not it ran.
  const GDestroyNotify drop = [](gpointer data) { delete static_cast<Job*>(data); };
  if (delay_ms == 0)
    g_idle_add_full(priority, run, new Job(std::move(job)), drop);
  else
    g_timeout_add_full(priority, delay_ms, run, new Job(std::move(job)), drop);
}

ReplyGather::Clock main_loop_reply_clock() {
  // Larger numbers mean lower priority in GLib, so these jobs give way to ready sources at
  // G_PRIORITY_HIGH_IDLE.
  return {[](std::function<void()> job) { add_main_job(G_PRIORITY_HIGH_IDLE + 1, 0, std::move(job)); },
          [](std::chrono::milliseconds delay, std::function<void()> job) {
            add_main_job(G_PRIORITY_DEFAULT, static_cast<unsigned>(delay.count()), std::move(job));
          }};
}

}  // namespace tamsu::desktop::shell
