/*
 * Applies a list of exact text replacements to one file and reports the result with a diff.
 * EditTool::execute() checks the target, reads the file, finds every oldText in the unchanged
 * content, drops edits that fail or overlap, and writes the rest in one go. LineEndView lets the
 * search work on plain "\n" line ends while the replacement is written with the file's own. Bad
 * arguments and I/O errors throw, whereas a failing single edit is collected as a message and does
 * not stop the others.
 */
#include "tamsu/tools/edit.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "args.hpp"
#include "file_io.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/storage/local_paths.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/write.hpp"
#include "workspace_io.hpp"

namespace tamsu::tools {

using core::IoError;
using core::TamsuError;

std::string_view EditTool::description() const {
  return "Edit a single file using exact text replacement. Every oldText must match a unique, non-overlapping "
         "region of the original file.";
}

nlohmann::json EditTool::parameters_schema() const {
  nlohmann::json item = {{"type", "object"},
                         {"properties",
                          {{"oldText", {{"type", "string"}, {"description", "Exact text to find"}}},
                           {"newText", {{"type", "string"}, {"description", "Replacement text"}}}}},
                         {"required", {"oldText", "newText"}}};
  return {{"type", "object"},
          {"properties",
           {{"path", {{"type", "string"}, {"description", "Path to the file to edit"}}},
            {"edits", {{"type", "array"}, {"description", "One or more targeted replacements"}, {"items", item}}}}},
          {"required", {"path", "edits"}}};
}

ToolScheduling EditTool::scheduling(const nlohmann::json& args, const ToolContext& ctx) const {
  return path_argument_scheduling(args, ctx);
}

namespace {

// One edit that matched exactly once. `start` and `end` are a half-open range in the shown text,
// not in the file's bytes, and `index` is the place in the caller's array, used in the messages.
struct Planned {
  std::size_t index;
  std::string replacement;
  std::size_t start;
  std::size_t end;
  bool skipped = false;
};

// The content as the read tool shows it, each "\r\n" as "\n", with the way
// back to the file's own bytes.
class LineEndView {
 public:
  // "a\r\nb\r\n" is kept as "a\nb\n" with crlf_ = {1, 3}. The offsets are noted in rising order,
  // which the binary searches below depend on. A "\r" without a "\n" right after it stays in the
  // text.
  explicit LineEndView(std::string_view raw) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
        crlf_.push_back(text_.size());
        continue;
      }
      text_ += raw[i];
    }
  }
  const std::string& text() const { return text_; }
  bool has_crlf() const { return !crlf_.empty(); }

  // The offset in the file of the shown offset `i` (a "\n" shown for "\r\n"
  // starts at the "\r").
  std::size_t raw_offset(std::size_t i) const {
    // Adds one for each "\r" dropped before `i`. In "a\r\nb\r\n" the shown offset 2, the "b",
    // becomes 3, and the shown end 4 becomes 6, the file's size. The lower bound leaves out a pair
    // starting at `i` itself, which gives the offset of its "\r".
    return i + static_cast<std::size_t>(std::lower_bound(crlf_.begin(), crlf_.end(), i) - crlf_.begin());
  }

  // `text` with each line feed written as the file writes the line ends of
  // the shown range [start, end): the k-th line feed like the k-th line end
  // of the range, further ones like its last; a range without a line end
  // uses the end of its own line (else of the line before, else "\n").
  std::string with_file_line_ends(std::string_view text, std::size_t start, std::size_t end) const {
    std::vector<bool> ends;  // true for "\r\n"
    for (std::size_t i = start; i < end; ++i) {
      if (text_[i] == '\n') ends.push_back(is_crlf(i));
    }
    bool fallback = false;
    if (ends.empty()) {
      // The search begins at `end`, so it finds the line feed that closes the line the range
      // stands in.
      std::size_t next = text_.find('\n', end);
      if (next != std::string::npos) {
        fallback = is_crlf(next);
      } else if (std::size_t prev = start == 0 ? std::string::npos : text_.rfind('\n', start - 1);
                 prev != std::string::npos) {
        // Reached on a last line without a line end. The start == 0 case is taken out first
        // because start - 1 would wrap around.
        fallback = is_crlf(prev);
      }
    } else {
      fallback = ends.back();
    }
    std::string out;
    out.reserve(text.size());
    std::size_t seen = 0;
    for (char c : text) {
      // With a range ending its lines in "\r\n" and then "\n", a text with three line feeds gets
      // "\r\n", "\n", "\n". The text must come in without "\r\n", or the "\r" would be doubled.
      if (c == '\n' && (seen < ends.size() ? ends[seen] : fallback)) out += '\r';
      if (c == '\n') ++seen;
      out += c;
    }
    return out;
  }

 private:
  bool is_crlf(std::size_t i) const { return std::binary_search(crlf_.begin(), crlf_.end(), i); }

  std::string text_;
  std::vector<std::size_t> crlf_;  // shown offsets of the line feeds written as "\r\n"
};

