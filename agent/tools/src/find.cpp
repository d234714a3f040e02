/*
 * Searches a directory for regular files that match a glob by running a child program: fd first,
 * then find when fd gives no usable answer. execute checks the arguments and copies what it needs
 * into a job for run_blocking, so the search itself takes nothing from the call's context. Both
 * searches note a cancelled or timed-out child in a shared SearchRun, which the job reads
 * afterwards to pick the error. fd does its own matching, while for patterns with a slash the
 * output of find is filtered here, segment by segment.
 */
#include "tamsu/tools/find.hpp"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "args.hpp"
#include "child_process.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/storage/local_paths.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/text.hpp"

namespace tamsu::tools {

using core::IoError;
using core::TamsuError;
namespace stdfs = std::filesystem;

std::string_view FindTool::description() const {
  return "Find files matching a glob pattern. Uses fd for fast searching with .gitignore support, falls back to a "
         "basic find command.";
}

nlohmann::json FindTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"pattern",
             {{"type", "string"},
              {"description", "Glob pattern to match files, e.g. '*.rs', '**/*.json', or 'src/**/*.spec.ts'"}}},
            {"path", {{"type", "string"}, {"description", "Directory to search in (default: current directory)"}}},
            {"limit", {{"type", "number"}, {"description", "Maximum number of results (default: 1000)"}}}}},
          {"required", {"pattern"}}};
}

