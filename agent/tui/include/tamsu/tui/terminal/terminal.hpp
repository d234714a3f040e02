#pragma once
// The terminal session: raw mode, the alternate screen, mouse capture and
// bracketed paste from `enter` until the session is dropped, and the restore
// of exactly the saved settings on every way out (drop, std::terminate,
// termination and crash signals). The crash handler runs on an alternate
// signal stack on the thread that entered, so a stack overflow there
// restores the terminal too. After its
// restore, a termination signal goes on to the handler installed before
// (the program's own signal watch, which bounds the time to the exit).
//
// Besides the usual modes, `enter` asks for the kitty keyboard protocol's
// disambiguation flag ("CSI > 1 u") and xterm's modifyOtherKeys
// ("CSI > 4 ; 2 m"), except on the Linux console, so that Shift+Enter,
// Ctrl+Shift+letters and Super reach the key map; restore pops and resets
// them. Terminals without them ignore the requests.

#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tamsu/tui/terminal/writer.hpp"

namespace tamsu::tui::terminal {

struct TerminalSize {
  std::uint16_t width = 0, height = 0;
  bool operator==(const TerminalSize&) const = default;
};

// Bracketed paste, synchronized output and every mouse mode off, cursor shown.
inline constexpr std::string_view kResetModes =
    "\x1b[?2004l\x1b[?2026l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l\x1b[?25h";

// False for TAMSU_DISABLE_SYNC_UPDATES=1 and for TERM=dumb in any case.
bool sync_updates_supported();

// The size of the terminal on `fd`. Throws core::IoError.
TerminalSize terminal_size(int fd);

class TuiTerminal {
 public:
  // Standard input and output must both be terminals (IoError otherwise).
  // Throws core::IoError when raw mode or a mode cannot be set; what was
  // already set is undone then.
  static std::unique_ptr<TuiTerminal> enter();
  static std::unique_ptr<TuiTerminal> enter(int input_fd, int output_fd);
  ~TuiTerminal();
  TuiTerminal(const TuiTerminal&) = delete;
  TuiTerminal& operator=(const TuiTerminal&) = delete;

  TerminalSize size() const;
  TerminalWriter& out() { return writer_; }
  int input_fd() const { return input_fd_; }
  // Readable when a resize or a termination signal arrived (one byte each:
  // 'W' or 'T'); the reader thread watches it.
  int wake_fd() const;

  // Restores the terminal now; later calls do nothing.
  void restore() noexcept;

  bool active = false;
  bool sync_updates = false;

 private:
  TuiTerminal(int input_fd, int output_fd) : input_fd_(input_fd), writer_(output_fd) {}
  int input_fd_;
  TerminalWriter writer_;
};

// The termination signal (SIGTERM, SIGHUP, SIGINT, SIGQUIT) that ended the
// session, if one did: the client then exits with 128 + its number.
std::optional<int> termination_signal();

}  // namespace tamsu::tui::terminal
