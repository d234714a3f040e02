#include "tamsu/tui/markdown/text.hpp"

#include <algorithm>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/core/text/width.hpp"

namespace tamsu::tui::markdown::text {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';
constexpr std::string_view kReset = "\x1b[0m";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the escape sequence at text[i], or 0 when the ESC there begins
// none. Unterminated sequences run to the end of the text.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  if (text[i] != kEsc || i + 1 >= text.size()) return 0;
  char kind = text[i + 1];
  if (kind == '[') {
    for (std::size_t k = i + 2; k < text.size(); ++k) {
      if (is_ascii_letter(text[k])) return k - i + 1;
    }
    return text.size() - i;
  }
  if (kind == ']') {
    for (std::size_t k = i + 2; k < text.size(); ++k) {
      if (text[k] == kBel) return k - i + 1;
      if (text[k] == kEsc && k + 1 < text.size() && text[k + 1] == '\\') return k - i + 2;
    }
    return text.size() - i;
  }
  return 0;
}

// What a new line of a wrapped text starts with again: the SGR styles met
// since the last reset, each distinct sequence once (a repeated one moves to
// the end, which leaves the terminal in the same state), and the hyperlink
// open at the break. A text that sets thousands of styles or links thus
// re-opens a few sequences per line, not all it met: at most kMaxStyles
// styles of kMaxStyleBytes together, and a link whose opening sequence is at
// most kMaxLinkBytes long (a longer one stays on its first line).
class Carry {
 public:
  void add(std::string_view run) {
    if (run.find("[0m") != std::string_view::npos) {
      entries_.clear();
      return;
    }
    if (run.starts_with("\x1b]8;")) {
      std::erase_if(entries_, is_link);
      const bool close = run == "\x1b]8;;\x07" || run == "\x1b]8;;\x1b\\";
      if (!close && run.size() <= kMaxLinkBytes) entries_.push_back(run);
      return;
    }
    if (run.size() < 3 || run[1] != '[' || run.back() != 'm') return;  // not a style
    std::erase(entries_, run);
    entries_.push_back(run);
    for (;;) {
      std::size_t count = 0, bytes = 0;
      for (auto e : entries_) {
        if (!is_link(e)) ++count, bytes += e.size();
      }
      if (count <= kMaxStyles && bytes <= kMaxStyleBytes) break;
      entries_.erase(std::find_if(entries_.begin(), entries_.end(), [](auto e) { return !is_link(e); }));
    }
  }
  void append_to(std::string& line) const {
    for (auto e : entries_) line.append(e);
  }

 private:
  static constexpr std::size_t kMaxStyles = 16;
  static constexpr std::size_t kMaxStyleBytes = 256;
  static constexpr std::size_t kMaxLinkBytes = 2048;
  static bool is_link(std::string_view e) { return e.starts_with("\x1b]"); }

  std::vector<std::string_view> entries_;
};

}  // namespace

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == kEsc) {
      if (std::size_t n = sequence_length(text, i)) {
        out.append(text.substr(run, i - run));
        i += n;
        run = i;
        continue;
      }
    }
    ++i;
  }
  out.append(text.substr(run));
  return out;
}

std::size_t display_width(std::string_view plain) {
  bool ascii = true;
  for (char c : plain) {
    if (static_cast<unsigned char>(c) >= 0x80 || c < 0x20) {
      ascii = false;
      break;
    }
  }
  if (ascii) return plain.size() - static_cast<std::size_t>(std::count(plain.begin(), plain.end(), '\x7f'));
  std::size_t width = 0;
  char32_t previous = 0;
  std::size_t previous_width = 0;
  for (std::size_t i = 0; i < plain.size();) {
    char32_t cp = core::text::next_char(plain, i);
    std::size_t w = core::text::char_width(cp);
    if (cp == U'\uFE0F' && previous_width == 1 && core::text::is_extended_pictographic(previous)) ++width;
    width += w;
    previous = cp;
    previous_width = w;
  }
  return width;
}

std::size_t styled_width(std::string_view text) {
  if (text.find(kEsc) == std::string_view::npos) return display_width(text);
  return display_width(strip_ansi(text));
}

std::vector<std::string> word_wrap_ansi(std::string_view text, std::size_t width) {
  if (width == 0) return {std::string(text)};
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_width = 0;
  Carry carry;

  auto add_piece = [&](std::string_view piece) {
    std::size_t w = display_width(piece);
    if (line_width > 0 && line_width + w > width) {
      line.append(kReset);
      lines.push_back(std::move(line));
      line.clear();
      carry.append_to(line);
      line_width = 0;
      piece = core::text::trim_start(piece);
      w = display_width(piece);
    }
    line.append(piece);
    line_width += w;
  };
  auto add_run = [&](std::string_view run) {
    if (run.empty()) return;
    if (run[0] == kEsc) {
      line.append(run);
      carry.add(run);
      return;
    }
    for (std::size_t i = 0; i < run.size();) {
      bool spaces = run[i] == ' ';
      std::size_t j = i;
      while (j < run.size() && (run[j] == ' ') == spaces) ++j;
      add_piece(run.substr(i, j - i));
      i = j;
    }
  };

  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == kEsc) {
      if (std::size_t n = sequence_length(text, i)) {
        add_run(text.substr(run, i - run));
        add_run(text.substr(i, n));
        i += n;
        run = i;
        continue;
      }
    }
    ++i;
  }
  add_run(text.substr(run));
  if (!line.empty()) lines.push_back(std::move(line));
  if (lines.empty()) lines.emplace_back();
  return lines;
}

}  // namespace tamsu::tui::markdown::text
