#pragma once
// Threads that may be inside a library when the process exits must end
// before that library's own exit handler tears it down: OpenSSL's frees the
// state a running thread still uses (its next call is refused or crashes)
// and keeps nothing for a thread that ends later. Exit handlers run in the
// reverse order of their registration, so the owner of such threads says how
// to end them, and whatever sets up such a library registers that ending
// right after the library registered its handler.

namespace tamsu::core::exit_order {

// How to end the threads; called from each exit handler registered below,
// so it must do nothing the second time.
void set_thread_ender(void (*end)()) noexcept;

// A library set up just now may have registered its exit handler: the
// threads end before it runs (also when their owner appears only later).
void end_threads_before_last_library() noexcept;

}  // namespace tamsu::core::exit_order
