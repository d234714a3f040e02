// One markdown block through cmark-gfm: its node walk is folded into a
// render state that builds styled lines.

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "markdown/code_block.hpp"
#include "markdown/render_state.hpp"
#include "tamsu/core/text/controls.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/markdown/github.hpp"
#include "tamsu/tui/markdown/renderer.hpp"
#include "tamsu/tui/markdown/text.hpp"
#include "tamsu/tui/theme.hpp"

namespace tamsu::tui::markdown {
namespace {

constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kUnderline = "\x1b[4m";
constexpr std::string_view kCodeBlue = "\x1b[38;5;75m";

// Composed once from the process-wide theme (empty colours under NO_COLOR).
const std::string& heading_style(int level) {
  // Built on first use and not freed, so the returned references stay valid until the process
  // ends.
  static const auto& styles = *[] {
    const Theme& t = theme();
    std::string bold(kBold);
    return new std::array<std::string, 4>{t.heading + bold + std::string(kUnderline), t.heading + bold, t.info + bold,
                                          t.accent + bold};
  }();
  // Levels 5 and 6 share the fourth style.
  return styles[static_cast<std::size_t>(std::clamp(level, 1, 4) - 1)];
}

// Lower-case Roman numerals, which end at 3999: the parser takes list
// starts up to 999999999, whose numeral would be a million letters long.
std::string roman(std::size_t n) {
  if (n >= 4000) return std::to_string(n);
  static const std::pair<std::size_t, const char*> kParts[] = {
      {1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
      {40, "xl"},  {10, "x"},   {9, "ix"},  {5, "v"},    {4, "iv"},  {1, "i"}};
  std::string out;
  // Greedy from the largest value down; the subtractive pairs sit in the table, so 1994 becomes m,
  // cm, xc, iv.
  for (const auto& [value, text] : kParts) {
    while (n >= value) {
      out += text;
      n -= value;
    }
  }
  return out;
}

// The parser decodes "&#27;" and the like into the characters themselves,
// so every text it hands out shows its controls here; the only styling on
// the lines is the renderer's own.
std::string shown(std::string_view s) { return core::text::show_controls(s, core::text::KeptControls::layout); }
// Unlike `shown`, this keeps no layout characters. It is for text that must stay on one line, such
// as a code block's language or a link target.
std::string shown_line(std::string_view s) { return core::text::show_controls(s, core::text::KeptControls::none); }

// Container markers (quote ">", list "-", "*", "+", "1." or "1)") one line
// may open one after the other. The parser walks every open container for
// each node it adds, so a line opening thousands made a block cost its nodes
// times its length; a line keeps its first this many (those past
// `kMaxNesting` are drawn at it anyway).
constexpr std::size_t kMaxMarkersPerLine = 16;

// The end of the container marker at line[i] (up to three spaces before it,
// the spaces after it), or npos when none starts there.
std::size_t marker_end(std::string_view line, std::size_t i) {
  auto spaces = [&](std::size_t k, std::size_t most) {
    for (std::size_t n = 0; n < most && k < line.size() && (line[k] == ' ' || line[k] == '\t'); ++n) ++k;
    return k;
  };
  // Skips at most three blanks, so a marker indented further is not counted.
  i = spaces(i, 3);
  if (i >= line.size()) return std::string_view::npos;
  std::size_t k = i;
  // A quote marker needs no blank after it, so ">>>>" is four markers.
  if (line[k] == '>') return spaces(k + 1, 4);
  if (line[k] == '-' || line[k] == '*' || line[k] == '+') {
    ++k;
  } else {
    while (k < line.size() && k - i < 9 && line[k] >= '0' && line[k] <= '9') ++k;
    // Digits count only when "." or ")" follows; the scan above stops after nine of them.
    if (k == i || k >= line.size() || (line[k] != '.' && line[k] != ')')) return std::string_view::npos;
    ++k;
  }
  // A bullet or number needs a blank after it, which keeps "-x", "**bold**" and "1.5" as text.
  if (k >= line.size() || (line[k] != ' ' && line[k] != '\t')) return std::string_view::npos;
  return spaces(k, 4);
}

// The block with each line's container markers past kMaxMarkersPerLine
// dropped; ordinary text comes back unchanged.
std::string limit_markers(std::string_view block) {
  std::string out;
  out.reserve(block.size());
  for (std::size_t start = 0; start < block.size();) {
    std::size_t end = block.find('\n', start);
    end = end == std::string_view::npos ? block.size() : end + 1;
    std::string_view line = block.substr(start, end - start);
    start = end;
    std::size_t count = 0, kept = 0, at = 0;
    // Each marker found ends past the place where the search began, so the loop always advances.
    // Afterwards `kept` is the end of the 16th marker and `at` the end of the last one.
    for (std::size_t next; (next = marker_end(line, at)) != std::string_view::npos; at = next) {
      if (++count == kMaxMarkersPerLine) kept = next;
    }
    if (count <= kMaxMarkersPerLine) {
      out.append(line);
    } else {
      // Joins the first 16 markers to the text after the last: twenty ">" followed by " x" become
      // sixteen ">" and "x".
      out.append(line.substr(0, kept));
      out.append(line.substr(at));
    }
  }
  return out;
}

std::string literal(cmark_node* node) {
  const char* s = cmark_node_get_literal(node);
  // The library returns null for nodes without a literal, and a std::string cannot be built from
  // null.
  return s ? s : "";
}

// Extension nodes get their type ids at run time, so they cannot be case labels and are told apart
// by this name.
std::string_view type_string(cmark_node* node) {
  const char* s = cmark_node_get_type_string(node);
  return s ? s : "";
}

// Builds the styled lines of one block from the enter and leave events of a document walk, which
// must arrive in document order. Opening a container changes the shared render state and closing
// it undoes that change, so the two switches have to stay paired. Leaf nodes such as text, code
// and breaks get no leave event and are finished in enter(). Call finish() once, last: it moves
// the lines out.
class BlockRenderer {
 public:
  // Both budgets follow from the size of the source block, which ties the output and the link
  // targets to the input's length.
  BlockRenderer(std::uint16_t width, std::size_t block_bytes) : link_budget_(github::link_budget(block_bytes)) {
    st_.width = width;
    st_.byte_budget = rendered_bytes_budget(block_bytes);
  }

  bool cut() const { return st_.cut; }

  void enter(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
        // The bracket count belongs to one run of inline text. It is reset for paragraphs,
        // headings and table cells, so an unclosed "[" in one cannot affect the next.
        open_brackets_ = 0;
        if (st_.in_paragraph) st_.flush_line();
        st_.in_paragraph = true;
        // Paragraphs inside a list get no blank line before them, so the items stay close
        // together.
        if (!st_.lines.empty() && st_.list_stack.empty()) st_.push_blank();
        return;
      case CMARK_NODE_HEADING: {
        open_brackets_ = 0;
        st_.flush_line();
        st_.push_blank();
        int level = cmark_node_get_heading_level(node);
        st_.push_style(heading_style(level));
        // The marks stay visible: a level 3 heading starts with "### ".
        st_.append(std::string(static_cast<std::size_t>(level), '#') + " ");
        return;
      }
      case CMARK_NODE_BLOCK_QUOTE:
        // Quotes past the limit are only counted, so that leave() can pair them. With a limit of
        // 2, three nested quotes give depths 1 and 2 and then one past the limit.
        if (st_.quote_depth >= st_.nesting_limit()) {
          ++st_.quotes_past_limit;
          return;
        }
        st_.flush_line();
        ++st_.quote_depth;
        st_.push_style(kItalic);
        return;
      case CMARK_NODE_CODE_BLOCK: {
        st_.flush_line();
        st_.push_blank();
        const char* info = cmark_node_get_fence_info(node);
        int fence_length = 0, fence_offset = 0;
        char fence_char = 0;
        bool fenced = cmark_node_get_fenced(node, &fence_length, &fence_offset, &fence_char) != 0;
        // Only a fenced block has an info string; an indented one is drawn without a language.
        std::string language = fenced && info ? info : "";
        std::vector<std::string> code_lines;
        std::string code = literal(node);
        for (std::size_t start = 0; start < code.size();) {
          std::size_t end = code.find('\n', start);
          if (end == std::string::npos) end = code.size();
          code_lines.push_back(shown(std::string_view(code).substr(start, end - start)));
          // Steps over the line break, so the one that ends the code adds no empty line: "a\nb\n"
          // gives two lines.
          start = end + 1;
        }
        draw_code_block(st_, shown_line(language), code_lines);
        st_.push_blank();
        return;
      }
      case CMARK_NODE_LIST: {
        st_.flush_line();
        if (st_.list_stack.empty()) st_.push_blank();
        std::optional<std::size_t> start;
        if (cmark_node_get_list_type(node) == CMARK_ORDERED_LIST) {
          // A start number marks an ordered list and an empty optional a bullet list;
          // item_prefix() tells them apart by this.
          start = static_cast<std::size_t>(std::max(cmark_node_get_list_start(node), 0));
        }
        st_.list_stack.push_back(start);
        // Bullet lists push a counter too, so both stacks keep the same height and leave() can pop
        // them together.
        st_.counters.push_back(start.value_or(0));
        return;
      }
      case CMARK_NODE_ITEM:
        st_.flush_line();
        st_.append(item_prefix());
        // A task item still has the ordinary item type and differs only in its type string. The
        // box is added after the bullet or number.
        if (type_string(node) == "tasklist") {
          st_.append(cmark_gfm_extensions_get_tasklist_item_checked(node) ? "\xE2\x98\x91 " : "\xE2\x98\x90 ");
        }
        return;
      case CMARK_NODE_THEMATIC_BREAK: {
        st_.flush_line();
        st_.push_blank();
        // Each quote level takes two columns, so width 80 at depth 2 draws 76 dashes. The sum is
        // signed because deep quotes in a narrow terminal can make it negative, which draws none.
        int n = static_cast<int>(st_.width) - 2 * static_cast<int>(st_.quote_depth);
        std::string line = st_.quote_prefix() + "\x1b[2m";
        for (int i = 0; i < n; ++i) line += "\xE2\x94\x80";
        line += "\x1b[0m";
        st_.emit(std::move(line));
        st_.push_blank();
        return;
      }
      case CMARK_NODE_TEXT: {
        // Controls are made visible before links are added; the other way round, the escape
        // sequences of the links themselves would be shown as text.
        std::string text = shown(literal(node));
        // Text inside a link is not searched for further links, as close_link() will wrap all of
        // it in one.
        if (st_.link_target) {
          st_.append(text);
        } else {
          st_.append(github::auto_link_outside_link_syntax(text, open_brackets_, link_budget_));
        }
        return;
      }
      case CMARK_NODE_CODE: {
        std::string code = std::string(kCodeBlue) + "`" + shown(literal(node)) + "`\x1b[0m";
        st_.append(code);
        // The reset that ends the code span also switches off any heading, bold or italic style
        // around it, so those are turned on again.
        st_.reapply_styles();
        return;
      }
      case CMARK_NODE_SOFTBREAK: st_.append(" "); return;
      case CMARK_NODE_LINEBREAK:
        // A table cell is kept on one line, so a hard break turns into a space there.
        if (st_.in_table) {
          st_.append(" ");
        } else {
          st_.flush_line();
        }
        return;
      case CMARK_NODE_EMPH: st_.push_style(kItalic); return;
      case CMARK_NODE_STRONG: st_.push_style(kBold); return;
      case CMARK_NODE_LINK: {
        // Each reference link copies its target when asked for it: once the
        // links are spent, the rest never ask.
        if (link_budget_ == 0) return;
        const char* url = cmark_node_get_url(node);
        st_.link_target = shown_line(url ? url : "");
        // Remembers where the visible text begins in the buffer; close_link() later replaces
        // everything from this point on.
        st_.link_start = st_.active().size();
        return;
      }
      default: break;
    }
    std::string_view type = type_string(node);
    if (type == "table") {
      st_.flush_line();
      st_.push_blank();
      st_.begin_table();
    } else if (type == "table_header") {
      st_.in_table_head = true;  // the header row stands for the table head
    } else if (type == "table_row") {
      st_.current_row.clear();
    } else if (type == "table_cell") {
      open_brackets_ = 0;
      st_.current_cell.clear();
    }
  }

  void leave(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
        st_.flush_line();
        st_.in_paragraph = false;
        return;
      case CMARK_NODE_HEADING:
        st_.pop_style();
        st_.flush_line();
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        // Checked first because the innermost quotes close first, and those are the ones past the
        // limit. They pushed no style and no depth, so nothing else may be undone for them.
        if (st_.quotes_past_limit > 0) {
          --st_.quotes_past_limit;
          return;
        }
        st_.pop_style();
        st_.flush_line();
        if (st_.quote_depth > 0) --st_.quote_depth;
        return;
      case CMARK_NODE_LIST:
        st_.flush_line();
        if (!st_.list_stack.empty()) st_.list_stack.pop_back();
        if (!st_.counters.empty()) st_.counters.pop_back();
        // A blank line follows only the outermost list, matching the one put before it.
        if (st_.list_stack.empty()) st_.push_blank();
        return;
      case CMARK_NODE_ITEM: st_.flush_line(); return;
      case CMARK_NODE_EMPH:
      case CMARK_NODE_STRONG: st_.pop_style(); return;
      case CMARK_NODE_LINK: close_link(); return;
      default: break;
    }
    std::string_view type = type_string(node);
    if (type == "table") {
      // The cells and rows have been stored by now, since inner nodes are left before the table
      // itself.
      st_.end_table();
      st_.push_blank();
    } else if (type == "table_header") {
      st_.end_table_head();
    } else if (type == "table_row") {
      st_.end_table_row();
    } else if (type == "table_cell") {
      st_.flush_table_cell();
    }
  }

