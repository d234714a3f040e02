/*
 * Runs a program on a pseudo-terminal and keeps a libvterm screen of what it draws, so that a test
 * can type, paste and click, then look at cells and text. Output is read from the master side in
 * pump, which hands it to PtyProcess::feed; that keeps the raw bytes, follows private modes and
 * passes the bytes on to VtScreen. No thread reads in the background, so the screen moves on only
 * while a test is inside pump or a call that uses it, such as wait_for, wait_exit or a write that
 * finds the terminal full.
 */
#include "tamsu/testing/pty_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <vterm.h>

extern char** environ;

namespace tamsu::testing {

// Owns the VTerm. The screen pointer belongs to that VTerm and goes away with vterm_free, so it is
// not freed separately.
struct VtScreen::Vt {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  ~Vt() {
    if (vt) vterm_free(vt);
  }
};

// libvterm takes plain C function pointers, so these are static and get their VtScreen back from
// the user pointer registered in its constructor.
struct PtyCallbacks {
  static int settermprop(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<VtScreen*>(user);
    if (prop == VTERM_PROP_ALTSCREEN) self->alt_screen_ = val->boolean;
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible_ = val->boolean;
    return 1;
  }
  // Rebuilds a sequence libvterm did not recognise, without the escape and bracket: leader "?",
  // arguments 5 and 7 and command z are stored as "?5;7z". A missing argument leaves its place
  // empty, and CSI_ARG strips the flag that marks a colon, so 4:3 is stored as "4;3".
  static int csi(const char* leader, const long args[], int argcount, const char* intermed, char command, void* user) {
    auto* self = static_cast<VtScreen*>(user);
    std::string seq = leader ? leader : "";
    for (int i = 0; i < argcount; ++i) {
      if (i > 0) seq += ';';
      if (!CSI_ARG_IS_MISSING(args[i])) seq += std::to_string(CSI_ARG(args[i]));
    }
    if (intermed) seq += intermed;
    seq += command;
    self->unknown_csi_.push_back(seq);
    return 1;
  }
  static int osc(const char* command, std::size_t len, void* user) {
    static_cast<VtScreen*>(user)->osc_.emplace_back(command, len);
    return 1;
  }
};

namespace {

// The entries are positional and must follow the field order of libvterm's struct; a null entry
// means that event is not reported.
const VTermScreenCallbacks kScreenCallbacks = {
    nullptr, nullptr, nullptr, PtyCallbacks::settermprop, nullptr, nullptr, nullptr, nullptr,
};
const VTermParserCallbacks kFallbacks = {
    nullptr, nullptr, nullptr, PtyCallbacks::csi, PtyCallbacks::osc, nullptr, nullptr,
};

// Encodes one code point as UTF-8, with six bits in each byte after the first: U+00E9 becomes c3
// a9.
std::string utf8(std::uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

}  // namespace

VtScreen::VtScreen(std::uint16_t columns, std::uint16_t rows) : vt_(std::make_unique<Vt>()) {
  // libvterm takes rows first, the reverse of the order used by this class.
  vt_->vt = vterm_new(rows, columns);
  vterm_set_utf8(vt_->vt, 1);
  vt_->screen = vterm_obtain_screen(vt_->vt);
  vterm_screen_enable_altscreen(vt_->screen, 1);
  // libvterm keeps this raw pointer, so the VtScreen must stay at the same address for as long as
  // it is fed.
  vterm_screen_set_callbacks(vt_->screen, &kScreenCallbacks, this);
  vterm_screen_set_unrecognised_fallbacks(vt_->screen, &kFallbacks, this);
  // The reset comes after the callbacks are in place, so the starting cursor visibility is
  // reported through settermprop too.
  vterm_screen_reset(vt_->screen, 1);
}

VtScreen::~VtScreen() = default;

// A sequence may be cut between two calls, because libvterm's parser keeps its state from one
// write to the next.
void VtScreen::feed(std::string_view bytes) {
  vterm_input_write(vt_->vt, bytes.data(), bytes.size());
  vterm_screen_flush_damage(vt_->screen);
}

void VtScreen::resize(std::uint16_t columns, std::uint16_t rows) { vterm_set_size(vt_->vt, rows, columns); }

PtyProcess::PtyProcess(const PtyOptions& options) : screen_(options.columns, options.rows) {
  winsize ws{};
  ws.ws_col = options.columns;
  ws.ws_row = options.rows;
  // The size goes in here so that the child sees it from its first instruction. The parent keeps
  // its slave end open as well: slave_settings reads from it, and the master does not report a
  // hangup when the child exits.
  if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
  ::tcgetattr(slave_, &initial_settings_);
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);

