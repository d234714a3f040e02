#pragma once
// A test's helper run as a new process: this same test program started again
// with one helper test selected. A forked copy of a threaded test inherits
// every lock another thread held at the fork (the allocator's among them), so
// a child that allocates can hang for good; a program started afresh holds
// none. A helper test is named `DISABLED_...`, so it runs only when asked
// for, and reads what it needs from its environment.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/core/process/child.hpp"

namespace tamsu::testing {

// Starts `test` ("Suite.DISABLED_Name") of this program alone, with this
// process's environment (`core::env::snapshot()`) and `env` on top. Its
// output goes where this process's goes; dropping the Child kills it.
core::process::Child start_helper(std::string_view test,
                                  const std::vector<std::pair<std::string, std::string>>& env = {});

// Waits for a started helper: its exit code (0 when its test passed), or 128
// plus the signal that ended it.
int wait_helper(core::process::Child& helper);

// Starts `test` and waits for it.
int run_helper(std::string_view test, const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace tamsu::testing
