/*
 * Runs the terminal UI: a reader thread turns terminal bytes into events, and a coroutine applies
 * events and commands to the state and draws it. Input, commands, a render deadline and a steady
 * tick meet in one fan-in, and each turn handles one of them. RenderScheduler gathers bursts of
 * changes into fewer frames, while input is drawn at once. The first words of a stream may be
 * drawn on the sending thread instead, so state, scheduler, renderer and terminal are guarded by
 * one mutex. After the loop a last frame is drawn if changes wait.
 */
#include "tamsu/tui/runtime/driver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <exception>
#include <mutex>

#include "tamsu/core/async/fan_in.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/tui/frame/frame.hpp"
#include "tamsu/tui/state.hpp"
#include "tamsu/tui/terminal/log_redirect.hpp"

namespace tamsu::tui::runtime {
namespace {

using Clock = RenderScheduler::Clock;
using terminal::InputEvent;
using terminal::MouseEvent;
using terminal::MouseEventKind;

constexpr auto kTick = std::chrono::milliseconds(80);
// A lone ESC is the Esc key after this much quiet.
constexpr int kEscapeQuietMs = 30;
constexpr auto kClipboardWait = std::chrono::milliseconds(2000);

bool is_drag(const InputEvent& e) {
  const auto* m = std::get_if<MouseEvent>(&e);
  return m != nullptr && m->kind == MouseEventKind::Drag;
}

// The loop of the reader thread.
class ReaderLoop {
 public:
  ReaderLoop(int input_fd, int wake_fd, int size_fd, int stop_fd, EventSender sender)
      : input_fd_(input_fd), wake_fd_(wake_fd), size_fd_(size_fd), stop_fd_(stop_fd), sender_(std::move(sender)) {}

  // Decoded events pass through queue_, which is refilled only when empty. The wait has no limit
  // unless the decoder holds an unfinished sequence; after that short quiet it is flushed into
  // events. A failed send means the receiver is gone and ends the thread.
  void run() {
    for (;;) {
      if (queue_.empty()) {
        const int timeout = decoder_.has_pending() ? kEscapeQuietMs : -1;
        const int got = fill(timeout);
        if (got < 0) return;
        if (got == 0 && timeout >= 0) take(decoder_.flush());
        continue;
      }
      InputEvent next = pop();
      if (!is_drag(next)) {
        if (!forward_event(sender_, std::move(next))) return;
        continue;
      }
      // A fast drag arrives as a burst: only its last position matters.
      std::optional<InputEvent> held = std::move(next);
      bool ended = false;
      while (held) {
        if (queue_.empty()) {
          // A timeout of 0 takes only what is already there, so a held drag is not delayed while
          // waiting for a newer one.
          const int got = fill(0);
          // The end is noted rather than acted on, so the held drag is still sent below.
          if (got < 0) ended = true;
          if (queue_.empty()) break;
        }
        InputEvent following = pop();
        if (is_drag(following)) {
          held = std::move(following);
          continue;
        }
        // The drag goes out before the event that ended the burst: two drags and a button release
        // arrive as the second drag, then the release.
        if (!forward_event(sender_, std::move(*held))) return;
        held.reset();
        if (!forward_event(sender_, std::move(following))) return;
      }
      if (held && !forward_event(sender_, std::move(*held))) return;
      if (ended) return;
    }
  }

 private:
  InputEvent pop() {
    InputEvent e = std::move(queue_.front());
    queue_.pop_front();
    return e;
  }
  void take(std::vector<InputEvent> events) {
    for (auto& e : events) queue_.push_back(std::move(e));
  }

  // 1: something was read; 0: nothing within the timeout; -1: the thread ends.
  int fill(int timeout_ms) {
    // wake_fd stands last so that a count of 2 leaves it out when there is none.
    pollfd fds[3] = {{input_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const nfds_t count = wake_fd_ >= 0 ? 3 : 2;
    const int n = ::poll(fds, count, timeout_ms);
    if (n < 0) return errno == EINTR ? 0 : -1;
    if (n == 0) return 0;
    // The stop pipe is checked before the input, so a stream of typing cannot put off the end.
    if (fds[1].revents != 0) return -1;
    if (count == 3 && (fds[2].revents & POLLIN)) {
      char signals[64];
      const ssize_t got = ::read(wake_fd_, signals, sizeof signals);
      for (ssize_t i = 0; i < got; ++i) {
        if (signals[i] == 'T') return -1;
        // A 'W' byte has the size read again and sent as a resize. When the size cannot be read,
        // that one resize is skipped and the thread goes on.
        if (signals[i] == 'W') {
          try {
            const auto size = terminal::terminal_size(size_fd_);
            if (!send_tui_event(sender_, ResizeEvent{size.width, size.height})) return -1;
          } catch (const core::IoError&) {
          }
        }
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[4096];
      const ssize_t got = ::read(input_fd_, buffer, sizeof buffer);
      // An interrupted or empty read is no end of input; the caller simply polls again. The next
      // line ends the thread on end of file or a real error.
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) return 1;
      if (got <= 0) return -1;
      take(decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(got))));
    }
    return 1;
  }