  // Everything the child needs is built before the fork.
  std::vector<std::string> env_strings;
  // Inherited variables that are unset or set again by the options are left out, so the child does
  // not get two entries for one name.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (const auto& u : options.unset_env) dropped |= u == name;
    for (const auto& [k, v] : options.env) dropped |= k == name;
    if (!dropped) env_strings.push_back(entry);
  }
  // A later setting of the same variable wins.
  for (std::size_t i = 0; i < options.env.size(); ++i) {
    // For A=1, B=2, A=3 the first A is skipped and the child gets B=2 and A=3.
    bool overridden = false;
    for (std::size_t j = i + 1; j < options.env.size(); ++j) overridden |= options.env[j].first == options.env[i].first;
    if (!overridden) env_strings.push_back(options.env[i].first + "=" + options.env[i].second);
  }
  // These arrays point into the strings of env_strings and args, which must not change or go away
  // before the exec.
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The child calls setsid first because only a session leader can take a controlling terminal. It
  // also makes the child's pid its process group id, which the destructor relies on to kill the
  // whole group.
  if (pid_ == 0) {
    ::setsid();
    ::ioctl(slave_, TIOCSCTTY, 0);
    ::dup2(slave_, 0);
    ::dup2(slave_, 1);
    ::dup2(slave_, 2);
    // A blocked signal mask and ignored signals survive an exec, so both are put back here;
    // otherwise the program would inherit them from the test runner.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP}) ::signal(sig, SIG_DFL);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

PtyProcess::~PtyProcess() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so
  // nothing is killed. Otherwise the group is killed first, then the pid itself, in case the child
  // has not reached setsid yet.
  if (!status_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

termios PtyProcess::slave_settings() const {
  termios t{};
  ::tcgetattr(slave_, &t);
  return t;
}

void PtyProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The master is non-blocking. When it is full, the child may itself be stuck writing output,
      // so reading that output here lets both sides go on.
      if (errno == EAGAIN) {
        pump(std::chrono::milliseconds(5));
        continue;
      }
      throw std::runtime_error("write to the pseudo-terminal failed");
    }
    // A write may take only part of the bytes; the loop sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The bracketed paste markers are sent whether or not the program asked for them; mode(2004) tells
// if it did.
void PtyProcess::paste(std::string_view text) {
  write("\x1b[200~");
  write(text);
  write("\x1b[201~");
}

// Column and row count from 0 here and from 1 on the wire: button 0 at column 4, row 2 is sent as
// "<0;5;3M" when pressed and with a final "m" when released. The column comes first, while find
// and cursor give the row first.
void PtyProcess::mouse_sgr(int button_code, int column, int row, bool press) {
  write("\x1b[<" + std::to_string(button_code) + ";" + std::to_string(column + 1) + ";" + std::to_string(row + 1) +
        (press ? "M" : "m"));
}

// Setting the size on the master makes the kernel send SIGWINCH to the foreground process group.
// The screen must change with it, or the redraw would be laid out at the old size.
void PtyProcess::resize(std::uint16_t columns, std::uint16_t rows) {
  winsize ws{};
  ws.ws_col = columns;
  ws.ws_row = rows;
  ::ioctl(master_, TIOCSWINSZ, &ws);
  screen_.resize(columns, rows);
}

void PtyProcess::feed(std::string_view bytes) {
  output_.append(bytes);
  // Private modes, followed here because libvterm keeps some to itself.
  mode_scan_.append(bytes);
  std::size_t i = 0, keep_from = mode_scan_.size();
  while (true) {
    const auto at = mode_scan_.find("\x1b[?", i);
    if (at == std::string::npos) break;
    std::size_t j = at + 3;
    // Each semicolon starts a new number at 0, so "?1049;2004h" yields 1049 and 2004.
    std::vector<int> numbers{0};
    while (j < mode_scan_.size() && ((mode_scan_[j] >= '0' && mode_scan_[j] <= '9') || mode_scan_[j] == ';')) {
      if (mode_scan_[j] == ';') {
        numbers.push_back(0);
      } else {
        numbers.back() = numbers.back() * 10 + (mode_scan_[j] - '0');
      }
      ++j;
    }
    // The buffer ended before the final letter, as with "?25" when the "l" is still to come. The
    // sequence is kept from its escape and scanned again with the next bytes.
    if (j >= mode_scan_.size()) {
      keep_from = at;
      break;
    }
    if (mode_scan_[j] == 'h' || mode_scan_[j] == 'l') {
      for (int n : numbers) {
        modes_[n] = mode_scan_[j] == 'h';
        mode_changes_.push_back({n, mode_scan_[j] == 'h'});
      }
    }
    i = j;
  }
  mode_scan_ = keep_from < mode_scan_.size() ? mode_scan_.substr(keep_from) : std::string();
  // The screen gets the new bytes only, not mode_scan_, whose kept tail it has already seen.
  screen_.feed(bytes);
}

// Waits at most this long for the first bytes, then reads until nothing is left. A time-out or an
// interrupted poll simply returns, and callers loop on their own deadline.
void PtyProcess::pump(std::chrono::milliseconds wait) {
  pollfd fd{master_, POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return;
    feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

bool PtyProcess::wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The condition is tested before the deadline, so it gets one last look after the final pump
    // and can succeed even with a zero timeout.
    if (condition()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    pump(
        std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), std::chrono::milliseconds(20)));
  }
}

// The text must lie within one row, and text already on the screen counts at once.
bool PtyProcess::wait_for_text(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for([&] { return find(text).has_value(); }, timeout);
}

// Returns the raw wait status, not the exit code: exit code 3 comes back as 768, to be taken apart
// with WIFEXITED and WEXITSTATUS. The result is kept because a child can be reaped just once.
std::optional<int> PtyProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Picks up what the child wrote just before it ended.
      pump(std::chrono::milliseconds(0));
      status_ = st;
      return status_;
    }
    // Reading while waiting keeps a child with much output from blocking on a full terminal and
    // never exiting.
    pump(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

int VtScreen::rows() const {
  int r = 0, c = 0;
  vterm_get_size(vt_->vt, &r, &c);
  return r;
}

int VtScreen::columns() const {
  int r = 0, c = 0;
  vterm_get_size(vt_->vt, &r, &c);
  return c;
}

Cell VtScreen::cell(int row, int column) const {
  VTermScreenCell c{};
  Cell out;
  // A position outside the screen gives a default Cell.
  if (!vterm_screen_get_cell(vt_->screen, VTermPos{row, column}, &c)) return out;
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i) out.text += utf8(c.chars[i]);
  // A cell never written to reads as a space, so columns stay aligned in row_text.
  if (out.text.empty() && c.width != 0) out.text = " ";
  // libvterm marks the second half of a wide character with -1. Its text is emptied so that the
  // character appears once in row_text.
  if (c.chars[0] == static_cast<uint32_t>(-1)) out.text.clear();
  out.bold = c.attrs.bold;
  out.italic = c.attrs.italic;
  out.reverse = c.attrs.reverse;
  // The colour is taken by value because the conversion rewrites it in place. Red 255, green 128,
  // blue 0 becomes 0xff8000, and the terminal's default colour becomes nullopt.
  auto colour = [&](VTermColor col, bool is_default) -> std::optional<std::uint32_t> {
    if (is_default) return std::nullopt;
    vterm_screen_convert_color_to_rgb(vt_->screen, &col);
    return (std::uint32_t{col.rgb.red} << 16) | (std::uint32_t{col.rgb.green} << 8) | col.rgb.blue;
  };
  out.fg = colour(c.fg, VTERM_COLOR_IS_DEFAULT_FG(&c.fg));
  out.bg = colour(c.bg, VTERM_COLOR_IS_DEFAULT_BG(&c.bg));
  return out;
}

