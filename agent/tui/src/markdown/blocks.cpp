/*
 * Judges whether text looks like Markdown, cuts it into blocks at blank lines, and can also render
 * it as plain wrapped lines. split_blocks walks the text line by line, keeps fenced code in one
 * piece and notes an offset from which splitting can start again. markdown_block_split puts a
 * shared cache in front of it, and markdown_block_tokens hands out just the tokens of that cached
 * result. stable_token_count tells finished tokens from a last one that more text may still
 * extend.
 */
#include "tamsu/tui/markdown/blocks.hpp"

#include <algorithm>

#include "tamsu/core/text/controls.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/markdown/cache.hpp"
#include "tamsu/tui/markdown/github.hpp"
#include "tamsu/tui/markdown/text.hpp"

namespace tamsu::tui::markdown::blocks {
namespace {

using core::text::trim;
using core::text::trim_start;

cache::LruCache<BlockSplit>& token_cache() {
  static auto& c = *new cache::LruCache<BlockSplit>(cache::kMaxEntries, cache::kTokenCacheBytes);
  return c;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One to six "#" and then white space: "## a" counts, while "#tag", seven "#" or a bare "#" at the
// end of the line do not.
bool starts_heading(std::string_view l) {
  std::size_t n = 0;
  while (n < l.size() && l[n] == '#') ++n;
  if (n < 1 || n > 6 || n >= l.size()) return false;
  std::size_t i = n;
  return core::text::is_white_space(core::text::next_char(l, i));
}

bool starts_ordered_item(std::string_view l) {
  std::size_t n = 0;
  while (n < l.size() && is_digit(l[n])) ++n;
  return n > 0 && l.substr(n, 2) == ". ";
}

// Three or more of one mark, with white space allowed between them: "* * *" gives a count of 3,
// while "**-" fails at the third character because the mark changed.
bool is_thematic_break(std::string_view t) {
  char kind = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < t.size();) {
    std::size_t at = i;
    char32_t c = core::text::next_char(t, i);
    if (core::text::is_white_space(c)) continue;
    if (c != U'*' && c != U'-' && c != U'_') return false;
    if (kind != 0 && kind != t[at]) return false;
    kind = t[at];
    ++count;
  }
  return count >= 3;
}

bool line_is_markdown(std::string_view line, bool has_previous) {
  std::string_view l = trim_start(line);
  std::string_view t = trim(line);
  if (l.starts_with("```")) return true;
  for (std::string_view p : {"> ", "- ", "* ", "+ "}) {
    if (l.starts_with(p)) return true;
  }
  if (starts_heading(l) || starts_ordered_item(l) || is_thematic_break(t)) return true;
  if (has_previous && t.size() > 2 && t.find_first_not_of('=') == std::string_view::npos) return true;
  if (is_setext_underline(t)) return true;
  if (t.starts_with('|') || t.ends_with('|')) return true;
  return t.size() > 3 && t.find(" | ") != std::string_view::npos;
}

std::string_view content_of(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// A run of blank lines calls this with an empty buffer, which adds no token. The final clear
// matters after the move too, since a moved-from string has no guaranteed content.
void flush(std::string& buffer, Tokens& out) {
  if (!core::text::is_blank(buffer)) {
    while (!buffer.empty() && buffer.back() == '\n') buffer.pop_back();
    out.push_back({std::move(buffer)});
  }
  buffer.clear();
}

bool is_blank_styled(const std::string& line) { return core::text::is_blank(text::strip_ansi(line)); }

}  // namespace

bool is_setext_underline(std::string_view line) {
  std::string_view t = trim(line);
  return t.size() >= 3 && t.find_first_not_of('-') == std::string_view::npos;
}

bool has_markdown_syntax(std::string_view text) {
  std::string_view sample = core::text::take_chars(text, 1000);
  for (std::string_view mark : {"```", "**", "__", "~~", "`"}) {
    if (sample.find(mark) != std::string_view::npos) return true;
  }
  if (sample.find('[') != std::string_view::npos && sample.find(']') != std::string_view::npos) {
    for (std::string_view mark : {"](", "][", "]:"}) {
      if (sample.find(mark) != std::string_view::npos) return true;
    }
  }
  bool has_previous = false;
  for (std::size_t start = 0; start <= sample.size();) {
    std::size_t end = sample.find('\n', start);
    if (end == std::string_view::npos) end = sample.size();
    std::string_view line = sample.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    if (core::text::is_blank(line)) continue;
    if (line_is_markdown(line, has_previous)) return true;
    has_previous = true;
  }
  return false;
}

// For "a\n\nb" the line "a\n" is buffered, the blank line flushes token "a" and sets resume_offset
// to 3 and resume_tokens to 1, and the last flush adds "b". Blank lines inside a fence are
// buffered, so neither a cut nor a resume point falls within one.
BlockSplit split_blocks(std::string_view text) {
  BlockSplit split;
  std::string buffer;
  bool in_fence = false;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, end - start);
    start = end;
    std::string_view content = content_of(line);
    if (trim_start(content).starts_with("```")) {
      buffer.append(line);
      in_fence = !in_fence;
    } else if (in_fence || !core::text::is_blank(content)) {
      buffer.append(line);
    } else {
      flush(buffer, split.tokens);
      // Only a complete blank line: a last line without its "\n" may still
      // grow into text.
      if (line.ends_with('\n')) {
        split.resume_offset = end;
        split.resume_tokens = split.tokens.size();
      }
    }
  }
  flush(buffer, split.tokens);
  return split;
}

