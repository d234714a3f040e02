/*
 * Runs the real UI driver and a scripted controller as two coroutines on one io_context, so both
 * share the calling thread. Commands travel from the controller to the driver over one channel,
 * submissions come back over a second one, and the controller copies their names to a side
 * descriptor. The environment picks the script and the descriptors before the loop starts. The
 * exit code is worked out once the loop has run dry: a termination signal comes first, then an
 * exception from the driver.
 */
#include "runtime/tui_host.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "plain_renderer.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/tui/runtime/driver.hpp"

namespace tamsu::tui::testing {
namespace {

namespace cmd = events::cmd;
using CommandSender = core::async::UnboundedSender<events::TuiCommand>;
using SubmissionReceiver = core::async::UnboundedReceiver<events::TuiSubmission>;

// Suspends just this coroutine, so the driver on the same thread can go on drawing; a thread sleep
// would stop both.
asio::awaitable<void> pause(std::chrono::milliseconds ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, ms);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string submission_name(const events::TuiSubmission& s) {
  // Indexed by the variant's active alternative, so the entries must keep the order in which
  // TuiSubmission lists its types. Text alone carries its words along: "text hello".
  static constexpr const char* names[] = {"text",     "text_with_images", "menu_selection",
                                          "approval", "cancel",           "edit_queued"};
  std::string line = names[s.index()];
  if (const auto* text = std::get_if<events::sub::Text>(&s)) line += " " + text->text;
  return line;
}

// Never true; the compiler cannot know, so the recursion stays real.
volatile int overflow_stops_at = -1;

// Recurses until the stack runs out; the work after the call keeps each frame.
[[gnu::noinline]] int overflow_stack(int depth, volatile char* caller) {
  // With at least 1 KiB in each frame, an 8 MiB stack is used up in fewer than 8192 calls. The
  // volatile writes and reads keep the array from being dropped.
  volatile char frame[1024];
  frame[0] = static_cast<char>(caller[0] + 1);
  if (depth == overflow_stops_at) return frame[0];
  return overflow_stack(depth + 1, frame) + frame[0];
}

// Takes everything by value, because the coroutine outlives the call that starts it. The sender is
// optional so that a script can drop it while the coroutine lives on; it must be set on entry.
asio::awaitable<void> controller(std::string script, std::optional<CommandSender> commands,
                                 SubmissionReceiver submissions, int side_fd) {
  commands->send(cmd::Note{"hello from the host", events::TuiNoteKind::Highlight});
  if (script == "log") {
    // Both a logger and a plain write to standard error, while drawing.
    spdlog::warn("logged while drawing");
    std::fprintf(stderr, "written while drawing\n");
    std::fflush(stderr);
    // Sent last, so a screen that shows "logged" proves both writes have been made.
    commands->send(cmd::SetStatus{"logged"});
  }
  if (script == "long") {
    for (int i = 0; i < 60; ++i) commands->send(cmd::Note{"row " + std::to_string(i), events::TuiNoteKind::Status});
  }
  if (script == "held") {
    // A turn's first words are streamed from another thread while this
    // loop's thread is held.
    commands->send(cmd::TurnStarted{0});
    // Gives the driver time to handle the turn start before the thread is blocked.
    co_await pause(std::chrono::milliseconds(300));
    // The thread gets its own copy of the sender and so needs nothing from this coroutine's frame.
    std::thread stream([tx = *commands] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      tx.send(cmd::TextDelta{"words while the loop is held"});
    });
    // Blocks the loop's thread on purpose. The words are sent about 200 ms in, which leaves some
    // 3.8 s in which no coroutine of this loop can run.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    // Destroying a thread that is still joinable would end the process.
    stream.join();
    commands->send(cmd::SetStatus{"held no more"});
  }
  if (script == "close") {
    co_await pause(std::chrono::milliseconds(300));
    commands->send(cmd::SetStatus{"closing"});
    commands.reset();
  } else if (script == "segv") {
    co_await pause(std::chrono::milliseconds(300));
    // An address only known at run time, so the compiler cannot turn the
    // store into a trap of its own.
    volatile std::uintptr_t nowhere = 0;
    *reinterpret_cast<volatile int*>(nowhere) = 1;
  } else if (script == "overflow") {
    co_await pause(std::chrono::milliseconds(300));
    volatile char start[1] = {0};
    // The argument is evaluated first, so no status goes out unless the recursion returns.
    commands->send(cmd::SetStatus{std::to_string(overflow_stack(0, start))});
  }
  while (auto submission = co_await submissions.receive()) {
    // Without a descriptor the submissions are still taken off the channel and dropped.
    if (side_fd < 0) continue;
    const std::string line = submission_name(*submission) + "\n";
    const ssize_t ignored = ::write(side_fd, line.data(), line.size());
    (void)ignored;
  }
}

}  // namespace

// Returns 128 plus the signal number after a termination signal (SIGTERM, 15, gives 143), 1 when
// the driver threw, and otherwise 0.
int run_tui_host() {
  const std::string script = core::env::get("TAMSU_TUI_TEST_HOST").value_or("idle");
  const auto side = core::env::get("TAMSU_TUI_TEST_SIDE_FD");
  const int side_fd = side ? std::stoi(*side) : -1;

  events::TuiAppConfig config;
  config.header = "Tamsu test host";
  config.input_placeholder = "Ask anything";
  config.status = "ready";
  config.footer = {"~/project", "model test", "42%/200k (cache 10%)", "mode default/ask"};
  auto renderer = std::make_shared<PlainRenderer>();

  asio::io_context io;
  auto [command_tx, command_rx] = core::async::make_unbounded_channel<events::TuiCommand>();
  auto [submission_tx, submission_rx] = core::async::make_unbounded_channel<events::TuiSubmission>();
  int status = 0;
  // As the program does: records go to standard error.
  spdlog::set_default_logger(spdlog::stderr_color_mt("tui-host"));
  std::optional<std::filesystem::path> debug_log;
  if (auto path = core::env::get("TAMSU_TUI_TEST_DEBUG_LOG")) debug_log = *path;
  asio::co_spawn(io,
                 runtime::run_with_channels(std::move(config), std::move(command_rx), std::move(submission_tx),
                                            renderer, debug_log),
                 [&](std::exception_ptr error) {
                   if (error) status = 1;
                 });
  // Detached: how the controller ends has no effect on the exit status.
  asio::co_spawn(io, controller(script, std::move(command_tx), std::move(submission_rx), side_fd), asio::detached);
  // Returns when no work is left, so the controller's receive loop has to end as well as the
  // driver.
  io.run();
  if (debug_log) std::fprintf(stderr, "host done\n");
  if (auto sig = terminal::termination_signal()) return 128 + *sig;
  return status;
}

}  // namespace tamsu::tui::testing
