#pragma once
// The outer loop of the terminal client's UI: the terminal session, the
// input reader thread, and the driver that applies controller commands and
// terminal events to the UI state, decides when to draw, copies to the
// clipboard and sends the user's submissions back.
//
// Include only where the driver runs: this pulls in Asio. The driver and its
// helpers run on the executor it is started on, which must not run them on
// two threads at once (a single-threaded context or a strand).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <asio/awaitable.hpp>

#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/tui/content_renderer.hpp"
#include "tamsu/tui/events/messages.hpp"
#include "tamsu/tui/frame/renderer.hpp"
#include "tamsu/tui/terminal/input.hpp"
#include "tamsu/tui/terminal/terminal.hpp"

namespace tamsu::tui {
class TuiState;
}

namespace tamsu::tui::runtime {

struct ResizeEvent {
  std::uint16_t width = 0, height = 0;
  bool operator==(const ResizeEvent&) const = default;
};

// From the reader thread to the driver.
using TuiEvent = std::variant<terminal::KeyEvent, terminal::MouseEvent, ResizeEvent, terminal::PasteEvent>;
using EventSender = core::async::UnboundedSender<TuiEvent>;
using EventReceiver = core::async::UnboundedReceiver<TuiEvent>;
using CommandReceiver = core::async::UnboundedReceiver<events::TuiCommand>;
using SubmissionSender = core::async::UnboundedSender<events::TuiSubmission>;

// False when the channel is closed.
bool send_tui_event(const EventSender& sender, TuiEvent event);
// Keys, mouse and paste go on; focus reports are dropped.
bool forward_event(const EventSender& sender, terminal::InputEvent event);

// The thread that reads terminal input. It ends when a read fails, the
// driver's receiver is gone, a termination signal arrived, or it is dropped
// (which wakes and joins it, so it never reads input the shell should get).
class EventReader {
 public:
  EventReader(int input_fd, int wake_fd, int size_fd);
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // The receiving end, handed out once.
  EventReceiver take_events() { return std::move(*receiver_); }

 private:
  std::optional<EventReceiver> receiver_;
  // The stop pipe's ends, closed after the thread has been joined.
  core::UniqueFd wake_fd_write_;
  core::UniqueFd stop_read_;
  std::thread thread_;
};

// Turns a burst of changes into few frames: at most 12 ms after the latest
// change and never later than 33 ms after the first undrawn one. The first
// change after a quiet spell (none for 33 ms) is drawn at once: a waiting
// frame would only delay the first words of an answer, and a stream's later
// changes still wait to be drawn together. Times are passed in, so tests
// need no clock.
class RenderScheduler {
 public:
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds max_delay{33};
  std::chrono::milliseconds quiet_delay{12};
  std::optional<Clock::time_point> first_deadline;
  std::optional<Clock::time_point> last_deadline;
  std::optional<Clock::time_point> last_change;
  bool pending = false;

  // True when the change is to be drawn now rather than waited for.
  [[nodiscard]] bool schedule(Clock::time_point now);
  // Nothing waits to be drawn and the last change is a quiet spell old: a
  // change now is drawn at once.
  bool quiet(Clock::time_point now) const;
  void clear();
  std::optional<Clock::time_point> next_flush_at() const;
  bool should_flush(Clock::time_point now) const;
};

// Draws one frame when the state asks for one. Throws core::IoError.
void render_now(terminal::TerminalWriter& out, bool sync_updates, frame::TuiRenderer& renderer, TuiState& state);
void render_now(terminal::TuiTerminal& terminal, frame::TuiRenderer& renderer, TuiState& state);
void apply_render_intent(events::RenderIntent intent, RenderScheduler& scheduler, terminal::TuiTerminal& terminal,
                         frame::TuiRenderer& renderer, TuiState& state,
                         RenderScheduler::Clock::time_point now = RenderScheduler::Clock::now());
// Sends the queued submissions in order; a closed channel drops them.
void flush_submissions(TuiState& state, const SubmissionSender& sender);

// Hands text to the desktop's clipboard program: wl-copy under Wayland, else
// xclip under X; silent when neither applies or the program fails.
void copy_to_system_clipboard(std::string_view text);
// "\x1b]52;c;<base64>\x07".
std::string osc52_sequence(std::string_view text);
// A pending copy goes to the clipboard program and, as OSC 52, to the
// terminal. Throws core::IoError when the terminal write fails.
void apply_pending_terminal_state(terminal::TerminalWriter& out, TuiState& state);

// The driver. Ends with the user's quit, the command channel closing or the
// input ending; throws core::IoError when the terminal cannot be used. With
// `debug_log`, the standard error stream goes to that file while the UI owns
// the terminal.
asio::awaitable<void> run_with_channels(events::TuiAppConfig config, CommandReceiver commands,
                                        SubmissionSender submissions, std::shared_ptr<const ContentRenderer> renderer,
                                        std::optional<std::filesystem::path> debug_log = std::nullopt);

}  // namespace tamsu::tui::runtime
