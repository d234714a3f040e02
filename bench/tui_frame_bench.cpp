// Frame cost of the terminal client with a long history: a 10,000-line
// transcript at 120 x 40, each frame measured from the change through the
// projection refresh, the frame composition and the differential write into
// a counting sink (/dev/null behind the terminal writer).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tamsu/core/env.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/testing/cpu_time.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/tui/content_renderer.hpp"
#include "tamsu/tui/markdown/renderer.hpp"
#include "tamsu/tui/runtime/driver.hpp"
#include "tamsu/tui/state.hpp"

namespace {

using namespace tamsu::tui;
namespace cmd = events::cmd;
using Clock = std::chrono::steady_clock;

// Markdown through the real renderer; tool previews as plain text.
class BenchRenderer : public ContentRenderer {
 public:
  std::vector<std::string> render_markdown(std::string_view text, std::size_t width) const override {
    return markdown::MarkdownRenderer(std::string(text)).render(static_cast<std::uint16_t>(width));
  }
  std::string format_tool_call_title(std::string_view name, std::string_view args) const override {
    return std::string(name) + " " + std::string(args.substr(0, 40));
  }
  std::string format_tool_call_content(std::string_view, std::string_view args, bool) const override {
    return std::string(args);
  }
  std::string format_tool_result_content(std::string_view, const std::vector<tamsu::core::types::ContentBlock>&,
                                         const nlohmann::json*, const std::optional<std::string>&, bool,
                                         bool) const override {
    return "result";
  }
  std::string format_bash_visual_result_content(const BashVisualResult&) const override { return "result"; }
  std::string format_live_bash_result_content(std::string_view live, bool, std::size_t,
                                              const std::optional<std::string>& elapsed) const override {
    return std::string(live) + elapsed.value_or("");
  }
};

// Results of one measurement, with times in milliseconds. The CPU fields stay 0 when no CPU
// samples were given, and report() then leaves them out.
struct Figures {
  double median_ms = 0, p99_ms = 0;
  // The frame thread's CPU time: on a loaded machine wall time also counts
  // the time other processes ran.
  double cpu_median_ms = 0, cpu_p99_ms = 0;
  // A mean over the run, unlike the times, which are order statistics.
  double bytes_per_frame = 0;
};

// Needs a sorted vector with at least one value. For an even count it takes the upper of the two
// middle values: 300 samples give index 150.
double median(const std::vector<double>& sorted) { return sorted[sorted.size() / 2]; }
// Also needs sorted, non-empty input. With 300 samples the index is 300 * 99 / 100 = 297, so two
// slower frames lie above it; with 40 samples it is 39, which is simply the slowest frame.
double p99(const std::vector<double>& sorted) { return sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)]; }

// The vectors are taken by value so they can be sorted here. Wall and CPU times are sorted
// separately, so the two medians may come from different frames.
Figures summarise(std::vector<double> ms, std::uint64_t bytes, std::vector<double> cpu_ms = {}) {
  std::sort(ms.begin(), ms.end());
  Figures f;
  f.median_ms = median(ms);
  f.p99_ms = p99(ms);
  if (!cpu_ms.empty()) {
    std::sort(cpu_ms.begin(), cpu_ms.end());
    f.cpu_median_ms = median(cpu_ms);
    f.cpu_p99_ms = p99(cpu_ms);
  }
  f.bytes_per_frame = static_cast<double>(bytes) / static_cast<double>(ms.size());
  return f;
}

// Owns a terminal state filled with the long history, plus the renderer and writer its frames go
// through. All measurements on one instance share that state, so each one starts from what the one
// before left behind.
class Bench {
 public:
  // The writer is built from sink_, which works because sink_ is declared, and so initialised,
  // before out_.
  explicit Bench(std::string cwd = "") : sink_(::open("/dev/null", O_WRONLY | O_CLOEXEC)), out_(sink_) {
    events::TuiAppConfig config;
    config.cwd = cwd;
    config.header = "Tamsu benchmark";
    config.input_placeholder = "Ask anything";
    config.footer = {"~/project", "model bench", "42%/200k", "mode default/ask"};
    state_ = std::make_unique<TuiState>(std::move(config), 120, 40, std::make_shared<BenchRenderer>());
    // 417 turns of 24 rendered lines each: about 10,000 transcript rows.
    for (std::uint32_t turn = 0; turn < 417; ++turn) {
      state_->apply_command(cmd::TurnStarted{turn});
      std::string answer;
      for (int line = 0; line < 12; ++line) {
        answer += "Line " + std::to_string(line) + " of answer " + std::to_string(turn) +
                  " with **some** words and `code` in it.\n\n";
      }
      // Each answer arrives as a single delta and its turn is completed at once, so no turn is
      // still streaming when measuring begins.
      state_->apply_command(cmd::TextDelta{answer});
      state_->apply_command(cmd::TurnCompleted{});
    }
    // The first frame is drawn before the row count is read, and it gives later frames a drawn
    // screen to be compared with.
    frame();
    std::printf("transcript rows: %zu\n", state_->projection.rows().size());
  }
  ~Bench() { ::close(sink_); }

