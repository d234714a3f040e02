/*
 * Searches file contents with rg and, when rg is missing or gives no usable answer, with grep.
 * execute gathers the arguments into one Options value and moves it into a job for run_blocking.
 * Whichever program answers, its output comes back as one text, which the job splits into lines,
 * filters and cuts to the limit. A cancelled child throws Cancelled through either runner, so no
 * fallback starts, and the job turns it into the aborted error.
 */
#include "tamsu/tools/grep.hpp"

#include <sys/stat.h>

#include "args.hpp"
#include "child_process.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/storage/local_paths.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/text.hpp"

namespace tamsu::tools {

using core::IoError;
using core::TamsuError;

std::string_view GrepTool::description() const {
  return "Search file contents using ripgrep (rg). Falls back to grep -rn if rg is unavailable. Returns matching "
         "lines with file:line: prefix.";
}

nlohmann::json GrepTool::parameters_schema() const {
  auto prop = [](const char* type, const char* description) {
    return nlohmann::json{{"type", type}, {"description", description}};
  };
  return {{"type", "object"},
          {"properties",
           {{"pattern", prop("string", "Search pattern (regex or literal string)")},
            {"path", prop("string", "Directory or file to search (default: current directory)")},
            {"glob", prop("string", "Filter files by glob pattern, e.g. '*.rs' or '**/*.spec.ts'")},
            {"ignoreCase", prop("boolean", "Case-insensitive search (default: false)")},
            {"literal", prop("boolean", "Treat pattern as literal string instead of regex (default: false)")},
            {"context", prop("number", "Number of lines to show before and after each match (default: 0)")},
            {"limit", prop("number", "Maximum number of matches to return (default: 100)")}}},
          {"required", {"pattern"}}};
}

namespace grep {

const std::vector<std::string_view>& excluded_dirs() {
  static const std::vector<std::string_view> dirs = {".git", ".multi-instance-data", ".multi-instance-logs",
                                                     "node_modules", "target"};
  return dirs;
}

// Matches a folder at the start of the line, after a leading ./, or between slashes.
// target/a.rs:3:x and /w/target/a.rs:3:x are caught, while subtarget/a.rs:3:x is not, as no slash
// stands before target.
bool result_line_has_excluded_dir(std::string_view line) {
  struct Forms {
    std::string head, dotted, inner;  // "{d}/", "./{d}/", "/{d}/"
  };
  // Built on the first call and reused for later lines.
  static const std::vector<Forms> forms = [] {
    std::vector<Forms> out;
    for (auto d : excluded_dirs())
      out.push_back({std::string(d) + "/", "./" + std::string(d) + "/", "/" + std::string(d) + "/"});
    return out;
  }();
  for (const auto& f : forms) {
    if (line.substr(0, f.head.size()) == f.head || line.substr(0, f.dotted.size()) == f.dotted ||
        line.find(f.inner) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

ToolResult format_results(std::vector<std::string> lines, std::uint64_t limit) {
  auto formatted = format_limited_results(lines, "No matches found.", limit);
  return text_result_with(std::move(formatted.text),
                          nlohmann::json{{"matchCount", lines.size()}, {"truncated", formatted.truncated}});
}

namespace {

struct Options {
  std::string pattern;
  std::string path;
  std::optional<std::string> glob;
  bool ignore_case = false;
  bool literal = false;
  std::uint64_t context = 0;
  std::uint64_t limit = kGrepDefaultLimit;
};

// A cancelled search ends its whole process group at once; the call then
// fails as aborted and runs no fallback.
struct Cancelled {};

detail::ChildOutput run_capped(const detail::ChildCommand& cmd, const core::CancellationToken& cancel) {
  detail::ChildRunOptions options;
  options.stdout_cap = kGrepStreamCap;
  options.stderr_cap = kGrepStreamCap;
  options.cancel = &cancel;
  auto out = detail::run_child(cmd, options);
  // Cancellation leaves as an exception and not as a result, which keeps the callers from taking
  // partial output for an answer.
  if (out.end == detail::ChildOutput::End::Cancelled) throw Cancelled{};
  return out;
}

// Exit 1 means no match; a search that stumbled on some file (exit 2) after
// printing matches still found them.
bool usable(const detail::ChildOutput& out) {
  // An end other than a normal exit is refused even if output arrived; rg then gives way to grep,
  // and grep reports a failure.
  if (out.end != detail::ChildOutput::End::Exited) return false;
  return out.exit_code == 0 || out.exit_code == 1 || !out.out.empty();
}

std::optional<std::string> run_rg(const Options& o, const core::CancellationToken& cancel) {
  auto program = detail::find_program({"rg"});
  if (!program) return std::nullopt;
  // --max-count applies to each file and not to the whole search, so two files can give twice the
  // limit; execute makes the final cut. Files above 1M are skipped.
  detail::ChildCommand cmd{*program,
                           {"--line-number", "--no-heading", "--max-count", std::to_string(o.limit), "--max-columns",
                            "2000", "--max-filesize", "1M"},
                           std::nullopt};
  // Each folder gets two globs, one for the top of the search and one for any depth; the leading !
  // makes them exclusions.
  for (auto d : excluded_dirs()) {
    cmd.args.push_back("--glob");
    cmd.args.push_back("!" + std::string(d) + "/**");
    cmd.args.push_back("--glob");
    cmd.args.push_back("!**/" + std::string(d) + "/**");
  }
  if (o.ignore_case) cmd.args.push_back("--ignore-case");
  if (o.literal) cmd.args.push_back("--fixed-strings");
  if (o.context != 0) {
    cmd.args.push_back("--context");
    cmd.args.push_back(std::to_string(o.context));
  }
  // rg lets a later glob win over an earlier one, so this can bring back an excluded folder; the
  // line filter in execute still drops those lines.
  if (o.glob) {
    cmd.args.push_back("--glob");
    cmd.args.push_back(*o.glob);
  }
  // Ends the options, so a pattern such as -v is searched for and not obeyed.
  cmd.args.push_back("--");
  cmd.args.push_back(o.pattern);
  cmd.args.push_back(o.path);
  try {
    auto out = run_capped(cmd, cancel);
    // nullopt here and in the handler below sends execute on to grep. Exit 1 counts as usable, so
    // a search without matches ends here with empty text and grep is not run.
    if (!usable(out)) return std::nullopt;
    // out.out is a member, so a plain return would copy the text; std::move hands it over.
    return std::move(out.out);
  } catch (const IoError&) {
    return std::nullopt;
  }
}

std::string run_grep(const Options& o, const core::CancellationToken& cancel) {
  auto program = detail::find_program({"grep"});
  // grep is the last resort, so what run_rg answers with nullopt is an error here.
  if (!program) throw TamsuError::tool("Grep failed: " + IoError::from_errno(ENOENT).message());
  detail::ChildCommand cmd{*program, {"-rn"}, std::nullopt};
  if (o.ignore_case) cmd.args.push_back("-i");
  if (o.literal) cmd.args.push_back("-F");
  if (o.context != 0) {
    cmd.args.push_back("-C");
    cmd.args.push_back(std::to_string(o.context));
  }
  cmd.args.push_back("--");
  cmd.args.push_back(o.pattern);
  cmd.args.push_back(o.path);
  detail::ChildOutput out;
  try {
    out = run_capped(cmd, cancel);
  } catch (const IoError& e) {
    throw TamsuError::tool("Grep failed: " + e.message());
  }
  if (!usable(out)) throw TamsuError::tool("Grep failed: grep failed: " + utf8_lossy(out.err));
  return std::move(out.out);
}

}  // namespace

}  // namespace grep

asio::awaitable<ToolResult> GrepTool::execute(nlohmann::json args, const ToolContext& ctx,
                                              core::CancellationToken cancel) const {
  const std::string* pattern = detail::string_arg(args, "pattern");
  if (!pattern) throw TamsuError::tool("Missing 'pattern' parameter");
  grep::Options o;
  o.pattern = *pattern;
  const std::string* path_arg = detail::string_arg(args, "path");
  o.path = path_arg ? core::local_paths::resolve_local_path(ctx.cwd, *path_arg).string() : ctx.cwd;
  if (const std::string* glob = detail::string_arg(args, "glob")) o.glob = *glob;
  o.ignore_case = detail::true_arg(args, "ignoreCase");
  o.literal = detail::true_arg(args, "literal");
  o.context = detail::u64_arg(args, "context").value_or(0);
  o.limit = detail::u64_arg(args, "limit").value_or(kGrepDefaultLimit);

  if (cancel.is_cancelled()) throw TamsuError::aborted();
  // The job owns its options and token, so it holds no reference to args or ctx.
  auto job = [o = std::move(o), cancel]() -> ToolResult {
    struct stat st;
    if (::stat(o.path.c_str(), &st) != 0) throw TamsuError::tool("Path not found: " + o.path);
    std::optional<std::string> out;
    try {
      out = grep::run_rg(o, cancel);
      // A set but empty string means no matches, so out is tested for being set and not for having
      // text.
      if (!out) out = grep::run_grep(o, cancel);
    } catch (const grep::Cancelled&) {
      throw TamsuError::aborted();
    }

    // Converted before splitting, as the views below point into text and the conversion may change
    // byte positions.
    std::string text = utf8_lossy(*out);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size() && lines.size() < o.limit) {
      std::size_t lf = text.find('\n', start);
      std::string_view line =
          std::string_view(text).substr(start, lf == std::string::npos ? std::string::npos : lf - start);
      start = lf == std::string::npos ? text.size() : lf + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Skipped lines do not count toward the limit, as only kept ones enter lines.
      if (line.empty() || grep::result_line_has_excluded_dir(line)) continue;
      lines.emplace_back(line);
    }
    return grep::format_results(std::move(lines), o.limit);
  };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace tamsu::tools
