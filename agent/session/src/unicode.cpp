#include "unicode.hpp"

#include <sqlite3.h>
#include <utf8proc.h>

namespace tamsu::session::unicode {

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(next(s, i));
  return out;
}

bool is_numeric(char32_t cp) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

bool is_alphanumeric(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

namespace {
bool is_letter(char32_t cp) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}
}  // namespace

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ascii_lower(s);
  std::vector<char32_t> cps = decode(s);
  for (std::size_t k = 0; k < cps.size(); ++k) {
    char32_t cp = cps[k];
    if (cp == 0x130) {  // İ lower-cases to i followed by a combining dot above
      append(out, U'i');
      append(out, 0x307);
    } else if (cp == 0x3A3) {  // Σ: final form at the end of a word
      bool after_letter = k > 0 && is_letter(cps[k - 1]);
      bool before_letter = k + 1 < cps.size() && is_letter(cps[k + 1]);
      append(out, after_letter && !before_letter ? 0x3C2 : 0x3C3);
    } else {
      append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::size_t grapheme_prefix_bytes(std::string_view s, std::size_t n) {
  if (n == 0) return 0;
  utf8proc_int32_t state = 0;
  std::size_t i = 0, clusters = 0;
  char32_t prev = 0;
  bool first = true;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = next(s, i);
    if (first || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                                  static_cast<utf8proc_int32_t>(cp), &state)) {
      if (!first && clusters == n) return start;
      ++clusters;
    }
    first = false;
    prev = cp;
  }
  return s.size();
}

std::size_t grapheme_count(std::string_view s) {
  utf8proc_int32_t state = 0;
  std::size_t i = 0, clusters = 0;
  char32_t prev = 0;
  bool first = true;
  while (i < s.size()) {
    char32_t cp = next(s, i);
    if (first || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                                  static_cast<utf8proc_int32_t>(cp), &state)) {
      ++clusters;
    }
    first = false;
    prev = cp;
  }
  return clusters;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, word_start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = next(s, i);
    if (is_white_space(cp)) {
      if (word_start != std::string_view::npos) words.push_back(s.substr(word_start, start - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = start;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

namespace {
void sql_lower(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  int size = sqlite3_value_bytes(argv[0]);
  std::string lowered = to_lower(std::string_view(text ? text : "", static_cast<std::size_t>(size)));
  sqlite3_result_text64(ctx, lowered.data(), lowered.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
}  // namespace

int register_sql_functions(sqlite3* db) {
  return sqlite3_create_function_v2(db, "tamsu_lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                             sql_lower, nullptr, nullptr, nullptr);
}

}  // namespace tamsu::session::unicode