  std::vector<std::string> finish() {
    // The last line may still be in the buffer, above all when the walk stopped early.
    st_.flush_line();
    return std::move(st_.lines);
  }

 private:
  // Call this once per item, because a numbered item advances its list's counter.
  std::string item_prefix() {
    std::size_t levels = st_.list_stack.empty() ? 0 : st_.list_stack.size() - 1;
    // Two spaces per level below the first, up to the nesting limit: a list at depth 3 is indented
    // by 4.
    std::string prefix(2 * std::min(levels, st_.nesting_limit()), ' ');
    if (st_.list_stack.empty() || !st_.list_stack.back()) return prefix + "\x1b[90m\xE2\x80\xA2\x1b[0m ";
    std::size_t n = 1;
    // Uses the current number and then raises it, so a list starting at 3 counts 3, 4, 5.
    if (!st_.counters.empty()) n = st_.counters.back()++;
    std::size_t depth = st_.list_stack.size();
    // The depth counts bullet lists as well. Numbers serve the first two levels, letters the third
    // and Roman numerals the deeper ones.
    if (depth <= 2) {
      prefix += std::to_string(n);
    } else if (depth == 3) {
      // Letters wrap around: 1 is a, 26 is z and 27 is a again.
      prefix += static_cast<char>('a' + ((n == 0 ? 0 : n - 1) % 256) % 26);
    } else {
      prefix += roman(n);
    }
    return prefix + ". ";
  }