// Folds line ends by the same rule as LineEndView, so that text sent with "\r\n" can match the
// shown text.
std::string without_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// The file as read: its folder stays open for the write when the edit is
// confined to the workspace.
struct Loaded {
  std::optional<detail::BeneathEntry> entry;
  std::string content;
};

}  // namespace

asio::awaitable<ToolResult> EditTool::execute(nlohmann::json args, const ToolContext& ctx,
                                              core::CancellationToken) const {
  const std::string* path_arg = detail::string_arg(args, "path");
  if (!path_arg) throw TamsuError::tool("Missing 'path' parameter");
  const std::string shown_path = *path_arg;
  std::filesystem::path path = core::local_paths::resolve_local_path(ctx.cwd, shown_path);

  // The target is checked before the edits are looked at, so a refused path is reported ahead of a
  // malformed list.
  detail::WriteTarget target = detail::check_write_target(ctx, path, "edit", true);

  const nlohmann::json* edits = detail::member(args, "edits");
  if (!edits || !edits->is_array()) throw TamsuError::tool("Missing 'edits' array");
  if (edits->empty()) throw TamsuError::tool("Empty edits array");
  // A hook that, when set, runs between the check of the target and the opening of the file.
  if (after_check_) after_check_();

  Loaded loaded;
  try {
    // The job holds its own copy of the target. Without a root the file is read by its path; with
    // one it is opened relative to the folder descriptor in `entry`, and that entry is returned so
    // the write goes through the same open folder.
    auto job = [target]() -> Loaded {
      if (!target.root) return {std::nullopt, detail::read_utf8_file(target.path)};
      detail::BeneathEntry entry = detail::open_beneath(*target.root, target.relative, false, "edit");
      struct stat st;
      core::UniqueFd fd = detail::open_regular_file_at(entry.dir.get(), entry.name, &st);
      std::string content = detail::read_utf8_fd(fd, st);
      return {std::move(entry), std::move(content)};
    };
    loaded = co_await run_blocking(std::move(job));
  } catch (const IoError& e) {
    throw TamsuError::tool("Failed to read " + path.string() + ": " + e.message());
  }
  // Refers into `loaded`, whose content has to stay in place until the diff is made at the end.
  const std::string& original = loaded.content;
  // Matched as read shows the file; without Windows line ends the view is
  // the file itself.
  const LineEndView view(original);
  const std::string& shown = view.text();

  std::vector<std::string> errors;
  std::vector<Planned> planned;
  for (std::size_t i = 0; i < edits->size(); ++i) {
    const nlohmann::json& item = (*edits)[i];
    const std::string* old_text = detail::string_arg(item, "oldText");
    const std::string* new_text = detail::string_arg(item, "newText");
    // A missing oldText ends up as the empty-text error below, while an empty newText deletes the
    // match.
    std::string needle = old_text ? *old_text : std::string();
    std::string replacement = new_text ? *new_text : std::string();
    // Done just for files with "\r\n", since the view of other files is the raw text and must be
    // matched byte for byte.
    if (view.has_crlf()) {
      needle = without_crlf(needle);
      replacement = without_crlf(replacement);
    }
    if (needle.empty()) {
      errors.push_back("Edit " + std::to_string(i) + ": oldText is empty");
      continue;
    }
    std::size_t count = 0, first = 0;
    // The search goes on after the whole match, so "aa" counts twice in "aaaa". The first offset
    // is kept, and is used only if the count stays at one.
    for (std::size_t at = shown.find(needle); at != std::string::npos; at = shown.find(needle, at + needle.size())) {
      if (count++ == 0) first = at;
    }
    if (count == 0) {
      errors.push_back("Edit " + std::to_string(i) + ": oldText not found in file");
    } else if (count > 1) {
      errors.push_back("Edit " + std::to_string(i) + ": oldText matches " + std::to_string(count) +
                       " locations (must be unique)");
    } else {
      planned.push_back({i, std::move(replacement), first, first + needle.size()});
    }
  }

  for (std::size_t x = 0; x < planned.size(); ++x) {
    for (std::size_t y = x + 1; y < planned.size(); ++y) {
      Planned& a = planned[x];
      Planned& b = planned[y];
      // Touching ranges such as [0, 3) and [3, 5) do not overlap. A pair that does is dropped on
      // both sides, and a dropped edit is still compared with later ones: if A overlaps B and B
      // overlaps C, all three are skipped with two messages.
      if (a.start < b.end && b.start < a.end) {
        errors.push_back("Edits " + std::to_string(a.index) + " and " + std::to_string(b.index) +
                         " overlap in the original file; merge nearby changes into one edit");
        a.skipped = b.skipped = true;
      }
    }
  }

  // Points into `planned`, which must not grow from here on.
  std::vector<const Planned*> order;
  for (const auto& p : planned) {
    if (!p.skipped) order.push_back(&p);
  }
  // Largest start first, so every range still refers to the original offsets.
  std::stable_sort(order.begin(), order.end(), [](const Planned* a, const Planned* b) { return a->start > b->start; });
  std::string updated = original;
  for (const Planned* p : order) {
    // The shown range is turned into file bytes: "b\n" at [2, 4) in "a\r\nb\r\n" is replaced at
    // [3, 6), "\r" included.
    const std::size_t start = view.raw_offset(p->start);
    const std::size_t end = view.raw_offset(p->end);
    updated.replace(start, end - start,
                    view.has_crlf() ? view.with_file_line_ends(p->replacement, p->start, p->end) : p->replacement);
  }
  const std::size_t applied = order.size();

  std::optional<std::string> diff;
  // Without an applicable edit the file is not written and the diff stays empty.
  if (applied > 0) {
    try {
      // Only the entry is moved out of `loaded`, because `original` still refers to its content.
      // `updated` is copied, since the diff needs it after the write.
      auto job = [path, updated, entry = std::move(loaded.entry)] {
        if (entry) {
          detail::replace_entry_content(*entry, updated);
        } else {
          replace_file_content(path, updated);
        }
      };
      co_await run_blocking(std::move(job));
    } catch (const IoError& e) {
      throw TamsuError::tool("Failed to write " + path.string() + ": " + e.message());
    }
    diff = render_diff(original, updated);
  }
  std::string text =
      "Applied " + std::to_string(applied) + "/" + std::to_string(edits->size()) + " edit(s) to " + shown_path;
  if (diff) text += "\n" + *diff;
  if (!errors.empty()) {
    text += "\nErrors:\n";
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (i) text += "\n";
      text += errors[i];
    }
  }
  nlohmann::json details = {{"path", shown_path},
                            {"applied", applied},
                            {"total", edits->size()},
                            {"errors", errors},
                            {"diff", diff ? nlohmann::json(*diff) : nlohmann::json(nullptr)}};
  // The last argument is true as soon as one edit failed, even if others were written; the text
  // and the details tell how many were applied.
  co_return text_result_with(std::move(text), std::move(details), !errors.empty());
}

}  // namespace tamsu::tools
