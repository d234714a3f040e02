#include "tamsu/tools/edit.hpp"

#include <algorithm>

#include "args.hpp"
#include "file_io.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/storage/local_paths.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/write.hpp"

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

struct Planned {
  std::size_t index;
  std::string replacement;
  std::size_t start;
  std::size_t end;
  bool skipped = false;
};

}  // namespace

asio::awaitable<ToolResult> EditTool::execute(nlohmann::json args, const ToolContext& ctx,
                                              core::CancellationToken) const {
  const std::string* path_arg = detail::string_arg(args, "path");
  if (!path_arg) throw TamsuError::tool("Missing 'path' parameter");
  const std::string shown_path = *path_arg;
  std::filesystem::path path = core::local_paths::resolve_local_path(ctx.cwd, shown_path);

  ensure_write_allowed(ctx, path, "edit");

  const nlohmann::json* edits = detail::member(args, "edits");
  if (!edits || !edits->is_array()) throw TamsuError::tool("Missing 'edits' array");
  if (edits->empty()) throw TamsuError::tool("Empty edits array");

  std::string original;
  try {
    auto job = [path] { return detail::read_utf8_file(path); };
    original = co_await run_blocking(std::move(job));
  } catch (const IoError& e) {
    throw TamsuError::tool("Failed to read " + path.string() + ": " + e.message());
  }

  std::vector<std::string> errors;
  std::vector<Planned> planned;
  for (std::size_t i = 0; i < edits->size(); ++i) {
    const nlohmann::json& item = (*edits)[i];
    const std::string* old_text = detail::string_arg(item, "oldText");
    const std::string* new_text = detail::string_arg(item, "newText");
    std::string_view needle = old_text ? std::string_view(*old_text) : std::string_view();
    if (needle.empty()) {
      errors.push_back("Edit " + std::to_string(i) + ": oldText is empty");
      continue;
    }
    std::size_t count = 0, first = 0;
    for (std::size_t at = original.find(needle); at != std::string::npos;
         at = original.find(needle, at + needle.size())) {
      if (count++ == 0) first = at;
    }
    if (count == 0) {
      errors.push_back("Edit " + std::to_string(i) + ": oldText not found in file");
    } else if (count > 1) {
      errors.push_back("Edit " + std::to_string(i) + ": oldText matches " + std::to_string(count) +
                       " locations (must be unique)");
    } else {
      planned.push_back({i, new_text ? *new_text : std::string(), first, first + needle.size()});
    }
  }

  for (std::size_t x = 0; x < planned.size(); ++x) {
    for (std::size_t y = x + 1; y < planned.size(); ++y) {
      Planned& a = planned[x];
      Planned& b = planned[y];
      if (a.start < b.end && b.start < a.end) {
        errors.push_back("Edits " + std::to_string(a.index) + " and " + std::to_string(b.index) +
                         " overlap in the original file; merge nearby changes into one edit");
        a.skipped = b.skipped = true;
      }
    }
  }

  std::vector<const Planned*> order;
  for (const auto& p : planned) {
    if (!p.skipped) order.push_back(&p);
  }
  // Largest start first, so every range still refers to the original offsets.
  std::stable_sort(order.begin(), order.end(), [](const Planned* a, const Planned* b) { return a->start > b->start; });
  std::string updated = original;
  for (const Planned* p : order) updated.replace(p->start, p->end - p->start, p->replacement);
  const std::size_t applied = order.size();

  std::optional<std::string> diff;
  if (applied > 0) {
    try {
      auto job = [path, updated] { replace_file_content(path, updated); };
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
  co_return text_result_with(std::move(text), std::move(details), !errors.empty());
}

}  // namespace tamsu::tools
