/*
 * Colours the lines of a code block with tree-sitter. highlight_lines maps the fence's language
 * name to a grammar, joins the lines into one text, and lets paint give every byte a colour id
 * from the query matches; it then cuts the ids back into lines and turns runs of one colour into
 * escape sequences. Loaded grammars are only read, each thread has its own parser, and finished
 * results go into a shared cache. An unknown language, too much code or a failed parse ends in
 * plain lines in the foreground colour.
 */
#include "tamsu/tui/markdown/highlight.hpp"

#include <spdlog/spdlog.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "markdown/grammars.hpp"
#include "tamsu/core/log.hpp"
#include "tamsu/core/text/regex.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/markdown/cache.hpp"

namespace tamsu::tui::markdown::highlight {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

struct PaletteEntry {
  std::string_view capture;
  std::array<int, 3> rgb;
};

// base16 "ocean".
constexpr std::array<int, 3> kForegroundRgb = {0xc0, 0xc5, 0xce};
// "string.escape" needs its own entry: without it capture_rgb would cut the name to "string" and
// give an escape the colour of its string.
constexpr PaletteEntry kPalette[] = {
    {"comment", {0x65, 0x73, 0x7e}},     {"keyword", {0xb4, 0x8e, 0xad}},       {"string", {0xa3, 0xbe, 0x8c}},
    {"escape", {0x96, 0xb5, 0xb4}},      {"string.escape", {0x96, 0xb5, 0xb4}}, {"number", {0xd0, 0x87, 0x70}},
    {"constant", {0xd0, 0x87, 0x70}},    {"function", {0x8f, 0xa1, 0xb3}},      {"type", {0xeb, 0xcb, 0x8b}},
    {"constructor", {0xeb, 0xcb, 0x8b}}, {"tag", {0xbf, 0x61, 0x6a}},           {"attribute", {0xbf, 0x61, 0x6a}},
};

// The longest result, with three values of 255, has 19 characters and fits the buffer with its end
// mark.
std::string sgr(const std::array<int, 3>& rgb) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "\x1b[38;2;%d;%d;%dm", rgb[0], rgb[1], rgb[2]);
  return buf;
}

// Drops dotted parts from the right until a palette name fits: "function.method" is not listed, so
// "function" is tried and found. A name such as "variable" ends at the foreground colour.
const std::array<int, 3>& capture_rgb(std::string_view capture) {
  for (std::string_view name = capture;;) {
    for (const auto& entry : kPalette) {
      if (entry.capture == name) return entry.rgb;
    }
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return kForegroundRgb;
    name = name.substr(0, dot);
  }
}

// language must equal a name in the grammar table; a language without a grammar there stays plain.
struct Alias {
  std::string_view name;
  std::string_view language;
};

// Names and file extensions a fence's info string may give.
constexpr Alias kAliases[] = {
    {"bash", "bash"},
    {"sh", "bash"},
    {"shell", "bash"},
    {"zsh", "bash"},
    {"c", "c"},
    {"h", "c"},
    {"cpp", "cpp"},
    {"c++", "cpp"},
    {"cc", "cpp"},
    {"cxx", "cpp"},
    {"hpp", "cpp"},
    {"hxx", "cpp"},
    {"hh", "cpp"},
    {"css", "css"},
    {"go", "go"},
    {"golang", "go"},
    {"html", "html"},
    {"htm", "html"},
    {"java", "java"},
    {"javascript", "javascript"},
    {"js", "javascript"},
    {"mjs", "javascript"},
    {"cjs", "javascript"},
    {"jsx", "javascript"},
    {"json", "json"},
    {"python", "python"},
    {"py", "python"},
    {"python3", "python"},
    {"ruby", "ruby"},
    {"rb", "ruby"},
    {"rust", "rust"},
    {"rs", "rust"},
    {"typescript", "typescript"},
    {"ts", "typescript"},
    {"mts", "typescript"},
    {"cts", "typescript"},
    {"tsx", "tsx"},
    {"yaml", "yaml"},
    {"yml", "yaml"},
    {"toml", "toml"},
};

// A text predicate of one query pattern.
struct Predicate {
  enum class Kind { kMatch, kEq } kind = Kind::kMatch;
  // Set for the "not-" forms, which require the test to fail.
  bool negated = false;
  std::uint32_t capture = 0;
  std::shared_ptr<const core::text::Regex> regex;
  std::optional<std::uint32_t> other_capture;  // eq? against another capture
  std::string literal;                         // eq? against a string
};

