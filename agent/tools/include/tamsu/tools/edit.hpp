#pragma once
// The edit tool: exact text replacements checked against the original file,
// applied together, answered with a compact coloured line diff.

#include <string>
#include <string_view>
#include <vector>

#include "tamsu/tools/tool.hpp"
#include "tamsu/tools/write.hpp"

namespace tamsu::tools {

// 24-bit colour escape sequences of the rendered diff.
struct DiffColors {
  std::string added_text = "\x1b[38;2;181;189;104m";
  std::string added_bg = "\x1b[48;2;30;58;30m";
  std::string removed_text = "\x1b[38;2;204;102;102m";
  std::string removed_bg = "\x1b[48;2;58;30;30m";
  std::string muted = "\x1b[38;2;128;128;128m";
  std::string reset = "\x1b[0m";
};

struct DiffLine {
  enum class Kind { Unchanged, Removed, Added, Gap };
  Kind kind = Kind::Unchanged;
  std::string text;
  // The line's number in the old file (removed) or the new file (others); 0 for a gap.
  std::size_t number = 0;
  bool operator==(const DiffLine&) const = default;
};

struct LineOp {
  enum class Kind { Equal, Delete, Insert };
  Kind kind;
  std::size_t old_index;  // for Equal and Delete
  std::size_t new_index;  // for Equal and Insert
};

// A shortest line-based edit script (Myers, linear space). Lines keep their
// line feed; a final line without one is a line too.
std::vector<LineOp> diff_lines(const std::vector<std::string_view>& old_lines,
                               const std::vector<std::string_view>& new_lines);
std::vector<std::string_view> split_lines_keep_ends(std::string_view text);

// The shown lines: each change with up to 4 lines of context on either side,
// a gap entry where hidden lines were dropped. Empty when nothing changed.
std::vector<DiffLine> compact_diff(std::string_view old_text, std::string_view new_text);

// The rendered diff, or nullopt when the texts have the same lines.
std::optional<std::string> render_diff(std::string_view old_text, std::string_view new_text,
                                       const DiffColors& colors = {});

// A file with Windows line ends is matched as the read tool shows it (each
// "\r\n" as "\n"); the replacement is written back with the file's own line
// ends, and untouched lines keep theirs.
class EditTool final : public Tool {
 public:
  explicit EditTool(AfterWriteCheck after_check = {}) : after_check_(std::move(after_check)) {}
  std::string_view name() const override { return "edit"; }
  std::string_view description() const override;
  nlohmann::json parameters_schema() const override;
  ToolMetadata metadata() const override { return {false, ToolRiskLevel::Medium, ToolLayer::Execution}; }
  ToolScheduling scheduling(const nlohmann::json& args, const ToolContext& ctx) const override;
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx,
                                      core::CancellationToken cancel) const override;

 private:
  AfterWriteCheck after_check_;
};

}  // namespace tamsu::tools
