/*
 * Puts a terminal into raw mode and on the alternate screen for one session at a time, and hands
 * it back at normal exit, on a signal or on std::terminate. TuiTerminal::enter() records the old
 * settings and a ready-made restore string in process-wide state before it installs the handlers.
 * The owned flag in that state decides who restores: the first to clear it does the work. Handlers
 * also put a byte into a pipe, so that a reader waiting on wake_fd() notices a resize or a
 * termination. After a termination signal the writer drops its output until another session
 * starts.
 */
#include "tamsu/tui/terminal/terminal.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <new>
#include <string>

#include "tamsu/core/env.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::tui::terminal {
namespace {

// Alternate screen, mouse reporting (clicks, drags, all motion, with urxvt and SGR coordinates),
// then the cursor hidden.
constexpr std::string_view kEnterScreen = "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h\x1b[?25l";
constexpr std::string_view kEnterPaste = "\x1b[?2004h";
// Pushes kitty keyboard flag 1, which disambiguates escape codes, and sets xterm's modifyOtherKeys
// to 2.
constexpr std::string_view kPushKeyboard = "\x1b[>1u\x1b[>4;2m";
// Switches the mouse modes off in the reverse of the order in which kEnterScreen sets them.
constexpr std::string_view kMouseOff = "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l";
// The kitty flags live on a stack per screen: pop it while still on the alternate screen.
constexpr std::string_view kPopKeyboard = "\x1b[<u\x1b[>4m";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kLeaveScreen = "\x1b[?1049l";

constexpr int kTerminationSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// What the signal handlers need, prepared before they are installed.
struct SessionGlobals {
  // Set while the terminal is in the interactive state; whoever clears it restores.
  std::atomic<bool> owned{false};
  // The first termination signal of the session, 0 while there is none.
  std::atomic<int> termination{0};
  int input_fd = -1;
  int output_fd = -1;
  termios saved{};
  // Filled by enter(), so a handler needs no allocation. A longer restore string would be cut at
  // 256 bytes.
  char restore[256] = {};
  std::size_t restore_len = 0;
  // Read end, then write end. Made once and kept open for later sessions.
  int wake[2] = {-1, -1};
  bool handlers_installed = false;
  bool keyboard = false;  // the keyboard protocols were asked for
  struct sigaction previous_winch {};
  // This array and the next are indexed like kTerminationSignals and kFatalSignals, so their
  // lengths must match those lists.
  struct sigaction previous_termination[4]{};
  struct sigaction previous_fatal[5]{};
  std::terminate_handler previous_terminate = nullptr;
};

SessionGlobals globals;
// Set once a termination signal handed the terminal back: nothing more is drawn.
std::atomic<bool> output_released{false};

// Gives up on errors other than EINTR, as a signal handler has nowhere to report them.
void write_all_raw(int fd, const char* data, std::size_t len) noexcept {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

// Async-signal-safe: one write of the precomputed string and tcsetattr.
void restore_from_anywhere() noexcept {
  // The exchange lets one caller through, so a signal that arrives while restore() or another
  // handler is at work does not restore a second time.
  if (!globals.owned.exchange(false)) return;
  write_all_raw(globals.output_fd, globals.restore, globals.restore_len);
  ::tcsetattr(globals.input_fd, TCSANOW, &globals.saved);
}

void wake_reader(char what) noexcept {
  if (globals.wake[1] >= 0) {
    // A failed write to a full pipe can be ignored: the unread bytes already keep the read end
    // readable.
    const ssize_t ignored = ::write(globals.wake[1], &what, 1);
    (void)ignored;
  }
}

void on_winch(int) {
  // The interrupted code may be about to look at errno, which write() can change.
  const int saved_errno = errno;
  wake_reader('W');
  errno = saved_errno;
}

void on_termination(int sig, siginfo_t* info, void* context);

// The program's own handler (its event loop's signal watch) still hears the
// signal, so it can bound the time to the exit; the default action and an
// ignored signal are left to the session's end.
void pass_on(int sig, siginfo_t* info, void* context) noexcept {
  for (std::size_t i = 0; i < std::size(kTerminationSignals); ++i) {
    if (kTerminationSignals[i] != sig) continue;
    const struct sigaction& previous = globals.previous_termination[i];
    // SA_SIGINFO tells which of the two handler members is valid. on_termination itself is
    // recorded as previous when a session follows one ended by a signal, because
    // uninstall_handlers() leaves it in place; calling it here would recurse without end.
    if (previous.sa_flags & SA_SIGINFO) {
      if (previous.sa_sigaction != nullptr && previous.sa_sigaction != on_termination) {
        previous.sa_sigaction(sig, info, context);
      }
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
      previous.sa_handler(sig);
    }
  }
}

void on_termination(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  restore_from_anywhere();
  output_released.store(true);
  int expected = 0;
  // A later signal does not replace the first: after SIGINT and then SIGTERM, SIGINT is still
  // reported.
  globals.termination.compare_exchange_strong(expected, sig);
  wake_reader('T');
  pass_on(sig, info, context);
  errno = saved_errno;
}

void on_fatal(int sig) {
  restore_from_anywhere();
  // With the default action back, the raised signal ends the process as it would have without this
  // handler. It is blocked while the handler runs, so it takes effect on return.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

[[noreturn]] void on_terminate() {
  restore_from_anywhere();
  // abort() covers a previous handler that returns or is null. The SIGABRT then reaches
  // on_fatal(), which finds owned already cleared.
  if (globals.previous_terminate) globals.previous_terminate();
  std::abort();
}

void install(int sig, void (*handler)(int), struct sigaction* previous, int flags = 0) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | flags;
  ::sigaction(sig, &action, previous);
}

void install(int sig, void (*handler)(int, siginfo_t*, void*), struct sigaction* previous) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  ::sigaction(sig, &action, previous);
}

// A stack overflow leaves no room to run the crash handler on the thread's
// own stack: the thread that owns the terminal gets a second one, unless it
// has one already (a sanitizer's), kept while the thread lives.
class AlternateStack {
 public:
  void ensure() noexcept {
    if (memory_) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
    const long least = ::sysconf(_SC_MINSIGSTKSZ);
    // At least 64 KiB, or four times the system's minimum if that is more: a minimum of 20 KiB
    // gives 80 KiB. A failed sysconf() counts as 0.
    const std::size_t size = std::max<std::size_t>(64 * 1024, least > 0 ? static_cast<std::size_t>(least) * 4 : 0);
    memory_.reset(new (std::nothrow) char[size]);
    if (!memory_) return;
    stack_t alternate{};
    alternate.ss_sp = memory_.get();
    alternate.ss_size = size;
    if (::sigaltstack(&alternate, nullptr) != 0) memory_.reset();
  }
  ~AlternateStack() {
    if (!memory_) return;
    // The kernel must let go of the block before memory_ frees it, which happens after this body.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  }

 private:
  // Non-null only while the block is registered, so a failed ensure() can be tried again.
  std::unique_ptr<char[]> memory_;
};

// An alternate signal stack belongs to one thread, hence thread_local.
thread_local AlternateStack alternate_stack;

void install_handlers() {
  if (globals.handlers_installed) return;
  // SA_ONSTACK below has an effect only on a thread with an alternate stack registered.
  alternate_stack.ensure();
  install(SIGWINCH, on_winch, &globals.previous_winch);
  for (std::size_t i = 0; i < std::size(kTerminationSignals); ++i) {
    install(kTerminationSignals[i], on_termination, &globals.previous_termination[i]);
  }
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    install(kFatalSignals[i], on_fatal, &globals.previous_fatal[i], SA_ONSTACK);
  }
  globals.previous_terminate = std::set_terminate(on_terminate);
  globals.handlers_installed = true;
}

void uninstall_handlers() {
  if (!globals.handlers_installed) return;
  ::sigaction(SIGWINCH, &globals.previous_winch, nullptr);
  // A termination signal that already came is not undone by putting back the default.
  if (globals.termination.load() == 0) {
    for (std::size_t i = 0; i < std::size(kTerminationSignals); ++i) {
      ::sigaction(kTerminationSignals[i], &globals.previous_termination[i], nullptr);
    }
  }
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    ::sigaction(kFatalSignals[i], &globals.previous_fatal[i], nullptr);
  }
  std::set_terminate(globals.previous_terminate);
  globals.handlers_installed = false;
}