// Trailing spaces are dropped, so a search through find for text that ends in spaces fails at the
// end of a row.
std::string VtScreen::row_text(int row) const {
  std::string out;
  for (int c = 0; c < columns(); ++c) out += cell(row, c).text;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string VtScreen::screen_text() const {
  std::string out;
  for (int r = 0; r < rows(); ++r) {
    if (r > 0) out += '\n';
    out += row_text(r);
  }
  return out;
}

std::optional<std::pair<int, int>> VtScreen::find(std::string_view text) const {
  for (int r = 0; r < rows(); ++r) {
    const std::string line = row_text(r);
    const auto at = line.find(text);
    if (at == std::string::npos) continue;
    // Column in cells: count the characters before the match.
    int column = 0;
    for (std::size_t i = 0; i < at; ++i) column += (static_cast<unsigned char>(line[i]) & 0xc0) != 0x80;
    return std::make_pair(r, column);
  }
  return std::nullopt;
}

std::pair<int, int> VtScreen::cursor() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_->vt), &pos);
  return {pos.row, pos.col};
}

// A mode the program never touched reads as false, so mode(25) is false until the program sends
// it, even though the cursor starts visible.
bool PtyProcess::mode(int private_mode) const {
  auto it = modes_.find(private_mode);
  return it != modes_.end() && it->second;
}

}  // namespace tamsu::testing
