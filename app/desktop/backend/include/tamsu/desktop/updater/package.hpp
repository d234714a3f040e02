#pragma once
// The update package: a tar archive of the install folder. Only regular files
// and folders are unpacked, each strictly inside the folder it goes to: an
// entry that is a link, a device or a pipe, a name that is absolute or climbs
// out with "..", a damaged header or a cut-off archive refuses the whole
// package. Files keep only their read and execute bits for everyone and the
// owner's write bit; they are written to disk before the call returns.

#include <filesystem>

#include "tamsu/core/cancel.hpp"

namespace tamsu::desktop::updater {

// The two files every package carries, relative to its root.
inline constexpr const char* kDesktopProgram = "tamsu-desktop";
inline constexpr const char* kTerminalProgram = "binaries/tamsu";

// Unpacks `archive` into `root` (an empty folder) and checks that it holds
// both programs. Throws UpdateError; what was written stays for the caller
// to remove.
void unpack_package(const std::filesystem::path& archive, const std::filesystem::path& root,
                    const core::CancellationToken& cancel = {});

}  // namespace tamsu::desktop::updater