// A loaded grammar with its compiled queries. Made once, read by any thread.
struct Language {
  const TSLanguage* ts = nullptr;
  TSQuery* query = nullptr;
  std::vector<std::string> capture_styles;         // per capture id; empty: not painted
  std::vector<std::vector<Predicate>> predicates;  // per pattern
};

// The view points into memory the query owns, so it must not outlive the query.
std::string_view string_value(const TSQuery* query, std::uint32_t id) {
  std::uint32_t length = 0;
  const char* s = ts_query_string_value_for_id(query, id, &length);
  return {s, length};
}

// Steps come as one flat array in which a Done step ends each predicate: #eq? @a "b" arrives as
// string "eq?", capture a, string "b", Done. A predicate left out here puts no condition on its
// pattern.
std::vector<Predicate> parse_predicates(const TSQuery* query, std::uint32_t pattern) {
  std::vector<Predicate> out;
  std::uint32_t count = 0;
  const TSQueryPredicateStep* steps = ts_query_predicates_for_pattern(query, pattern, &count);
  for (std::uint32_t i = 0; i < count;) {
    std::uint32_t end = i;
    while (end < count && steps[end].type != TSQueryPredicateStepTypeDone) ++end;
    std::span<const TSQueryPredicateStep> args(steps + i, end - i);
    i = end + 1;
    // Only the shape name, capture, value is read further; directives and shorter forms are
    // skipped.
    if (args.size() < 3 || args[0].type != TSQueryPredicateStepTypeString ||
        args[1].type != TSQueryPredicateStepTypeCapture) {
      continue;
    }
    std::string_view name = string_value(query, args[0].value_id);
    Predicate p;
    p.capture = args[1].value_id;
    // "not-eq?" becomes "eq?" with negated set, so the two kinds below cover four names.
    p.negated = name.starts_with("not-");
    if (p.negated) name.remove_prefix(4);
    if (name == "match?" && args[2].type == TSQueryPredicateStepTypeString) {
      p.kind = Predicate::Kind::kMatch;
      p.regex = std::make_shared<core::text::Regex>(string_value(query, args[2].value_id),
                                                    "a highlight query's #match? pattern does not compile");
    } else if (name == "eq?") {
      p.kind = Predicate::Kind::kEq;
      if (args[2].type == TSQueryPredicateStepTypeCapture) {
        p.other_capture = args[2].value_id;
      } else {
        p.literal = string_value(query, args[2].value_id);
      }
    } else {
      // `#is-not? local` and the like: no scope tracking here, they hold.
      continue;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Returns null when the highlight queries do not compile. The position of an entry in
// capture_styles and predicates is the id tree-sitter reports in a match, so both loops must add
// one entry per id, in order, even for captures that are not painted.
std::unique_ptr<Language> load(const grammars::Grammar& grammar) {
  auto lang = std::make_unique<Language>();
  lang->ts = grammar.language();
  std::uint32_t error_offset = 0;
  TSQueryError error = TSQueryErrorNone;
  lang->query = ts_query_new(lang->ts, grammar.highlights.data(), static_cast<std::uint32_t>(grammar.highlights.size()),
                             &error_offset, &error);
  if (lang->query == nullptr) {
    core::log::module_logger("tui")->warn("highlight queries of {} fail at byte {} (error {}); its code stays plain",
                                          grammar.name, error_offset, static_cast<int>(error));
    return nullptr;
  }
  std::uint32_t captures = ts_query_capture_count(lang->query);
  for (std::uint32_t id = 0; id < captures; ++id) {
    std::uint32_t length = 0;
    const char* chars = ts_query_capture_name_for_id(lang->query, id, &length);
    std::string_view name(chars, length);
    // "_name" captures only feed predicates.
    lang->capture_styles.push_back(name.starts_with('_') ? std::string() : sgr(capture_rgb(name)));
  }
  std::uint32_t patterns = ts_query_pattern_count(lang->query);
  for (std::uint32_t p = 0; p < patterns; ++p) lang->predicates.push_back(parse_predicates(lang->query, p));
  return lang;
}

struct Slot {
  std::once_flag once;
  std::unique_ptr<Language> language;
};

// Every grammar loads once, on first use, and stays for the process.
const Language* language_named(std::string_view name) {
  // Built at full size at once: a Slot holds a once_flag, which can be neither copied nor moved,
  // so the vector could not grow later.
  static auto& slots = *new std::vector<Slot>(grammars::all().size());
  const auto table = grammars::all();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].name != name) continue;
    // Threads that arrive during a load wait for it. A load that returned null counts as done, so
    // a grammar whose queries fail is tried and logged once.
    std::call_once(slots[i].once, [&] { slots[i].language = load(table[i]); });
    return slots[i].language.get();
  }
  return nullptr;
}

