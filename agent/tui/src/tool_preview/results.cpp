/*
 * Turns a tool's output blocks and its details JSON into the text shown for a result.
 * format_tool_result_content joins the blocks, lets body_lines choose a layout by tool name, and
 * then frames that body with the duration above and the advisory and artifact below. If these
 * leave nothing, the details are printed as JSON, and if there is still nothing, a fixed message
 * is returned. The three render functions give just a body, without this frame.
 */
#include "tamsu/tui/tool_preview/results.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/streaming/tool_state.hpp"
#include "tamsu/tui/tool_preview/helpers.hpp"
#include "tamsu/tui/tool_preview/reflection.hpp"
#include "tamsu/tui/tool_preview/task_operator.hpp"
#include "tool_preview/common.hpp"

namespace tamsu::tui::tool_preview::results {

namespace {

using detail::member;
using detail::string_member;
using detail::string_or;
using detail::true_member;
using detail::u64_member;
using Lines = std::vector<std::string>;

void append(Lines& lines, Lines more) {
  for (auto& l : more) lines.push_back(std::move(l));
}

// The collapsed view shows the first 3 lines, cut in width; the expanded one allows 120 rows at
// full width and drops lines from the middle.
Lines default_preview(std::string_view text, bool expanded) {
  return helpers::preview_text_lines(text, expanded ? 120 : 3, expanded);
}

// Unlike default_preview, the collapsed view keeps the end of the output rather than its start.
Lines shell_text_lines(std::string_view text, bool expanded) {
  Lines out;
  if (core::text::is_blank(text)) return out;
  if (expanded) return helpers::preview_text_lines(text, 120, true);
  const auto lines = detail::split_lines(text);
  std::size_t first = 0;
  // Up to 5 lines are shown whole. With 12 lines `first` is 7, so the marker reports 7 earlier
  // lines and the last 5 follow.
  if (lines.size() >= 6) {
    first = lines.size() - 5;
    out.push_back(fmt::format("... ({} earlier lines; {})", first, detail::toggle_hint(false)));
  }
  for (std::size_t i = first; i < lines.size(); ++i) out.push_back(helpers::collapse_preview_line(lines[i], 120));
  return out;
}

// The part of `text` after the first `separator`, up to the next one or the end.
std::optional<std::string_view> section_after(std::string_view text, std::string_view separator) {
  auto at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(at + separator.size());
  // When no second separator follows, find returns npos and substr keeps the whole rest.
  return rest.substr(0, rest.find(separator));
}

// Text without the separator comes back whole, because substr accepts npos as its length.
std::string_view cut_before(std::string_view text, std::string_view separator) {
  return text.substr(0, text.find(separator));
}

Lines fetch_body(std::string_view text, const nlohmann::json* d, bool expanded) {
  Lines lines;
  const std::string title = string_or(d, "title", "");
  const std::string url = string_or(d, "finalUrl", "");
  if (!title.empty()) lines.push_back("title: " + title);
  if (!url.empty()) lines.push_back("url: " + url);
  const std::string type = string_or(d, "contentType", "");
  const std::string source = string_or(d, "extractionSource", "");
  // The truncated flag is only added to this line, so it appears only when a type or a source is
  // known: "text/html | truncated".
  if (!type.empty() || !source.empty()) {
    std::vector<std::string> parts;
    if (!type.empty()) parts.push_back(type);
    if (!source.empty()) parts.push_back("extraction=" + source);
    if (true_member(d, "truncated")) parts.emplace_back("truncated");
    lines.push_back(fmt::format("{}", fmt::join(parts, " | ")));
  }
  // Output without the separator counts as page text from its first character.
  std::string_view page = section_after(text, "\n---\n").value_or(text);
  // The citation printed further down comes from the details, so the section in the text is cut
  // off to keep it from showing twice.
  page = core::text::trim(cut_before(page, "\n\nCitation:\n"));
  if (!page.empty()) {
    // An empty string is an empty row, which sets the section apart from the header lines above.
    lines.emplace_back();
    lines.emplace_back("content:");
    append(lines, helpers::preview_text_lines(page, expanded ? 16 : 4, expanded));
  }
  const std::string citation = string_or(d, "citationMarkdown", "");
  if (!citation.empty()) {
    lines.emplace_back();
    lines.emplace_back("citation:");
    lines.push_back(citation);
  }
  return lines;
}

Lines search_body(std::string_view text, const nlohmann::json* d, bool expanded) {
  Lines lines;
  const std::string query = string_or(d, "query", "");
  if (!query.empty()) lines.push_back("query: \"" + query + "\"");
  // This line is printed even when the details lack all of its members, and then reads "0
  // result(s) via web-search".
  lines.push_back(fmt::format("{} result(s) via {}{}", u64_member(d, "hitCount").value_or(0),
                              string_or(d, "backend", "web-search"), true_member(d, "cacheHit") ? " [cached]" : ""));
  // The links are cut off first, since otherwise a summary without a later separator would run on
  // into them. They are listed below from the details instead.
  if (auto summary = section_after(cut_before(text, "\n\nLinks:\n"), "\n\nSummary:\n")) {
    auto trimmed = core::text::trim(*summary);
    if (!trimmed.empty()) {
      lines.emplace_back();
      lines.emplace_back("summary:");
      append(lines, helpers::preview_text_lines(trimmed, expanded ? 12 : 3, expanded));
    }
  }
  // These views point into the details JSON, which must stay unchanged until the rows below are
  // formatted.
  std::vector<std::pair<std::string_view, std::string_view>> links;
  if (const auto* results = member(d, "results"); results != nullptr && results->is_array()) {
    for (const auto& chunk : *results) {
      // Chunks of another kind, or without one, are skipped, as is a hit that lacks a title or a
      // URL. The limit and the marker below therefore count usable links, not hitCount.
      if (string_member(&chunk, "kind") != std::string_view("Hits")) continue;
      const auto* content = member(&chunk, "content");
      if (content == nullptr || !content->is_array()) continue;
      for (const auto& hit : *content) {
        auto title = string_member(&hit, "title");
        auto url = string_member(&hit, "url");
        if (title && url && !title->empty() && !url->empty()) links.emplace_back(*title, *url);
      }
    }
  }
  if (!links.empty()) {
    lines.emplace_back();
    lines.emplace_back("links:");
    // With 10 links the collapsed view lists 3 and a marker for 7, the expanded one 8 and a marker
    // for 2. Titles are shortened, but URLs are printed in full.
    const std::size_t limit = expanded ? 8 : 3;
    for (std::size_t i = 0; i < links.size() && i < limit; ++i) {
      lines.push_back(fmt::format("- {} — {}", helpers::collapse_preview_line(links[i].first, 90), links[i].second));
    }
    if (links.size() > limit) {
      lines.push_back(fmt::format("... ({} more link(s); {})", links.size() - limit, detail::toggle_hint(expanded)));
    }
  }
  return lines;
}

// Without details the count line is left out, because a count of 0 would be wrong beside real
// output. Details without matchCount do print 0.
Lines counted_result(std::string_view text, const nlohmann::json* details, std::string_view noun, bool expanded) {
  Lines lines;
  if (details != nullptr) lines.push_back(fmt::format("{} {}", u64_member(details, "matchCount").value_or(0), noun));
  append(lines, default_preview(text, expanded));
  return lines;
}

// Chooses the layout for a tool. The order matters: the branches up to find cope with null details
// themselves, and those after the null check rely on having them.
Lines body_lines(std::string_view tool, std::string_view text, const nlohmann::json* d, bool expanded) {
  if (tool == "write") {
    // No lines here lets format_tool_result_content fall back to its fixed message when nothing
    // else is shown.
    if (d == nullptr) return {};
    return {fmt::format("wrote {} bytes to {}", u64_member(d, "bytes").value_or(0),
                        helpers::shorten_path(string_or(d, "path", "")))};
  }
  if (tool == "edit") {
    Lines lines;
    if (d != nullptr) {
      lines.push_back(fmt::format("applied {}/{} edit(s) to {}", u64_member(d, "applied").value_or(0),
                                  u64_member(d, "total").value_or(0), helpers::shorten_path(string_or(d, "path", ""))));
      // A diff replaces the output text and is printed whole, whether expanded or not. Without one
      // the text is held to 80 rows: 40 from the start, a marker and 39 from the end.
      if (auto diff = string_member(d, "diff")) {
        for (auto line : detail::split_lines(*diff)) lines.emplace_back(line);
        return lines;
      }
    }
    append(lines, helpers::preview_text_lines(text, 80, true));
    return lines;
  }
  if (tool == "bash") {
    Lines lines;
    auto status = detail::shell_status_line(d);
    Lines output = shell_text_lines(text, expanded);
    if (status) {
      lines.push_back(std::move(*status));
      // The empty row separates the status from the output, so it is added only when both exist.
      if (!output.empty()) lines.emplace_back();
    }
    append(lines, std::move(output));
    return lines;
  }
  if (tool == "grep") return counted_result(text, d, "match(es)", expanded);
  if (tool == "find") return counted_result(text, d, "file(s)", expanded);
  // Tools below this point read their members from the details, and the task_operator branch
  // dereferences the pointer, so null has to leave here.
  if (d == nullptr) return default_preview(text, expanded);
  if (tool == "ls") {
    const auto count = u64_member(d, "entryCount").value_or(0);
    // The ending is chosen by number: "1 entry shown", but "0 entries shown" and "2 entries
    // shown".
    Lines lines{fmt::format("{} entr{} shown{}", count, count == 1 ? "y" : "ies",
                            true_member(d, "truncated") ? " (truncated)" : "")};
    append(lines, default_preview(text, expanded));
    return lines;
  }
  if (tool == "read") {
    Lines lines;
    if (auto path = string_member(d, "path"); path && !path->empty()) {
      const auto start = u64_member(d, "startLine").value_or(1);
      const auto end = u64_member(d, "endLine").value_or(start);
      const auto total = u64_member(d, "totalLines").value_or(end);
      lines.push_back(fmt::format("read {} lines {}-{} / {}", helpers::shorten_path(*path), start, end, total));
    }
    append(lines, default_preview(text, expanded));
    return lines;
  }
  if (tool == "web_fetch" || tool == "browser_fetch") return fetch_body(text, d, expanded);
  if (tool == "web_search") return search_body(text, d, expanded);
  if (tool == "reflection") {
    // Details that do not report a saved lesson give no body, and the tool's own output is shown
    // instead.
    if (auto body = reflection::render_result_body(d)) return std::move(*body);
    return default_preview(text, expanded);
  }
  if (tool == "task_operator") {
    if (auto body = task_operator::render_result_body(*d, expanded)) return std::move(*body);
    return default_preview(text, expanded);
  }
  return default_preview(text, expanded);
}

}  // namespace

// Same layout as the grep branch of body_lines, for callers that want the body alone.
std::vector<std::string> render_grep_result(const std::vector<core::types::ContentBlock>& content,
                                            const nlohmann::json* details, bool expanded) {
  return counted_result(helpers::text_output(content), details, "match(es)", expanded);
}

std::vector<std::string> render_find_result(const std::vector<core::types::ContentBlock>& content,
                                            const nlohmann::json* details, bool expanded) {
  return counted_result(helpers::text_output(content), details, "file(s)", expanded);
}

std::vector<std::string> render_default_result(const std::vector<core::types::ContentBlock>& content, bool expanded) {
  return default_preview(helpers::text_output(content), expanded);
}

std::string format_tool_result_content(std::string_view tool_name,
                                       const std::vector<core::types::ContentBlock>& content,
                                       const std::optional<nlohmann::json>& details,
                                       const std::optional<std::string>& artifact_path, bool is_error, bool expanded) {
  // Passes a pointer into the caller's optional, or null when it is empty, so both overloads share
  // one implementation.
  return format_tool_result_content(tool_name, content, details ? &*details : nullptr, artifact_path, is_error,
                                    expanded);
}

std::string format_tool_result_content(std::string_view tool_name,
                                       const std::vector<core::types::ContentBlock>& content,
                                       const nlohmann::json* details, const std::optional<std::string>& artifact_path,
                                       bool is_error, bool expanded) {
  const std::string text = helpers::text_output(content);
  // The body is built before the duration is written, because the empty row between them depends
  // on whether the body has lines.
  Lines body = body_lines(tool_name, text, details, expanded);
  Lines lines;
  if (auto ms = u64_member(details, "durationMs")) {
    lines.push_back("duration: " + streaming::format_elapsed_ms(*ms));
    if (!body.empty()) lines.emplace_back();
  }
  append(lines, std::move(body));
  if (auto advisory = string_member(details, "reflectionAdvisory")) {
    if (!lines.empty()) lines.emplace_back();
    lines.push_back(fmt::format("reflection advisory: {}", *advisory));
  }
  // Reached when duration, body and advisory are all absent: a bash result with exit code 0, no
  // flags and no output shows its details as JSON rather than looking empty.
  if (details != nullptr && lines.empty()) {
    std::string printed = detail::pretty_json(*details);
    if (!core::text::is_blank(printed)) {
      lines.emplace_back("details:");
      for (auto line : detail::split_lines(printed)) lines.emplace_back(line);
    }
  }
  // Comes after the details fallback, so an artifact path does not keep the details from being
  // printed.
  if (artifact_path) {
    if (!lines.empty()) lines.emplace_back();
    lines.push_back("artifact: " + helpers::shorten_path(*artifact_path));
  }
  // The error flag matters only here; a failed call that produced lines looks no different in this
  // text.
  if (lines.empty()) return is_error ? "tool failed with no textual output" : "(no textual output)";
  return detail::join_lines(lines);
}

}  // namespace tamsu::tui::tool_preview::results
