/*
 * Keeps oversized tool text within bounds in two independent ways. Capping cuts the middle out of
 * a long text block and records the cut in the result's details, losing the omitted part.
 * Offloading saves the whole text to a file and returns its beginning with a pointer to the rest;
 * if saving fails, the text comes back whole.
 */
#include "tamsu/tools/result_cap.hpp"

#include <fcntl.h>

#include <algorithm>
#include <system_error>

#include <spdlog/spdlog.h>

#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tools/text.hpp"
#include "uuid.hpp"

namespace tamsu::tools {

ToolResult cap_tool_result(ToolResult result) {
  auto capped = cap_tool_result_content(std::move(result.content), std::move(result.details));
  result.content = std::move(capped.content);
  result.details = std::move(capped.details);
  return result;
}

CappedContent cap_tool_result_content(std::vector<ContentBlock> content, std::optional<nlohmann::json> details) {
  bool cut = false;
  std::size_t largest = 0;
  for (auto& block : content) {
    auto* text = std::get_if<ContentBlock::Text>(&block.value);
    if (!text || text->text.size() <= kMaxToolTextBytes) continue;
    cut = true;
    largest = std::max(largest, text->text.size());
    // The function returns a new string before the assignment replaces the old one, so the view it
    // reads stays valid throughout.
    text->text = truncate_tool_text(text->text, kMaxToolTextBytes);
  }
  if (!cut) return {std::move(content), std::move(details)};

  nlohmann::json out;
  if (!details) {
    out = nlohmann::json::object();
  } else if (details->is_object()) {
    out = std::move(*details);
  } else {
    // The flags below need an object to live in, so details of another shape, such as an array or
    // a JSON null, are kept whole under originalDetails.
    out = nlohmann::json::object();
    out["originalDetails"] = std::move(*details);
  }
  out["outputTruncated"] = true;
  // The size of the largest block before cutting, not the sum of the blocks that were cut.
  out["originalOutputBytes"] = static_cast<std::uint64_t>(largest);
  out["maxOutputBytes"] = static_cast<std::uint64_t>(kMaxToolTextBytes);
  return {std::move(content), std::move(out)};
}

std::string truncate_tool_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string marker = "\n\n[tool output truncated: original " + std::to_string(text.size()) + " bytes, capped at " +
                       std::to_string(max_bytes) + " bytes; middle omitted]\n\n";
  if (marker.size() >= max_bytes) {
    return std::string(text.substr(0, safe_char_boundary_at_or_before(text, max_bytes)));
  }
  // The marker counts against the cap. For 1000 ASCII bytes capped at 100 the marker takes 85,
  // leaving 15: 7 for the head and 8 for the tail, which starts at 992. The head boundary moves
  // back and the tail boundary forward, so neither splits a character nor exceeds its share.
  std::size_t budget = max_bytes - marker.size();
  std::size_t head_budget = budget / 2;
  std::size_t tail_budget = budget - head_budget;
  std::size_t head_end = safe_char_boundary_at_or_before(text, head_budget);
  std::size_t tail_start = safe_char_boundary_at_or_after(text, text.size() - tail_budget);
  std::string out;
  out.reserve(head_end + marker.size() + (text.size() - tail_start));
  out.append(text.substr(0, head_end));
  out.append(marker);
  out.append(text.substr(tail_start));
  return out;
}

namespace {

std::size_t count_lines(std::string_view text) {
  auto feeds = static_cast<std::size_t>(core::text::count_line_feeds(text));
  if (!text.empty() && text.back() != '\n') ++feeds;
  return feeds;
}

}  // namespace

OffloadResult maybe_offload(std::string_view text, const std::filesystem::path& artifacts_dir,
                            std::optional<std::size_t> threshold) {
  const std::size_t limit = threshold.value_or(kDefaultOffloadThresholdBytes);
  if (text.size() <= limit) return {std::string(text), std::nullopt};

  std::error_code ec;
  core::fs::create_private_directories(artifacts_dir, ec);
  if (ec) {
    spdlog::warn("Failed to create artifacts dir: {}", ec.message());
    return {std::string(text), std::nullopt};
  }
  std::filesystem::path file = artifacts_dir / (detail::random_uuid() + ".txt");
  try {
    // O_EXCL asks for a new file, so an existing artifact is not overwritten.
    core::fs::write_private_file(file, text, O_EXCL);
  } catch (const core::IoError& e) {
    spdlog::warn("Failed to write artifact: {}", e.message());
    std::filesystem::remove(file, ec);
    return {std::string(text), std::nullopt};
  }

  std::size_t cut = safe_char_boundary_at_or_before(text, limit);
  std::string_view head = text.substr(0, cut);
  // Ends the head on a whole line so the offset below is exact. With "a\nb\nc" and a limit of 3,
  // the head becomes "a", one line, and the notice says offset=2, where "b" starts. The notice
  // itself comes on top of the limit.
  if (auto lf = head.rfind('\n'); lf != std::string_view::npos) head = head.substr(0, lf);

  std::string out(head);
  out += "\n\n[Truncated. Full output (" + std::to_string(text.size()) + " bytes, " +
         std::to_string(count_lines(text)) + " lines) saved to " + file.string() +
         ". Use read tool with offset=" + std::to_string(count_lines(head) + 1) + " to see more.]";
  return {std::move(out), std::move(file)};
}

}  // namespace tamsu::tools
