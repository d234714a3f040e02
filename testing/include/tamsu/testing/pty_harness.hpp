#pragma once
// Runs a program on a real pseudo-terminal and shows its output on a real
// terminal emulator (libvterm), so tests assert on screen cells rather than
// on escape strings. Input (keys, pastes, mouse reports) is written to the
// master side; waits take a deadline and a screen condition, never a fixed
// sleep.
//
// libvterm 0.1.4 swallows modes 1006, 2004 and 2026, so the harness follows
// "CSI ? n h/l" in the byte stream itself, and collects OSC payloads and the
// sequences libvterm does not know (the keyboard protocol requests).

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::testing {

struct Cell {
  std::string text;  // the cell's characters; "" for the right half of a wide one
  bool bold = false, italic = false, reverse = false;
  std::optional<std::uint32_t> fg, bg;  // 0xRRGGBB; absent for the default colour
};

struct ModeChange {
  int mode = 0;
  bool set = false;
};

// A terminal emulator in memory: bytes in, cells out.
class VtScreen {
 public:
  VtScreen(std::uint16_t columns, std::uint16_t rows);
  ~VtScreen();
  VtScreen(const VtScreen&) = delete;
  VtScreen& operator=(const VtScreen&) = delete;

  void feed(std::string_view bytes);
  void resize(std::uint16_t columns, std::uint16_t rows);

  Cell cell(int row, int column) const;
  std::string row_text(int row) const;                                   // trailing blanks dropped
  std::string screen_text() const;                                       // rows joined with '\n'
  std::optional<std::pair<int, int>> find(std::string_view text) const;  // row, column
  std::pair<int, int> cursor() const;                                    // row, column
  bool cursor_visible() const { return cursor_visible_; }
  bool alternate_screen() const { return alt_screen_; }
  int rows() const;
  int columns() const;
  const std::vector<std::string>& osc_payloads() const { return osc_; }
  // Unknown CSI sequences as "<leader><args><intermediates><final>", e.g. ">1u".
  const std::vector<std::string>& unknown_csi() const { return unknown_csi_; }

 private:
  struct Vt;
  std::unique_ptr<Vt> vt_;
  std::vector<std::string> osc_;
  std::vector<std::string> unknown_csi_;
  bool alt_screen_ = false;
  bool cursor_visible_ = true;
  friend struct PtyCallbacks;
};

struct PtyOptions {
  std::vector<std::string> argv;                         // argv[0] is a path or a name on PATH
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) this environment
  std::vector<std::string> unset_env;
  std::uint16_t columns = 80, rows = 24;
};

class PtyProcess {
 public:
  // Starts the program with the slave as its controlling terminal and its
  // standard streams. Throws std::runtime_error when it cannot.
  explicit PtyProcess(const PtyOptions& options);
  ~PtyProcess();  // kills the process group if it still runs
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return pid_; }
  // A descriptor of the slave kept by the harness: its settings are the
  // terminal's settings.
  termios slave_settings() const;
  // The settings the terminal had before the program started, taken before
  // the fork: the program may have changed them by the time a test looks.
  const termios& initial_settings() const { return initial_settings_; }

  void write(std::string_view bytes);
  void paste(std::string_view text);  // bracketed
  // An SGR mouse report; column and row zero-based.
  void mouse_sgr(int button_code, int column, int row, bool press = true);
  void resize(std::uint16_t columns, std::uint16_t rows);

  // Reads output until the condition holds or the deadline passes.
  bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool wait_for_text(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the program to end, reading its output meanwhile; the wait
  // status, or nothing at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  const VtScreen& screen() const { return screen_; }
  // Shorthands of the screen's.
  std::string screen_text() const { return screen_.screen_text(); }
  std::optional<std::pair<int, int>> find(std::string_view text) const { return screen_.find(text); }
  Cell cell(int row, int column) const { return screen_.cell(row, column); }
  std::pair<int, int> cursor() const { return screen_.cursor(); }
  bool cursor_visible() const { return screen_.cursor_visible(); }
  bool alternate_screen() const { return screen_.alternate_screen(); }

  // What the byte stream said beside the screen.
  const std::string& output() const { return output_; }
  bool mode(int private_mode) const;  // last "CSI ? n h/l" seen
  const std::vector<ModeChange>& mode_changes() const { return mode_changes_; }
  const std::vector<std::string>& osc_payloads() const { return screen_.osc_payloads(); }
  const std::vector<std::string>& unknown_csi() const { return screen_.unknown_csi(); }

 private:
  void pump(std::chrono::milliseconds wait);
  void feed(std::string_view bytes);

  termios initial_settings_{};
  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  std::optional<int> status_;
  VtScreen screen_;
  std::string output_;
  std::string mode_scan_;  // an unfinished "CSI ?" from the last read
  std::map<int, bool> modes_;
  std::vector<ModeChange> mode_changes_;
};

}  // namespace tamsu::testing