std::string_view node_text(std::string_view code, TSNode node) {
  std::uint32_t start = ts_node_start_byte(node);
  std::uint32_t end = std::min<std::uint32_t>(ts_node_end_byte(node), static_cast<std::uint32_t>(code.size()));
  return start < end ? code.substr(start, end - start) : std::string_view{};
}

// Each capture with the predicate's id has to pass, and one failure rejects the match. A predicate
// whose capture does not occur in this match passes.
bool predicates_hold(const Language& lang, const TSQueryMatch& match, std::string_view code) {
  for (const auto& p : lang.predicates[match.pattern_index]) {
    for (std::uint16_t c = 0; c < match.capture_count; ++c) {
      if (match.captures[c].index != p.capture) continue;
      std::string_view text = node_text(code, match.captures[c].node);
      bool holds = false;
      if (p.kind == Predicate::Kind::kMatch) {
        holds = p.regex->find(text).has_value();
      } else if (p.other_capture) {
        // One equal node among the captures with the other id is enough; with none, the test
        // counts as failed, which a negated form accepts.
        for (std::uint16_t o = 0; o < match.capture_count; ++o) {
          if (match.captures[o].index == *p.other_capture) holds = node_text(code, match.captures[o].node) == text;
        }
      } else {
        holds = text == p.literal;
      }
      if (holds == p.negated) return false;
    }
  }
  return true;
}

// A byte range to paint, end excluded; pattern settles the order of equally long ranges.
struct Span {
  std::uint32_t start;
  std::uint32_t end;
  std::uint32_t pattern;
  std::uint32_t capture;
};

// The colour id (capture + 1; 0 the foreground) of every byte of the code, or
// nothing when the parse fails or runs out of time.
std::optional<std::vector<std::uint32_t>> paint(const Language& lang, std::string_view code, std::uint64_t timeout) {
  // Created once per thread, because a parser holds the state of a parse and must not be used by
  // two threads at once.
  thread_local std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), &ts_parser_delete);
  // After a timeout the parser would go on with the unfinished parse; the reset makes it start
  // fresh on the new code.
  ts_parser_reset(parser.get());
  if (!ts_parser_set_language(parser.get(), lang.ts)) return std::nullopt;
  ts_parser_set_timeout_micros(parser.get(), timeout);
  std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
      ts_parser_parse_string(parser.get(), nullptr, code.data(), static_cast<std::uint32_t>(code.size())),
      &ts_tree_delete);
  if (!tree) return std::nullopt;
  std::unique_ptr<TSQueryCursor, decltype(&ts_query_cursor_delete)> cursor(ts_query_cursor_new(),
                                                                           &ts_query_cursor_delete);
  ts_query_cursor_exec(cursor.get(), lang.query, ts_tree_root_node(tree.get()));
  std::vector<Span> spans;
  TSQueryMatch match;
  while (ts_query_cursor_next_match(cursor.get(), &match)) {
    if (!predicates_hold(lang, match, code)) continue;
    for (std::uint16_t c = 0; c < match.capture_count; ++c) {
      const TSQueryCapture& capture = match.captures[c];
      // Captures that only feed predicates have an empty style and must not paint over others.
      if (lang.capture_styles[capture.index].empty()) continue;
      std::uint32_t start = ts_node_start_byte(capture.node);
      std::uint32_t end =
          std::min<std::uint32_t>(ts_node_end_byte(capture.node), static_cast<std::uint32_t>(code.size()));
      if (start < end) spans.push_back({start, end, match.pattern_index, capture.index});
    }
  }
  // Outer ranges first, so inner ones paint over them; on one range the
  // later pattern paints last.
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    // A string over bytes 0 to 10 is painted before an escape over 4 to 6, so bytes 4 and 5 end up
    // in the escape's colour.
    std::uint32_t la = a.end - a.start, lb = b.end - b.start;
    if (la != lb) return la > lb;
    return a.pattern < b.pattern;
  });
  std::vector<std::uint32_t> colours(code.size(), 0);
  for (const auto& s : spans) std::fill(colours.begin() + s.start, colours.begin() + s.end, s.capture + 1);
  return colours;
}