void make_wake_pipe() {
  if (globals.wake[0] >= 0) return;
  // Non-blocking, so a handler cannot stall on a full pipe.
  if (::pipe2(globals.wake, O_CLOEXEC | O_NONBLOCK) != 0) throw core::IoError::from_errno(errno);
}

// Only TERM=linux, the kernel's console, is left out; an unset TERM counts as wanted.
bool keyboard_protocols_wanted() {
  auto term = core::env::get("TERM");
  return !(term && *term == "linux");
}

}  // namespace

void TerminalWriter::write(std::string_view bytes) {
  // Held for the whole loop, so that partial writes from two threads do not mix.
  std::lock_guard lock(mutex_);
  // Returns as if the bytes were written, so a caller still drawing needs no special case after
  // the terminal was handed back.
  if (output_released.load()) return;
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::IoError::from_errno(errno);
    }
    if (n == 0) throw core::IoError(core::IoError::Kind::WriteZero, "terminal accepted no bytes");
    data += n;
    left -= static_cast<std::size_t>(n);
    // Counted per accepted piece, so the total is right even if a later piece fails.
    bytes_written_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
  }
}

// Assumes support without asking the terminal. Only the exact value 1 disables it; "dumb" matches
// in any letter case.
bool sync_updates_supported() {
  if (core::env::get("TAMSU_DISABLE_SYNC_UPDATES") == std::optional<std::string>("1")) return false;
  auto term = core::env::get("TERM");
  if (term && core::text::ascii_iequals(*term, "dumb")) return false;
  return true;
}

