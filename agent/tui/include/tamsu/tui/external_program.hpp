#pragma once
// The outside programs the UI waits for on its own task (git, fd, the
// clipboard readers): standard input from the null device, output captured,
// and a time limit, so a hung program costs at most that limit.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/process/child.hpp"

namespace tamsu::tui {

// Nothing when the program cannot be started, did not end within `limit` or
// before `cancel` (its group is ended then); `started` tells the two apart.
std::optional<core::process::RunOutput> run_program(const std::string& program, std::vector<std::string> args,
                                                    std::chrono::milliseconds limit,
                                                    const std::optional<std::filesystem::path>& cwd = std::nullopt,
                                                    bool* started = nullptr,
                                                    std::optional<core::CancellationToken> cancel = std::nullopt);

// Bytes as UTF-8, every broken sequence as U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tamsu::tui