namespace find {

ToolResult format_results(std::vector<std::string> results, std::uint64_t limit) {
  auto formatted = format_limited_results(results, "No files found.", limit);
  // execute passes a list already cut to limit, so matchCount is the number of files kept and not
  // the number in the tree.
  return text_result_with(std::move(formatted.text),
                          nlohmann::json{{"matchCount", results.size()}, {"truncated", formatted.truncated}});
}

namespace {

// Empty segments are dropped, so "/a//b/" gives a and b, and a leading slash leaves no trace in
// the result.
std::vector<std::string_view> split_segments(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) slash = s.size();
    if (slash > start) out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool match_segments(const std::vector<std::string_view>& pat, std::size_t pi, const std::vector<std::string_view>& path,
                    std::size_t si) {
  while (pi < pat.size()) {
    if (pat[pi] == "**") {
      // Collapse repeats, then try every split.
      while (pi + 1 < pat.size() && pat[pi + 1] == "**") ++pi;
      if (pi + 1 == pat.size()) return true;
      for (std::size_t k = si; k <= path.size(); ++k) {
        if (match_segments(pat, pi + 1, path, k)) return true;
      }
      return false;
    }
    if (si >= path.size()) return false;
    // fnmatch needs null-terminated text, which a view into a longer string does not give. Flag 0
    // lets * match a leading dot, and a slash cannot occur within a segment.
    std::string p(pat[pi]), s(path[si]);
    if (::fnmatch(p.c_str(), s.c_str(), 0) != 0) return false;
    ++pi;
    ++si;
  }
  // The pattern is used up, so the path must be too: src does not match src/a.
  return si == path.size();
}

bool has_folder_part(std::string_view pattern) { return pattern.find('/') != std::string_view::npos; }

std::string_view strip_dot_slash(std::string_view pattern) {
  while (pattern.size() >= 2 && pattern.substr(0, 2) == "./") pattern.remove_prefix(2);
  return pattern;
}

// The root as a literal glob prefix.
std::string escape_glob(std::string_view text) {
  std::string out;
  for (char c : text) {
    // With these escaped, a root such as /w/a[1] becomes /w/a\[1\] and matches only itself instead
    // of acting as a character class.
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\' || c == '!')
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

struct SearchFailed {
  std::string message;
};

// Keeps at most limit nonempty lines; the last one counts even without a line feed, and a carriage
// return before the feed is cut off.
void collect_lines(std::string_view out, std::vector<std::string>& results, std::uint64_t limit) {
  std::size_t start = 0;
  while (start < out.size() && results.size() < limit) {
    std::size_t lf = out.find('\n', start);
    std::string_view line = out.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? out.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) results.push_back(utf8_lossy(line));
  }
}

struct SearchRun {
  std::vector<std::string> results;
  bool cancelled = false;
  bool timed_out = false;
};

// fd, searched in the root; nullopt when it could not be used.
std::optional<std::vector<std::string>> find_with_fd(const std::string& pattern, const stdfs::path& root,
                                                     std::uint64_t limit, const detail::ChildRunOptions& base,
                                                     SearchRun& run) {
  auto program = detail::find_program({"fd", "fdfind"});
  if (!program) return std::nullopt;
  detail::ChildCommand cmd{*program, {"--glob", "--max-results", std::to_string(limit), "--type", "f"}, root};
  if (has_folder_part(pattern)) {
    // fd matches a full-path glob against the absolute, link-free path.
    std::error_code ec;
    stdfs::path canonical = stdfs::canonical(root, ec);
    std::string_view rel = strip_dot_slash(pattern);
    // An absolute pattern is used as it stands; otherwise the escaped root goes in front, and only
    // the pattern's own wildcards stay active. If the canonical path cannot be had, root itself is
    // used.
    std::string glob = !rel.empty() && rel[0] == '/'
                           ? std::string(rel)
                           : escape_glob((ec ? root : canonical).string()) + "/" + std::string(rel);
    cmd.args.push_back("--full-path");
    cmd.args.push_back("--");
    cmd.args.push_back(glob);
  } else {
    cmd.args.push_back("--");
    cmd.args.push_back(pattern);
  }
  detail::ChildOutput out;
  try {
    out = detail::run_child(cmd, base);
  } catch (const IoError&) {
    return std::nullopt;
  }
  if (out.end == detail::ChildOutput::End::Cancelled) run.cancelled = true;
  if (out.end == detail::ChildOutput::End::TimedOut) run.timed_out = true;
  // An empty list counts as an answer to execute, so find is not started; the flags in run then
  // decide the error.
  if (run.cancelled || run.timed_out) return std::vector<std::string>{};
  std::vector<std::string> results;
  collect_lines(out.out, results, limit);
  // A search that printed results and then stumbled (an unreadable folder)
  // still found those files.
  if (out.exited_with(0) || (out.end == detail::ChildOutput::End::Exited && !results.empty())) return results;
  // Failed with nothing to show, so execute tries find. An exit code of 0 with no lines is a real
  // answer and was returned above.
  return std::nullopt;
}

// options is a copy, so the enough callback set here, which refers to locals of this call, never
// reaches the caller's options.
std::vector<std::string> find_with_find(const std::string& pattern, const stdfs::path& root, std::uint64_t limit,
                                        detail::ChildRunOptions options, SearchRun& run) {
  auto program = detail::find_program({"find"});
  if (!program) throw SearchFailed{IoError::from_errno(ENOENT).message()};
  const bool by_path = has_folder_part(pattern);
  detail::ChildCommand cmd{*program, {root.string(), "-type", "f"}, std::nullopt};
  if (!by_path) {
    cmd.args.push_back("-name");
    cmd.args.push_back(pattern);
  }
  std::string_view rel_pattern = strip_dot_slash(pattern);
  const bool absolute_pattern = !rel_pattern.empty() && rel_pattern[0] == '/';
  std::string root_text = root.string();

  std::vector<std::string> results;
  std::size_t parsed = 0;
  auto accept = [&](std::string_view line) {
    if (line.empty()) return;
    if (by_path) {
      std::string_view rel = line;
      if (!absolute_pattern) {
        // find prints paths under the root it was given: with root /w, /w/src/a.cpp is compared as
        // src/a.cpp. An absolute pattern is compared with the full line.
        if (rel.substr(0, root_text.size()) == root_text) rel.remove_prefix(root_text.size());
        while (!rel.empty() && rel[0] == '/') rel.remove_prefix(1);
        // Nothing is left when root is itself the file, so its name is compared instead.
        if (rel.empty()) rel = line.substr(line.rfind('/') == std::string_view::npos ? 0 : line.rfind('/') + 1);
      }
      if (!glob_match_path(rel_pattern, rel)) return;
    }
    results.push_back(utf8_lossy(line));
  };
  // Reads whole lines as they arrive and stops find once enough were kept.
  options.enough = [&](std::string_view out) {
    // out is the whole output so far, and parsed marks the end of the last complete line taken, so
    // no line is read twice and a half-arrived one waits for its line feed.
    while (results.size() < limit) {
      std::size_t lf = out.find('\n', parsed);
      if (lf == std::string_view::npos) break;
      std::string_view line = out.substr(parsed, lf - parsed);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      accept(line);
      parsed = lf + 1;
    }
    return results.size() >= limit;
  };
  detail::ChildOutput out;
  try {
    out = detail::run_child(cmd, options);
  } catch (const IoError& e) {
    throw SearchFailed{e.message()};
  }
  if (out.end == detail::ChildOutput::End::Cancelled) run.cancelled = true;
  if (out.end == detail::ChildOutput::End::TimedOut) run.timed_out = true;
  if (run.cancelled || run.timed_out) return {};
  if (out.end != detail::ChildOutput::End::StoppedEarly) {
    // The child has ended, so this takes the complete lines not yet parsed; what follows the last
    // line feed is then a line of its own.
    options.enough(out.out);
    if (results.size() < limit && parsed < out.out.size()) {
      std::string_view last = std::string_view(out.out).substr(parsed);
      if (!last.empty() && last.back() == '\r') last.remove_suffix(1);
      accept(last);
    }
  }
  bool ok = out.end == detail::ChildOutput::End::StoppedEarly || out.exited_with(0) ||
            (out.end == detail::ChildOutput::End::Exited && !results.empty());
  if (!ok) throw SearchFailed{"find failed: " + utf8_lossy(out.err)};
  return results;
}

}  // namespace

bool glob_match_path(std::string_view pattern, std::string_view path) {
  return match_segments(split_segments(pattern), 0, split_segments(path), 0);
}

}  // namespace find

asio::awaitable<ToolResult> FindTool::execute(nlohmann::json args, const ToolContext& ctx,
                                              core::CancellationToken cancel) const {
  const std::string* pattern_arg = detail::string_arg(args, "pattern");
  if (!pattern_arg) throw TamsuError::tool("Missing 'pattern' parameter");
  std::string pattern = *pattern_arg;
  const std::string* path_arg = detail::string_arg(args, "path");
  stdfs::path root = path_arg ? core::local_paths::resolve_local_path(ctx.cwd, *path_arg) : stdfs::path(ctx.cwd);
  const std::uint64_t limit = detail::u64_arg(args, "limit").value_or(kFindDefaultLimit);

  if (cancel.is_cancelled()) throw TamsuError::aborted();
  // The deadline is fixed before the job is handed over, so time spent waiting to start counts
  // against it.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  auto job = [pattern, root, limit, cancel, deadline]() -> ToolResult {
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) throw TamsuError::tool("Directory not found: " + root.string());

