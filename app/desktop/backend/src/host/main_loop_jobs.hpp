#pragma once
// Jobs on the default GLib main context, which the GTK main loop runs.

#include <functional>

#include "tamsu/desktop/shell/bridge.hpp"

namespace tamsu::desktop::host {

// Runs `job` once at the main context's `priority`, when idle (`delay_ms` 0)
// or after `delay_ms`; a job that throws is reported on stderr.
void add_main_job(int priority, unsigned delay_ms, std::function<void()> job);

// The answers' hand-over runs just below the priority WebKit hands the
// page's messages to the main loop at (G_PRIORITY_HIGH_IDLE), so the
// messages it has received already are dispatched first; the limit is a
// timer, removed when its group went before it.
shell::ReplyGather::Clock main_loop_reply_clock();

}  // namespace tamsu::desktop::host
