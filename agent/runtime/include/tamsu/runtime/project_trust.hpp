#pragma once
// Which projects the user trusts to run code they name.
//
// A project folder is outside input (a cloned repository): its extension
// folders, its settings' `extensions` entries and the packages only its
// settings name are honoured once the user has trusted the project. The
// list lives in the global settings folder ("trusted-projects.json"), never
// in a project, and holds canonical project roots, so a moved project must be
// trusted again. The front ends ask the question; these only keep the answer.

#include <filesystem>

namespace tamsu::runtime {

// The canonical root of the project that `cwd` belongs to (the project root,
// else `cwd` itself).
std::filesystem::path trusted_project_key(const std::filesystem::path& cwd);

// The list's file.
std::filesystem::path trust_list_path();

// True when that root is on the list. A missing or unreadable list trusts nothing.
bool is_project_trusted(const std::filesystem::path& cwd);

// Adds the root to the list (atomic write, mode 0600). Throws IoError, also
// when an existing list cannot be read (it is not replaced then).
void trust_project(const std::filesystem::path& cwd);

}  // namespace tamsu::runtime