    find::SearchRun run;
    detail::ChildRunOptions options;
    options.cancel = &cancel;
    options.deadline = deadline;
    auto outcome = [&]() -> std::optional<std::vector<std::string>> {
      if (auto found = find::find_with_fd(pattern, root, limit, options, run)) return found;
      if (run.cancelled || run.timed_out) return std::nullopt;
      try {
        return find::find_with_find(pattern, root, limit, options, run);
      } catch (const find::SearchFailed& failed) {
        // A failure that coincides with a stop is left to the checks below, which report the stop.
        if (run.cancelled || run.timed_out || cancel.is_cancelled()) return std::nullopt;
        throw TamsuError::tool("Find failed: " + failed.message);
      }
    }();
    // The token wins over the timer, the timer over the search.
    if (run.cancelled || cancel.is_cancelled()) throw TamsuError::aborted();
    // The clock is read again here, so a search that finished after the deadline is also reported
    // as timed out.
    if (run.timed_out || std::chrono::steady_clock::now() >= deadline) {
      throw TamsuError::tool("File search timed out. Retry in a narrower project directory.");
    }
    // outcome holds a value here: the paths that return nullopt need a cancelled or timed-out
    // state, and that threw above.
    return find::format_results(std::move(*outcome), limit);
  };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace tamsu::tools