const std::string& foreground() {
  static const std::string style = sgr(kForegroundRgb);
  return style;
}

// Empty lines stay free of escape codes; on others the reset at the end keeps the colour from
// running on.
std::string plain_line(std::string_view line) {
  if (line.empty()) return {};
  std::string out = foreground();
  out.append(line);
  out.append(kReset);
  return out;
}

// Colouring does not depend on the width, so a width change repaints no fence
// already painted. Only finished paints are kept: a parse that ran out of time
// gets another chance.
cache::LruCache<cache::Lines>& painted() {
  static auto& c = *new cache::LruCache<cache::Lines>(cache::kMaxEntries, cache::kHighlightCacheBytes);
  return c;
}

std::vector<std::string> plain_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& line : lines) out.push_back(plain_line(line));
  return out;
}

}  // namespace

std::string capture_style(std::string_view capture) { return sgr(capture_rgb(capture)); }

// Compares the whole info string in lower case, so "CPP" gives "cpp" but "cpp title" gives
// nothing. The result points into the static table.
std::string_view language_for(std::string_view info) {
  std::string key = core::text::ascii_lower(info);
  for (const auto& alias : kAliases) {
    if (alias.name == key) return alias.language;
  }
  return {};
}

// Returns one styled line per input line. The checks run from cheap to costly: language and size
// first, then the cache, and only then a parse. Plain fallbacks are not cached.
std::vector<std::string> highlight_lines(std::string_view info, const std::vector<std::string>& lines,
                                         const Limits& limits) {
  std::string_view name = language_for(info);
  const Language* lang = name.empty() ? nullptr : language_named(name);
  std::size_t bytes = 0;
  // One more byte per line for the newline added below.
  for (const auto& line : lines) bytes += line.size() + 1;
  if (lang == nullptr || bytes > limits.max_code_bytes) return plain_lines(lines);
  // The key text: the grammar, the time allowed, then the code.
  std::string key(name);
  key.push_back('\n');
  // With the time limit in the key, calls with different limits do not share an entry.
  key.append(std::to_string(limits.parse_timeout_micros));
  key.push_back('\n');
  // Kept as an offset, since appending may move the string's buffer.
  std::size_t code_at = key.size();
  key.reserve(code_at + bytes);
  for (const auto& line : lines) {
    key.append(line);
    key.push_back('\n');
  }
  std::uint64_t hash = cache::text_hash(key);
  if (auto hit = painted().get({hash, 0}, key)) return *hit;
  std::string_view code = std::string_view(key).substr(code_at);
  auto colours = paint(*lang, code, limits.parse_timeout_micros);
  if (!colours) return plain_lines(lines);
  auto out_lines = std::make_shared<cache::Lines>();
  cache::Lines& out = *out_lines;
  out.reserve(lines.size());
  // Start of the current line in code: for lines "ab" and "cd" the code is "ab\ncd\n", so the
  // second line starts at 3.
  std::size_t at = 0;
  for (const auto& line : lines) {
    std::string styled;
    // Runs of one colour within the line; ranges end at the line's end.
    auto style_at = [&](std::size_t i) -> const std::string& {
      std::uint32_t colour = (*colours)[at + i];
      return colour == 0 ? foreground() : lang->capture_styles[colour - 1];
    };
    for (std::size_t i = 0; i < line.size();) {
      // Runs are compared by style rather than colour id, so neighbouring captures of the same
      // colour share one escape sequence.
      const std::string& style = style_at(i);
      std::size_t j = i + 1;
      while (j < line.size() && style_at(j) == style) ++j;
      styled.append(style);
      styled.append(line, i, j - i);
      styled.append(kReset);
      i = j;
    }
    out.push_back(std::move(styled));
    at += line.size() + 1;
  }
  std::size_t value_bytes = cache::lines_bytes(out);
  painted().put({hash, 0}, key, out_lines, value_bytes);
  return out;
}

// Forces each grammar's queries to compile; a result below the table size means that some failed.
std::size_t load_all_languages() {
  std::size_t loaded = 0;
  for (const auto& grammar : grammars::all()) {
    if (language_named(grammar.name) != nullptr) ++loaded;
  }
  return loaded;
}

}  // namespace tamsu::tui::markdown::highlight
