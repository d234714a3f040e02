#pragma once
// The workspace rule of the writing tools, and reaching a file beneath the
// workspace without following links out of it.
//
// The check works on canonical paths, but the file system work comes later:
// a concurrent command can swap a checked folder for a link to the outside in
// between with one rename. So a confined write walks from the workspace root
// one open folder at a time; a link met on the way is followed only while it
// stays beneath the root and out of every .git folder, and the file is then
// read and replaced relative to the folder the walk reached.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "file_io.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::tools::detail {

// The canonical form of a write target: links and ".." resolved, a missing
// tail judged by its nearest existing ancestor, a dangling link by where it
// points. Throws TamsuError (Io, or the Tool errors of the write-path rule).
std::filesystem::path canonical_write_target(const std::filesystem::path& target);

// True when `path` starts with `root`, component by component.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& root);

// True for ".git" in any letter case: a case-insensitive file system opens
// the same folder under every spelling.
bool is_git_folder_name(std::string_view name);

// Where a checked write goes.
struct WriteTarget {
  std::filesystem::path path;                 // the target as the caller resolved it
  std::optional<std::filesystem::path> root;  // the workspace root when the write is confined to it
  std::filesystem::path relative;             // the canonical target below the root (confined only)
};

// The workspace rule of ensure_write_allowed (nothing in yolo mode); with
// `refuse_git` also the repository rule: nothing inside a .git folder of the
// workspace, whose settings and hooks git runs as code. Throws TamsuError.
WriteTarget check_write_target(const ToolContext& ctx, const std::filesystem::path& target, std::string_view label,
                               bool refuse_git);

// An entry of a folder reached beneath the workspace root.
struct BeneathEntry {
  core::UniqueFd dir;          // the folder (an O_PATH descriptor)
  std::string name;            // the entry: not a link (links are resolved), possibly missing
  std::filesystem::path path;  // the root joined with the components walked, for messages
};

// Walks `relative` from `root`, creating missing folders when asked. Links
// are followed only while they stay beneath the root; no folder or entry
// named .git is entered. Throws TamsuError of the Tool kind with the rule's
// refusal (naming `label`) for a walk that would leave the workspace or
// enter a .git folder, core::IoError for everything else.
BeneathEntry open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative, bool create_folders,
                          std::string_view label);

// Replaces the entry's content as replace_file_content does (write.cpp),
// relative to its folder. Throws core::IoError.
void replace_entry_content(const BeneathEntry& entry, std::string_view content);

}  // namespace tamsu::tools::detail
