/*
 * Turns C++ callables into GLib sources on the default main context. Each job moves to the heap,
 * run_job calls it once, and GLib frees it through drop_job when its source goes, whether it ran
 * or was cancelled first.
 */
#include "main_loop_jobs.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include <glib.h>

#include <fmt/format.h>

namespace tamsu::desktop::host {

using shell::ReplyGather;

namespace {

using Job = std::function<void()>;

// Exceptions are caught here because they must not unwind through GLib's C frames.
gboolean run_job(gpointer data) {
  try {
    (*static_cast<Job*>(data))();
  } catch (const std::exception& e) {
    fmt::print(stderr, "[tamsu] main-thread job failed: {}\n", e.what());
    std::fflush(stderr);
  }
  return G_SOURCE_REMOVE;
}

void drop_job(gpointer data) { delete static_cast<Job*>(data); }

}  // namespace

void add_main_job(int priority, unsigned delay_ms, std::function<void()> job) {
  if (delay_ms == 0)
    g_idle_add_full(priority, run_job, new Job(std::move(job)), drop_job);
  else
    g_timeout_add_full(priority, delay_ms, run_job, new Job(std::move(job)), drop_job);
}

ReplyGather::Clock main_loop_reply_clock() {
  return {[](std::function<void()> job) { add_main_job(G_PRIORITY_HIGH_IDLE + 1, 0, std::move(job)); },
          [](std::chrono::milliseconds delay, std::function<void()> job) -> std::function<void()> {
            // Made by hand so that the cancel function can hold its own reference: the source then
            // stays valid to destroy even after it has fired and left the context.
            GSource* timer = g_timeout_source_new(static_cast<guint>(delay.count()));
            g_source_set_callback(timer, run_job, new Job(std::move(job)), drop_job);
            g_source_attach(timer, nullptr);
            // Removing a timer that has run already does nothing.
            return [timer = std::shared_ptr<GSource>(timer, g_source_unref)] { g_source_destroy(timer.get()); };
          }};
}

}  // namespace tamsu::desktop::host
