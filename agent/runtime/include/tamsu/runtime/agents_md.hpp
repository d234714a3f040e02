#pragma once
// The project instructions of a working directory: the global AGENTS.md, then
// AGENTS.md (else CLAUDE.md) of each folder from the repository root down to
// the working directory, joined by "\n\n---\n\n".

#include <filesystem>
#include <optional>
#include <string>

namespace tamsu::runtime::agents_md {

// None when no file was read. The walk up from `cwd` stops at the folder
// holding ".git", at the home folder (its parents are never visited) or at
// the root. A file is read only when it is a regular file owned by the
// current user or by root and holds valid UTF-8, so another user's
// /tmp/AGENTS.md or a FIFO of that name is skipped. Never fails.
std::optional<std::string> load_agents_md(const std::filesystem::path& cwd);

}  // namespace tamsu::runtime::agents_md