TerminalSize terminal_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) throw core::IoError::from_errno(errno);
  return {ws.ws_col, ws.ws_row};
}

std::optional<int> termination_signal() {
  const int sig = globals.termination.load();
  return sig == 0 ? std::nullopt : std::optional<int>(sig);
}

std::unique_ptr<TuiTerminal> TuiTerminal::enter() { return enter(STDIN_FILENO, STDOUT_FILENO); }

std::unique_ptr<TuiTerminal> TuiTerminal::enter(int input_fd, int output_fd) {
  if (!::isatty(input_fd) || !::isatty(output_fd)) {
    throw core::IoError(core::IoError::Kind::Unsupported, "standard input and output must be a terminal");
  }
  if (globals.owned.load()) throw core::IoError(core::IoError::Kind::AlreadyExists, "the terminal is already in use");
  std::unique_ptr<TuiTerminal> session(new TuiTerminal(input_fd, output_fd));
  try {
    session->writer_.write(kResetModes);
  } catch (const core::IoError&) {
  }
  termios saved{};
  if (::tcgetattr(input_fd, &saved) != 0) throw core::IoError::from_errno(errno);
  termios raw = saved;
  // The same flags as cfmakeraw(), plus IXOFF: Ctrl-C, Ctrl-Z and Ctrl-S arrive as bytes instead
  // of raising signals or stopping output, and Enter stays a carriage return.
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  // From here "\n" moves down without going back to the first column.
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // read() waits for at least one byte, with no timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  make_wake_pipe();
  const bool keyboard = keyboard_protocols_wanted();
  // The same sequence as restore() writes piece by piece; keep the two in step.
  std::string restore(kResetModes);
  restore += kMouseOff;
  if (keyboard) restore += kPopKeyboard;
  restore += kShowCursor;
  restore += kLeaveScreen;
  // These fields must be complete before owned is set and the handlers go in, since a handler may
  // read them at any moment after that.
  globals.input_fd = input_fd;
  globals.output_fd = output_fd;
  globals.saved = saved;
  globals.keyboard = keyboard;
  globals.restore_len = restore.copy(globals.restore, sizeof(globals.restore));
  // Clears what a signal left from an earlier session; otherwise the writer would drop all output
  // and termination_signal() would report the old number.
  globals.termination.store(0);
  output_released.store(false);
  if (::tcsetattr(input_fd, TCSANOW, &raw) != 0) throw core::IoError::from_errno(errno);
  globals.owned.store(true);
  install_handlers();
  session->active = true;
  try {
    session->writer_.write(kEnterScreen);
    session->writer_.write(keyboard ? std::string(kEnterPaste) + std::string(kPushKeyboard) : std::string(kEnterPaste));
  } catch (...) {
    // The destructor's later call then finds active false and does nothing.
    session->restore();
    throw;
  }
  session->sync_updates = sync_updates_supported();
  return session;
}

TuiTerminal::~TuiTerminal() { restore(); }

TerminalSize TuiTerminal::size() const { return terminal_size(writer_.fd()); }

// Delivers 'W' for a resize and 'T' for a termination. The reader must consume the bytes, or the
// descriptor stays readable.
int TuiTerminal::wake_fd() const { return globals.wake[0]; }

void TuiTerminal::restore() noexcept {
  if (!active) return;
  active = false;
  // If a handler has already given the terminal back, only the handlers are left to remove.
  if (globals.owned.exchange(false)) {
    try {
      writer_.write(kResetModes);
    } catch (...) {
    }
    // A separate try, so that a failed reset above does not skip these.
    try {
      writer_.write(kMouseOff);
      if (globals.keyboard) writer_.write(kPopKeyboard);
      writer_.write(kShowCursor);
      writer_.write(kLeaveScreen);
    } catch (...) {
    }
    ::tcsetattr(globals.input_fd, TCSANOW, &globals.saved);
  }
  // Comes last, so that a termination signal during the steps above cannot take its default action
  // before tcsetattr() has run.
  uninstall_handlers();
}

}  // namespace tamsu::tui::terminal