  int input_fd_, wake_fd_, size_fd_, stop_fd_;
  EventSender sender_;
  terminal::InputDecoder decoder_;
  std::deque<InputEvent> queue_;
};

}  // namespace

bool send_tui_event(const EventSender& sender, TuiEvent event) { return sender.send(std::move(event)); }

// Focus events are dropped here. They still report whether the receiver lives, so false means
// "stop" for every kind of event.
bool forward_event(const EventSender& sender, InputEvent event) {
  return std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, terminal::FocusEvent>) {
          return sender.receiver_alive();
        } else {
          return send_tui_event(sender, std::move(e));
        }
      },
      event);
}

// The pipe exists only to wake the thread out of its poll. Both ends belong to this object, which
// joins the thread before they close, so the thread can use the bare descriptor.
EventReader::EventReader(int input_fd, int wake_fd, int size_fd) {
  int stop_pipe[2];
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) throw core::IoError::from_errno(errno);
  wake_fd_write_.reset(stop_pipe[1]);
  stop_read_.reset(stop_pipe[0]);
  auto [sender, receiver] = core::async::make_unbounded_channel<TuiEvent>();
  receiver_.emplace(std::move(receiver));
  thread_ =
      std::thread([input_fd, wake_fd, size_fd, stop_read = stop_read_.get(), sender = std::move(sender)]() mutable {
        ReaderLoop(input_fd, wake_fd, size_fd, stop_read, std::move(sender)).run();
      });
}

// The order matters: dropping the receiver makes further sends fail, the byte ends a poll that may
// have no timeout, and only then can join() return.
EventReader::~EventReader() {
  receiver_.reset();
  const char q = 'Q';
  const ssize_t ignored = ::write(wake_fd_write_.get(), &q, 1);
  (void)ignored;
  if (thread_.joinable()) thread_.join();
}

// True when no change waits for a frame and the last one, if there was one, is at least max_delay
// old.
bool RenderScheduler::quiet(Clock::time_point now) const {
  return !pending && (!last_change || now - *last_change >= max_delay);
}

// Returns true when the caller should draw at once; otherwise the change waits. Say quiet_delay is
// 10 ms and max_delay 50: a change at 0 is drawn at once, and one at 20 sets the deadlines 70 and
// 30. Another at 28 moves only the second, to 38, so a steady stream is still drawn by 70.
bool RenderScheduler::schedule(Clock::time_point now) {
  // Has to be asked before last_change is overwritten, or no change would ever seem to follow a
  // quiet spell.
  const bool after_quiet = quiet(now);
  last_change = now;
  if (after_quiet) return true;
  if (!pending) first_deadline = now + max_delay;
  pending = true;
  last_deadline = now + quiet_delay;
  return false;
}

// last_change stays, so a change soon after a frame is gathered rather than drawn at once.
void RenderScheduler::clear() {
  pending = false;
  first_deadline.reset();
  last_deadline.reset();
}

std::optional<Clock::time_point> RenderScheduler::next_flush_at() const {
  if (first_deadline && last_deadline) return std::min(*first_deadline, *last_deadline);
  return first_deadline ? first_deadline : last_deadline;
}

bool RenderScheduler::should_flush(Clock::time_point now) const {
  const auto at = next_flush_at();
  return pending && at && now >= *at;
}

// Does nothing unless needs_render is set. Both flags are cleared before drawing, and a repaint
// asked for through the state is handed on to the renderer.
void render_now(terminal::TerminalWriter& out, bool sync_updates, frame::TuiRenderer& renderer, TuiState& state) {
  if (!state.needs_render) return;
  state.needs_render = false;
  if (state.full_repaint) {
    renderer.full_repaint = true;
    state.full_repaint = false;
  }
  state.refresh_projection(!state.viewport.follow);
  renderer.render(out, sync_updates, frame::build_frame(state));
}

void render_now(terminal::TuiTerminal& terminal, frame::TuiRenderer& renderer, TuiState& state) {
  render_now(terminal.out(), terminal.sync_updates, renderer, state);
}