std::shared_ptr<const BlockSplit> markdown_block_split(std::string_view text) {
  std::uint64_t hash = cache::text_hash(text);
  if (auto hit = token_cache().get({hash, 0}, text)) return hit;
  auto split = std::make_shared<const BlockSplit>(split_blocks(text));
  std::size_t bytes = sizeof(BlockSplit);
  for (const auto& t : split->tokens) bytes += sizeof(MarkdownBlockToken) + t.text.capacity();
  token_cache().put({hash, 0}, text, split, bytes);
  return split;
}

std::shared_ptr<const Tokens> markdown_block_tokens(std::string_view text) {
  auto split = markdown_block_split(text);
  // The pointer aims at the tokens but shares ownership of the whole split, so they stay alive
  // while the caller holds it, even once the cache has dropped its entry.
  return {split, &split->tokens};
}

std::size_t stable_token_count(std::string_view text, const Tokens& tokens) {
  return stable_token_count(text, tokens.size());
}

// The last token counts as unfinished unless the text, trailing spaces and tabs aside, ends in a
// blank line or "```": with "a\n\nb" two tokens give 1, with "a\n\nb\n\n" they give 2.
std::size_t stable_token_count(std::string_view text, std::size_t token_count) {
  if (token_count == 0) return 0;
  std::size_t end = text.find_last_not_of(" \t");
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
  if ((rest.size() >= 2 && rest.ends_with("\n\n")) || (rest.size() >= 3 && rest.ends_with("```"))) {
    return token_count;
  }
  return token_count - 1;
}

std::vector<std::string> render_plain_text(std::string_view raw, std::uint16_t width) {
  // Control characters are made visible before any link is added; done afterwards, this would also
  // hit the escape sequences of the links.
  const std::string shown = core::text::show_controls(raw, core::text::KeptControls::layout);
  const std::string_view text = shown;
  std::vector<std::string> out;
  std::size_t wrap = std::max<std::size_t>(width, 1);
  std::size_t link_budget = github::link_budget(text.size());
  // Both counters outlive one line: a "[" opened on one line can close on a later one, and all
  // lines draw on one link budget.
  std::size_t open_brackets = 0;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find('\n', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string linked = github::auto_link_outside_link_syntax(piece, open_brackets, link_budget);
    for (auto& line : text::word_wrap_ansi(linked, wrap)) out.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (out.empty()) out.emplace_back();
  return out;
}

// With blank lines only, first is the end and last the beginning, so the comparison below returns
// an empty list instead of building from a reversed range.
std::vector<std::string> trim_blank_edges(std::vector<std::string> lines) {
  auto first = std::find_if_not(lines.begin(), lines.end(), is_blank_styled);
  auto last = std::find_if_not(lines.rbegin(), lines.rend(), is_blank_styled).base();
  if (first >= last) return {};
  return {std::make_move_iterator(first), std::make_move_iterator(last)};
}

}  // namespace tamsu::tui::markdown::blocks