  // One frame after `change`: time and bytes.
  void frame() { runtime::render_now(out_, true, renderer_, *state_); }

  // Applies the change and draws one frame per run, timing both together. The change gets the
  // run's index, so callers can vary their input or alternate between two steps.
  Figures measure(int runs, const std::function<void(int)>& change) {
    std::vector<double> ms, cpu_ms;
    // The writer's count runs on from earlier frames, so only the difference from this point
    // belongs to the measurement.
    const auto bytes_before = out_.bytes_written();
    for (int i = 0; i < runs; ++i) {
      const auto start = Clock::now();
      const auto cpu_start = tamsu::testing::thread_cpu_time();
      change(i);
      // Set on each run so that a change which does nothing, as in the unchanged case, still asks
      // for a frame.
      state_->needs_render = true;
      frame();
      // The CPU clock is started last and read first, so its interval lies inside the wall
      // interval.
      cpu_ms.push_back(
          std::chrono::duration<double, std::milli>(tamsu::testing::thread_cpu_time() - cpu_start).count());
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return summarise(std::move(ms), out_.bytes_written() - bytes_before, std::move(cpu_ms));
  }

  TuiState& state() { return *state_; }

 private:
  // Must stay declared before out_, which is constructed from it.
  int sink_;
  tamsu::tui::terminal::TerminalWriter out_;
  frame::TuiRenderer renderer_;
  std::unique_ptr<TuiState> state_;
};

// A full_bytes of 0 means there is no repaint to compare with, and the percentage is left out.
// Otherwise 500 bytes against 10,000 prints as 5.0%.
void report(const char* what, const Figures& f, double full_bytes) {
  std::printf("%-34s median %7.3f ms  p99 %7.3f ms  %9.0f bytes/frame", what, f.median_ms, f.p99_ms, f.bytes_per_frame);
  if (full_bytes > 0) std::printf("  (%5.1f%% of a full repaint)", 100.0 * f.bytes_per_frame / full_bytes);
  if (f.cpu_p99_ms > 0) std::printf("  cpu median %7.3f ms  p99 %7.3f ms", f.cpu_median_ms, f.cpu_p99_ms);
  std::printf("\n");
}

}  // namespace

// A project of 20,000 files in 200 folders.
void make_tree(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / ".git");
  for (int d = 0; d < 200; ++d) {
    const auto dir = root / ("dir" + std::to_string(d));
    std::filesystem::create_directories(dir);
    // Each temporary stream creates an empty file and closes it at once, so the 20,000 files never
    // hold more than one descriptor here.
    for (int f = 0; f < 100; ++f) std::ofstream(dir / ("file_" + std::to_string(d) + "_" + std::to_string(f) + ".txt"));
  }
}

// Types "@file_1" into a new client rooted at the tree, then times single keystrokes that change
// the query.
void file_menu_keystrokes(const std::filesystem::path& root, const char* what) {
  Bench bench(root.string());
  for (char32_t c : std::u32string(U"@file_1")) {
    bench.state().on_key(tamsu::tui::terminal::KeyEvent::character(c));
  }
  // Draws the typed query untimed, so the first display of the menu is not counted in the samples.
  bench.frame();
  // Run 0 makes the query "@file_12" and run 1 takes it back to "@file_1", so the text never grows
  // over the 40 runs.
  const auto f = bench.measure(40, [&](int i) {
    using tamsu::tui::terminal::KeyCode;
    using tamsu::tui::terminal::KeyEvent;
    // Alternate one more character and its removal: every step lists again.
    bench.state().on_key(i % 2 == 0 ? KeyEvent::character('2') : KeyEvent::key(KeyCode::Backspace));
  });
  report(what, f, 0);
}