void apply_render_intent(events::RenderIntent intent, RenderScheduler& scheduler, terminal::TuiTerminal& terminal,
                         frame::TuiRenderer& renderer, TuiState& state, Clock::time_point now) {
  switch (intent) {
    case events::RenderIntent::None: return;
    case events::RenderIntent::Schedule:
      // After a quiet spell schedule() returns true and the change is drawn like Now. Clearing the
      // scheduler afterwards is right because that frame shows the waiting changes too.
      if (!scheduler.schedule(now)) return;
      [[fallthrough]];
    case events::RenderIntent::Now:
      render_now(terminal, renderer, state);
      scheduler.clear();
      return;
  }
}

// The list is moved out before sending. Once a send fails the receiver is gone, so the rest is
// dropped.
void flush_submissions(TuiState& state, const SubmissionSender& sender) {
  auto queued = std::move(state.pending_submissions);
  state.pending_submissions.clear();
  for (auto& submission : queued) {
    if (!sender.send(std::move(submission))) return;
  }
}

// Hands the text to a clipboard program, Wayland's before X11's, and does nothing when neither
// display variable is set. A failure to start it is ignored, since the caller also sends the text
// through the terminal.
void copy_to_system_clipboard(std::string_view text) {
  core::process::Command command;
  if (core::env::get("WAYLAND_DISPLAY")) {
    command.program = "wl-copy";
  } else if (core::env::get("DISPLAY")) {
    command.program = "xclip";
    command.args = {"-selection", "clipboard", "-i"};
  } else {
    return;
  }
  command.stdin_mode = core::process::Stdio::Pipe;
  command.stdout_mode = core::process::Stdio::Null;
  command.stderr_mode = core::process::Stdio::Null;
  try {
    auto child = core::process::Child::spawn(command);
    {
      auto& in = child.stdin_pipe();
      std::size_t done = 0;
      while (done < text.size()) {
        const ssize_t n = ::write(in.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      // Closing the pipe is what tells the program that the text is complete; without it the wait
      // below would run to its limit.
      in.reset();
    }
    // The program leaves a process behind that serves the selection: let it
    // go rather than end its group. One that never finishes is ended.
    if (child.wait_for(kClipboardWait)) child.wait_and_release();
  } catch (const std::exception&) {
  }
}

// OSC 52 asks the terminal itself to set the clipboard, which also works over a remote shell.
// Base64 keeps control bytes in the text from ending the sequence early.
std::string osc52_sequence(std::string_view text) { return "\x1b]52;c;" + core::text::encode_base64(text) + "\x07"; }

// The text is taken out of the state first, so one request is copied once.
void apply_pending_terminal_state(terminal::TerminalWriter& out, TuiState& state) {
  if (!state.pending_clipboard) return;
  std::string text = std::move(*state.pending_clipboard);
  state.pending_clipboard.reset();
  copy_to_system_clipboard(text);
  out.write(osc52_sequence(text));
}

namespace {

// Stops the serve of idle sends before what it draws on is gone.
struct IdlePaintOff {
  CommandReceiver& commands;
  ~IdlePaintOff() { commands.serve_idle_sends(nullptr); }
};

}  // namespace

// The parameters are taken by value because a coroutine outlives the call that starts it. Locals
// are dropped in reverse, so the order of the declarations below is part of the shutdown.
asio::awaitable<void> run_with_channels(events::TuiAppConfig config, CommandReceiver commands,
                                        SubmissionSender submissions, std::shared_ptr<const ContentRenderer> content,
                                        std::optional<std::filesystem::path> debug_log) {
  // Ends after the terminal is restored (declared first, dropped last).
  std::optional<terminal::LogRedirect> logs;
  // Children started while the UI runs keep off the terminal's streams.
  core::process::TerminalOwnedGuard children_off_terminal;
  auto term = terminal::TuiTerminal::enter();
  if (debug_log) logs.emplace(*debug_log);
  const auto size = term->size();
  TuiState state(std::move(config), size.width, size.height, std::move(content));
  frame::TuiRenderer renderer;
  EventReader reader(term->input_fd(), term->wake_fd(), term->out().fd());
  RenderScheduler scheduler;
  // Dropped before the reader, which then finds its receiver gone.
  auto events = reader.take_events();
  // The render deadline and the 80 ms tick are sources beside the channels.
  core::async::Deadline flush, tick{Clock::now()};
  // The order of the sources fixes the indices in the switch below: 0 input, 1 commands, 2 render
  // deadline, 3 tick.
  core::async::FanIn sources(events, commands, flush, tick);

  // The first frame, and whatever the fresh state already wants copied or sent, goes out before
  // the first wait.
  render_now(*term, renderer, state);
  apply_pending_terminal_state(term->out(), state);
  flush_submissions(state, submissions);

  // The first words of a stream after a quiet spell are drawn on the thread
  // that sends them while this loop waits, so the frame does not wait for
  // this thread's wake, which on a busy machine is most of the delay. All of
  // the screen is touched under `screen`: the loop holds it between its
  // waits, and a send that finds it held is queued as before.
  std::mutex screen;
  std::exception_ptr paint_failure;  // rethrown here at the loop's next turn
  commands.serve_idle_sends([&](events::TuiCommand& command) {
    // Returning false leaves the command to the channel; commands of other kinds are applied only
    // by the loop.
    if (!std::holds_alternative<events::cmd::TextDelta>(command) &&
        !std::holds_alternative<events::cmd::ThinkingDelta>(command)) {
      return false;
    }
    // The sending thread must not wait for the loop, so it only tries the lock.
    std::unique_lock lock(screen, std::try_to_lock);
    const auto now = Clock::now();
    // The lock is tested first because the rest may be read only while it is held. Requiring a
    // quiet scheduler means that a change applied here is drawn now rather than left waiting.
    if (!lock || paint_failure || state.quit || !scheduler.quiet(now)) return false;
    try {
      apply_render_intent(state.apply_command(std::move(command)), scheduler, *term, renderer, state, now);
    } catch (...) {
      // The sender must not receive a drawing error, so it is kept for the loop. The command has
      // been moved from by then, which is why it still counts as taken.
      paint_failure = std::current_exception();
    }
    return true;
  });
  // Declared after everything the callback uses, so when an exception leaves the function the
  // callback is removed before they are destroyed.
  IdlePaintOff paint_off{commands};

  for (;;) {
    {
      std::lock_guard lock(screen);
      if (paint_failure) std::rethrow_exception(paint_failure);
      if (state.quit) break;
      // Set before each wait, since the turn before may have scheduled a change or drawn the
      // waiting ones.
      flush.at = scheduler.next_flush_at();
    }
    auto picked = co_await sources.next();
    // Taken only after the wait; holding it across the co_await would shut out the idle painter.
    std::lock_guard lock(screen);
    switch (picked.index()) {
      case 0: {
        auto& event = std::get<0>(picked);
        // The reader thread has ended and no input can come, so the loop is left at once.
        if (!event) goto done;
        std::visit(
            [&](auto& e) {
              using T = std::decay_t<decltype(e)>;
              if constexpr (std::is_same_v<T, terminal::KeyEvent>) {
                state.on_key(e);
              } else if constexpr (std::is_same_v<T, terminal::MouseEvent>) {
                state.on_mouse(e);
              } else if constexpr (std::is_same_v<T, ResizeEvent>) {
                state.on_resize(e.width, e.height);
              } else {
                state.on_paste(e.text);
              }
            },
            *event);
        // Input skips the scheduler so that typing shows without delay, and this frame covers any
        // changes still waiting.
        if (state.needs_render) {
          render_now(*term, renderer, state);
          scheduler.clear();
        }
        break;
      }
      case 1:
        if (auto& command = std::get<1>(picked)) {
          const auto intent = state.apply_command(std::move(*command));
          apply_render_intent(intent, scheduler, *term, renderer, state);
        } else {
          // No more commands can come. The loop ends at its next turn, and needs_render makes sure
          // of a last frame.
          state.quit = true;
          state.needs_render = true;
        }
        break;
      case 2:
        if (scheduler.should_flush(Clock::now())) {
          render_now(*term, renderer, state);
          scheduler.clear();
        }
        break;
      default: {
        // Ticks missed while busy are skipped: the next is on the 80 ms grid.
        const auto now = Clock::now();
        while (*tick.at <= now) *tick.at += kTick;
        // Runs once however many ticks were missed: with one due at 80 ms and a turn at 250, the
        // next is set to 320.
        state.on_tick();
        if (state.needs_render) {
          render_now(*term, renderer, state);
          scheduler.clear();
        }
        break;
      }
    }
    // Handlers only leave clipboard text and submissions in the state; they go out here at the end
    // of the turn, still under the lock.
    apply_pending_terminal_state(term->out(), state);
    flush_submissions(state, submissions);
  }
done:
  // No frame is drawn elsewhere from here on.
  commands.serve_idle_sends(nullptr);
  if (scheduler.pending || state.needs_render) {
    // A change may still be waiting for its deadline, and render_now draws only when this flag is
    // set.
    state.needs_render = true;
    render_now(*term, renderer, state);
  }
  apply_pending_terminal_state(term->out(), state);
}

}  // namespace tamsu::tui::runtime
