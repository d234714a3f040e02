#pragma once
// A small program around the UI driver with a scripted controller, run on a
// pseudo-terminal by the harness tests. The test executable runs it in place
// of its tests when TAMSU_TUI_TEST_HOST is set (see pty_test.cpp's main).
//
// TAMSU_TUI_TEST_HOST names the script: "idle" shows the start-up screen and
// waits; "long" adds sixty notes, more than the screen holds; "close" drops
// the command channel after its first commands; "segv" crashes with a real
// invalid access; "overflow" recurses until the stack runs out; "log" writes
// to the logger and to standard error while drawing (TAMSU_TUI_TEST_DEBUG_LOG
// names the driver's debug log). Submissions are written, one name per line,
// to the descriptor TAMSU_TUI_TEST_SIDE_FD when it is set.

namespace tamsu::tui::testing {

int run_tui_host();

}  // namespace tamsu::tui::testing