// Times fdfind alone as a child process, from start to return, as a reference for the menu
// figures. Returns the median in milliseconds, or -1 if a run throws.
double bare_fd_ms(const std::filesystem::path& root) {
  std::vector<double> ms;
  for (int i = 0; i < 40; ++i) {
    tamsu::core::process::Command c;
    c.program = "fdfind";
    // The last argument alternates between the two names the menu keystrokes ask for, without the
    // "@". The "--" before it ends the options.
    c.args = {"--base-directory",
              root.string(),
              "--max-results",
              "64",
              "--type",
              "f",
              "--type",
              "d",
              "--hidden",
              "--exclude",
              ".git",
              "--",
              i % 2 == 0 ? "file_12" : "file_1"};
    const auto start = Clock::now();
    try {
      tamsu::core::process::run(c);
    } catch (const std::exception&) {
      // One failure drops the samples gathered so far, and main then prints -1.000 as the median.
      return -1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

int main() {
  Bench bench;
  constexpr int kRuns = 300;
  // Goes first because its bytes per frame are the base for the percentages in the later reports.
  const auto full = bench.measure(kRuns, [&](int) { bench.state().full_repaint = true; });
  // The change is empty, so this is the cost of a frame alone. Its p99 is also the divisor in the
  // streamed delta summary.
  const auto unchanged = bench.measure(kRuns, [](int) {});
  const auto input = bench.measure(
      kRuns, [&](int i) { bench.state().apply_command(cmd::SetInput{"a question that grows " + std::to_string(i)}); });
  // Cycles through a to z. The input is not cleared beforehand, so the keys act on the text left
  // by the SetInput runs.
  const auto key = bench.measure(kRuns, [&](int i) {
    tamsu::tui::terminal::KeyEvent k;
    k.code = tamsu::tui::terminal::KeyCode::Char;
    k.ch = static_cast<char32_t>('a' + i % 26);
    bench.state().on_key(k);
  });
  // Clears the input and draws once, so neither the text left by the key presses nor its removal
  // weighs on the streaming frames.
  bench.state().apply_command(cmd::SetInput{""});
  bench.frame();
  // The history used turns 0 to 416, so 417 is the next number. The turn's start and first text
  // are drawn before timing begins.
  bench.state().apply_command(cmd::TurnStarted{417});
  bench.state().apply_command(cmd::TextDelta{"The answer starts"});
  bench.frame();
  // Every tenth delta (i = 9, 19 and so on) ends the paragraph, so the 300 runs make 30 paragraphs
  // instead of one that keeps growing.
  const auto delta = bench.measure(
      kRuns, [&](int i) { bench.state().apply_command(cmd::TextDelta{i % 10 == 9 ? " words.\n\n" : " more"}); });
  // The call is taken through start, arguments and running within the still open turn, and drawn
  // once, so the ticks below find a running tool.
  bench.state().apply_command(cmd::ToolCallStarted{"call-1", "bash"});
  bench.state().apply_command(cmd::ToolCallArgsDelta{"call-1", "{\"command\":\"sleep 10\"}"});
  bench.state().apply_command(cmd::ToolRunning{"call-1"});
  bench.frame();
  const auto tick = bench.measure(kRuns, [&](int) { bench.state().on_tick(); });

  report("full repaint", full, 0);
  report("unchanged history, no change", unchanged, full.bytes_per_frame);
  report("input change (SetInput)", input, full.bytes_per_frame);
  report("key press (printable, on_key)", key, full.bytes_per_frame);
  report("streamed delta", delta, full.bytes_per_frame);
  report("running-tool tick", tick, full.bytes_per_frame);
  // The floor of a delta's frame: a frame composed and written with no change
  // to the transcript.
  std::printf("streamed delta p99 %.3f ms, %.2fx the unchanged frame's p99 %.3f ms (goal: p99 <= 1 ms)\n", delta.p99_ms,
              delta.p99_ms / unchanged.p99_ms, unchanged.p99_ms);

  tamsu::testing::TempDir dir;
  const auto root = dir.path() / "project";
  make_tree(root);
  file_menu_keystrokes(root, "file menu keystroke, fdfind");
  {
    // The "empty" folder is never created, so no program can be found through PATH and the menu
    // has to list files without fdfind. The inner block ends the override before bare_fd_ms, which
    // needs the real PATH.
    tamsu::core::env::ScopedOverride no_fd("PATH", (dir.path() / "empty").string());
    file_menu_keystrokes(root, "file menu keystroke, listing");
  }
  std::printf("%-34s median %7.3f ms\n", "bare fdfind, same query", bare_fd_ms(root));
}
