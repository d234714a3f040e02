/*
 * Lists a directory as an indented tree, leaving out dot names and names matched by the root's
 * .gitignore. The execute method resolves the path and limit, then a blocking job checks the root,
 * reads the patterns once and starts list_dir_recursive. That call adds to one list of lines and
 * one count shared by all levels, and its true result means the limit stopped the walk, which
 * becomes the truncated flag.
 */
#include "tamsu/tools/ls.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "args.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/storage/local_paths.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/text.hpp"

namespace tamsu::tools {

using core::TamsuError;

std::string_view LsTool::description() const {
  return "List directory contents in a tree-like format. Recursively lists up to depth 3. Respects .gitignore when "
         "possible.";
}

nlohmann::json LsTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"path", {{"type", "string"}, {"description", "Directory to list (default: current directory)"}}},
            {"limit", {{"type", "number"}, {"description", "Maximum number of entries to return (default: 500)"}}}}}};
}

namespace ls {

namespace {

struct Entry {
  std::string name;  // raw bytes
  bool is_dir = false;
};

// Two forms are known: an exact name, and a leading * that matches any name ending in the rest, so
// *.log matches a.log and a lone * matches everything. The comparison uses the entry's own name,
// not its path, so a pattern applies at every depth.
bool ignored(const std::string& name, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) {
    if (p == name) return true;
    if (!p.empty() && p[0] == '*') {
      std::string_view rest(p.data() + 1, p.size() - 1);
      if (name.size() >= rest.size() && name.compare(name.size() - rest.size(), rest.size(), rest) == 0) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> read_ignore_patterns(const std::filesystem::path& dir) {
  std::vector<std::string> patterns;
  std::ifstream in(dir / ".gitignore", std::ios::binary);
  if (!in) return patterns;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return patterns;
  std::string text = buffer.str();
  // Read as UTF-8 text: a file that is not is treated as unreadable.
  if (utf8_lossy(text) != text) return patterns;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    start = lf == std::string::npos ? text.size() : lf + 1;
    // The \r has to go before the slashes: "build/\r" becomes "build/" here and then "build". In
    // the other order the slash would not be at the end and would stay.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    while (!line.empty() && line.back() == '/') line.pop_back();
    patterns.push_back(std::move(line));
  }
  return patterns;
}

// Returns true only when max stopped the walk. A directory that cannot be opened counts as
// finished, so its siblings are still listed.
bool list_dir_recursive(const std::filesystem::path& dir, const std::string& prefix, unsigned depth, std::uint64_t max,
                        std::uint64_t& count, std::vector<std::string>& lines,
                        const std::vector<std::string>& patterns) {
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) return false;
  std::vector<Entry> entries;
  while (dirent* d = ::readdir(handle)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = false;
    if (d->d_type == DT_DIR) {
      is_dir = true;
    } else if (d->d_type == DT_UNKNOWN) {
      // Some file systems leave the type unknown, so the entry is looked up. With lstat a symbolic
      // link does not count as a directory, just as one reported by d_type does not, so links are
      // never followed and cannot form a loop.
      struct stat st;
      is_dir = ::lstat((dir / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), is_dir});
  }
  ::closedir(handle);
  // readdir promises no order, so sorting makes the output repeatable: directories first, then
  // names by byte.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });

  for (std::size_t i = 0; i < entries.size(); ++i) {
    // With max 2 and three plain files, the third turn finds count at 2 and returns true; with
    // just two files the loop ends and the result is false.
    if (count >= max) return true;
    const Entry& e = entries[i];
    std::string name = utf8_lossy(e.name);
    if (!name.empty() && name[0] == '.') continue;
    if (ignored(name, patterns)) continue;
    const bool last = i + 1 == entries.size();
    lines.push_back(prefix + (last ? "└── " : "├── ") + name + (e.is_dir ? "/" : ""));
    ++count;
    // The root's entries are depth 0, so directories at depth 3 are shown but not opened. The raw
    // e.name builds the path, since its lossy form might not exist on disk.
    if (e.is_dir && depth != 3) {
      std::string child_prefix = prefix + (last ? "    " : "│   ");
      if (list_dir_recursive(dir / e.name, child_prefix, depth + 1, max, count, lines, patterns)) return true;
    }
  }
  return false;
}

}  // namespace ls

asio::awaitable<ToolResult> LsTool::execute(nlohmann::json args, const ToolContext& ctx,
                                            core::CancellationToken) const {
  const std::string* path_arg = detail::string_arg(args, "path");
  std::filesystem::path root =
      path_arg ? core::local_paths::resolve_local_path(ctx.cwd, *path_arg) : std::filesystem::path(ctx.cwd);
  const std::uint64_t limit = detail::u64_arg(args, "limit").value_or(kLsDefaultLimit);

  auto job = [root, limit] {
    // Unlike the lstat used for entries, stat follows a link, so the root itself may be a symbolic
    // link to a directory.
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) throw TamsuError::tool("Directory not found: " + root.string());
    if (!S_ISDIR(st.st_mode)) throw TamsuError::tool("Not a directory: " + root.string());
    auto patterns = ls::read_ignore_patterns(root);
    std::uint64_t count = 0;
    std::vector<std::string> lines;
    bool truncated = ls::list_dir_recursive(root, "", 0, limit, count, lines, patterns);
    std::string text;
    if (lines.empty()) {
      text = "Directory is empty.";
    } else {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text.push_back('\n');
        text += lines[i];
      }
    }
    return text_result_with(std::move(text), nlohmann::json{{"entryCount", count}, {"truncated", truncated}});
  };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace tamsu::tools