  void close_link() {
    // Both fields are cleared before any early return, so text after the link is not taken for
    // part of it.
    auto target = std::exchange(st_.link_target, std::nullopt);
    auto start = std::exchange(st_.link_start, std::nullopt);
    std::string& buffer = st_.active();
    // The target is missing when enter() skipped the link for lack of budget. A buffer shorter
    // than the noted start no longer holds the link's text, so there is nothing to wrap.
    if (!target || !start || buffer.size() < *start) return;
    std::string visible = buffer.substr(*start);
    int wrap = std::max(static_cast<int>(st_.width) - 2 * static_cast<int>(st_.quote_depth), 1);
    // Charges the target once per row the text is estimated to fill: 60 bytes under 100 columns of
    // text at width 80 cost 60 * (1 + 1) = 120. The minimum of 1 above keeps the division valid.
    std::size_t cost = target->size() * (1 + text::styled_width(visible) / static_cast<std::size_t>(wrap));
    if (cost > link_budget_) {
      // Leaves the text plain and ends linking for the rest of the block, as enter() starts no
      // link once the budget is 0.
      link_budget_ = 0;
      return;
    }
    link_budget_ -= cost;
    buffer.resize(*start);
    buffer += github::create_hyperlink(*target, visible);
  }

  RenderState st_;
  // Bytes of link target still to be spent. close_link() draws on it, and the automatic linking of
  // plain text is handed it too.
  std::size_t link_budget_;
  // The "[" the paragraph's text left open so far (a link to be).
  std::size_t open_brackets_ = 0;
};

// This deleter and the two after it let unique_ptr release the parser's C objects with the
// library's own functions.
struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterDeleter {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

}  // namespace

std::vector<std::string> render_markdown_block(std::string_view block, std::uint16_t width) {
  // The static runs the registration once, on the first call and before the lookup by name below.
  // Without it the extensions would not be found.
  static const bool registered = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return true;
  }();
  (void)registered;
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  for (const char* name : {"table", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      // Extensions have to be attached before any text is fed, or tables and task items would be
      // parsed as ordinary text.
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  const std::string source = limit_markers(block);
  cmark_parser_feed(parser.get(), source.data(), source.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
  // The budgets use the size of the block as given, not of the copy with fewer markers.
  BlockRenderer renderer(width, block.size());
  // Declared after the document so that it is freed first; the iterator points into that tree.
  std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(doc.get()));
  // Once the renderer reports a cut, the walk stops without leaving the nodes still open, and
  // finish() returns the lines built so far.
  for (cmark_event_type ev; !renderer.cut() && (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    if (ev == CMARK_EVENT_ENTER) {
      renderer.enter(node);
    } else if (ev == CMARK_EVENT_EXIT) {
      renderer.leave(node);
    }
  }
  return renderer.finish();
}

}  // namespace tamsu::tui::markdown
