/*
 * Builds a short session title from a user's prompt, ranks title sources, and judges whether an
 * existing title carries real information. Derivation drops whole lines first, then single words,
 * then trims, and it gives up when too little is left. The low-information and fixed-title tests
 * serve both halves, so a change to the key table or a keyword rule affects new titles and also
 * which stored titles count as weak. No state is kept between calls, but many string views point
 * into local strings that must outlive them.
 */
#include "tamsu/session/titles.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/core/text/width.hpp"

namespace tamsu::session {

namespace {

using core::text::ascii_lower;

bool in_title_trim_set(char32_t cp) {
  if (core::text::is_white_space(cp)) return true;
  switch (cp) {
    case U'!':
    case U'"':
    case U'\'':
    case U'(':
    case U')':
    case U',':
    case U'-':
    case U'.':
    case U':':
    case U';':
    case U'?':
    case U'[':
    case U']':
    case U'_':
    case U'`':
    case U'{':
    case U'}':
    case 0xFF01:
    case 0xFF0C:
    case 0xFF1A:
    case 0xFF1B:
    case 0xFF1F:
    case 0x3002: return true;
    default: return false;
  }
}

// Returns a view into s, so the caller's buffer must outlive the result. Input made up solely of
// trimmed characters gives an empty view.
std::string_view trim_title(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t j = begin;
    if (!in_title_trim_set(core::text::next_char(s, j))) break;
    begin = j;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Moves back over continuation bytes (10xxxxxx) to the lead byte, so a multi-byte character is
    // tested whole. The decoded character must end exactly at end, otherwise trimming stops.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t j = start;
    if (!in_title_trim_set(core::text::next_char(s, j)) || j != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string join(const std::vector<std::string_view>& words, std::size_t limit = SIZE_MAX) {
  std::string out;
  for (std::size_t i = 0; i < words.size() && i < limit; ++i) {
    if (i) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

// Entries must have the form is_low_information_session_seed builds: lower case, without spaces or
// punctuation. An entry "got it" could never match, since its key is "gotit".
constexpr std::array<std::string_view, 45> kLowInformationKeys = {
    "k",
    "hi",
    "yo",
    "ok",
    "hii",
    "hey",
    "sup",
    "yes",
    "yep",
    "嗨",
    "hiii",
    "heyy",
    "test",
    "okay",
    "sure",
    "hiiii",
    "hello",
    "gotit",
    "tamsu",
    "helloo",
    "thanks",
    "你好",
    "您好",
    "测试",
    "收到",
    "好的",
    "谢谢",
    "testing",
    "mytamsu",
    "myagent",
    "newchat",
    "hithere",
    "thankyou",
    "testreply",
    "howareyou",
    "你好吗",
    "你好嗎",
    "newsession",
    "hellothere",
    "testmessage",
    "hihowareyou",
    "howcanihelp",
    "hihowcanihelp",
    "hellohowareyou",
    "hellohowcanihelp",
};

// True for an empty string, so callers rule that case out first.
bool all_numeric(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!core::text::is_numeric(core::text::next_char(s, i))) return false;
  }
  return true;
}

bool is_path_word(std::string_view w) {
  if (w.starts_with("./") || w.starts_with("../") || w.starts_with("~/") || w.starts_with("/")) return true;
  // A drive path such as C:/ or C:\ (second character ':', third '/' or '\').
  std::vector<char32_t> cps;
  for (std::size_t i = 0; i < w.size() && cps.size() < 3;) cps.push_back(core::text::next_char(w, i));
  return cps.size() >= 3 && cps[1] == U':' && (cps[2] == U'/' || cps[2] == U'\\');
}

}  // namespace

std::string_view session_title_source_db_text(SessionTitleSource source) {
  switch (source) {
    case SessionTitleSource::Placeholder: return "placeholder";
    case SessionTitleSource::Automatic: return "auto";
    case SessionTitleSource::Imported: return "imported";
    case SessionTitleSource::External: return "external";
    case SessionTitleSource::Legacy: return "legacy";
    case SessionTitleSource::Manual: return "manual";
  }
  return "placeholder";
}

// Legacy ranks above Automatic but below Imported. Imported and External tie at 3, so a caller
// comparing strengths has to decide what equal means.
int session_title_source_strength(SessionTitleSource source) {
  switch (source) {
    case SessionTitleSource::Placeholder: return 0;
    case SessionTitleSource::Automatic: return 1;
    case SessionTitleSource::Imported: return 3;
    case SessionTitleSource::External: return 3;
    case SessionTitleSource::Legacy: return 2;
    case SessionTitleSource::Manual: return 4;
  }
  return 0;
}

// Reads back what session_title_source_db_text writes, ignoring ASCII case. A new source needs a
// line here too, or its stored text reads back as Placeholder, the weakest one.
SessionTitleSource session_title_source_from_db(std::string_view text) {
  std::string t = ascii_lower(core::text::trim(text));
  if (t == "auto") return SessionTitleSource::Automatic;
  if (t == "imported") return SessionTitleSource::Imported;
  if (t == "external") return SessionTitleSource::External;
  if (t == "legacy") return SessionTitleSource::Legacy;
  if (t == "manual") return SessionTitleSource::Manual;
  return SessionTitleSource::Placeholder;
}

std::optional<std::string> derive_session_title(std::string_view prompt) {
  // 1. Lines: fenced blocks, quotations and reply headers are dropped.
  std::vector<std::string_view> kept_lines;
  bool in_fence = false;
  std::size_t pos = 0;
  // The bound is <= so that the text after the last newline is handled too, even when it is empty;
  // setting pos to size + 1 then ends the loop.
  while (pos <= prompt.size()) {
    std::size_t nl = prompt.find('\n', pos);
    std::string_view line = prompt.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? prompt.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::text::trim(line);
    if (line.size() >= 3 && (line.starts_with("```") || line.starts_with("~~~"))) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence) continue;
    if (line.empty()) {
      kept_lines.push_back(line);
      continue;
    }
    if (line.starts_with(">")) continue;
    std::string lower = ascii_lower(line);
    if (lower.starts_with("replying to:") || lower.starts_with("quoted message:")) continue;
    kept_lines.push_back(line);
  }
  std::string joined = join(kept_lines);
  if (is_attachment_boilerplate(joined)) return std::nullopt;

  // 3. A leading command word, then leading mentions.
  std::vector<std::string_view> words = core::text::split_white_space(joined);
  std::size_t first = 0;
  if (first < words.size() && words[first].starts_with("/")) ++first;
  while (first < words.size() && words[first].starts_with("@")) ++first;

  // 4. Attachment markers, links and paths.
  std::vector<std::string_view> filtered;
  for (std::size_t i = first; i < words.size(); ++i) {
    std::string_view w = words[i];
    std::string lower = ascii_lower(w);
    // A marker may span several words: in "[Attachment: my file.png] fix it" the inner loop stops
    // at "file.png]", the outer ++i steps past it, and "fix" comes next. When one word holds the
    // whole marker, the inner loop does not move.
    if (lower.size() >= 12 && lower.starts_with("[attachment:")) {
      while (i < words.size() && !words[i].ends_with("]")) ++i;
      continue;
    }
    // Drops the following word as well: "attached log.txt explain" keeps only "explain".
    if (lower == "attached" || lower == "attachment:") {
      ++i;
      continue;
    }
    // The length check keeps a lone "/", which is_path_word would take for a path.
    if (w.size() > 1) {
      if (lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("www.")) continue;
      if (is_path_word(w)) continue;
    }
    filtered.push_back(w);
  }
  // Copied into a string because trim_title returns a view into the temporary from join, which
  // dies at the end of this statement.
  std::string text(trim_title(join(filtered)));
  if (is_low_information_session_seed(text)) return std::nullopt;
  if (auto fixed = semantic_known_title(text)) return fixed;

  // 8. Greeting words, then at most eight words.
  std::vector<std::string_view> rest = core::text::split_white_space(text);
  std::size_t start = 0;
  while (start < rest.size()) {
    std::string lower = ascii_lower(rest[start]);
    if (lower != "hey" && lower != "help" && lower != "hello" && lower != "please") break;
    ++start;
  }
  std::vector<std::string_view> title_words(rest.begin() + static_cast<std::ptrdiff_t>(start), rest.end());
  std::string title(trim_title(join(title_words, kMaxSessionTitleWords)));
  // Checked again because removing greetings can uncover a weak rest: "hello test" passes the
  // first check as "hellotest" but leaves "test" here. The empty test also guards title[0] below.
  if (title.empty() || is_low_information_session_seed(title)) return std::nullopt;
  if (title[0] >= 'a' && title[0] <= 'z') title[0] = static_cast<char>(title[0] - 'a' + 'A');
  return truncate_session_title(title);
}

// Matches plain substrings, so "diagnos" covers both "diagnose" and "diagnosis". Each fixed title
// satisfies its own rule and maps to itself, which is_known_legacy_auto_title relies on.
std::optional<std::string> semantic_known_title(std::string_view text) {
  std::string lower = core::text::to_lower_full(text);
  auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  if (has("模型") && (has("谁") || has("身份") || has("你是"))) return "模型与身份";
  if (has("model") && (has("who are you") || has("which model") || has("what model") || has("identity"))) {
    return "Model and identity";
  }
  if (has("node") && has("cpu") && has("diagnos")) return "Diagnose high Node CPU";
  return std::nullopt;
}

// Counts graphemes, not bytes, so a combined character is not split. Cutting one below the limit
// leaves room for the ellipsis.
std::string truncate_session_title(std::string_view text) {
  if (core::text::grapheme_count(text) <= kMaxSessionTitleGraphemes) return std::string(text);
  std::string out(text.substr(0, core::text::grapheme_prefix_bytes(text, kMaxSessionTitleGraphemes - 1)));
  out.append("…");
  return out;
}

std::optional<std::string> attachment_session_title(std::size_t count, bool is_image) {
  if (count == 0) return std::nullopt;
  if (count == 1) return is_image ? "Image attachment" : "File attachment";
  return std::to_string(count) + " attachments";
}

// Only short text counts: "attached report.pdf" has two words and matches, while "attached is my
// log" has four and does not.
bool is_attachment_boilerplate(std::string_view text) {
  std::string t = ascii_lower(core::text::trim(text));
  if (!t.starts_with("attached ") && !t.starts_with("attachment:")) return false;
  return core::text::split_white_space(t).size() < 4;
}

bool is_raw_session_identifier(std::string_view title, std::string_view session_id) {
  std::string_view t = core::text::trim(title);
  if (t == session_id) return true;
  if (t.size() < 8) return false;
  if (ascii_lower(t).starts_with("session:")) return true;
  if (t.size() == 36) {
    bool uuid = true;
    for (std::size_t i = 0; i < t.size() && uuid; ++i) {
      char c = t[i];
      bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      uuid = dash_position ? c == '-' : (c == '-' || hex);
    }
    if (uuid) return true;
  }
  // Matches a shortened id, such as "Session 3f2a" for an id starting with "3f2a". The remainder
  // must not be empty, since an empty one is a prefix of every id.
  if (t.starts_with("Session ") && t.size() > 8 && session_id.starts_with(t.substr(8))) return true;
  return false;
}

bool is_explicit_placeholder_session_title(std::string_view title) {
  std::string t = ascii_lower(core::text::trim(title));
  return t.empty() || t == "session" || t == "new chat" || t == "new fork" || t == "new session" ||
         t == "untitled session";
}

// Reduces the text to its letters and digits in lower case, so "Thank you!" is looked up as
// "thankyou". Empty and purely numeric keys count as low information.
bool is_low_information_session_seed(std::string_view text) {
  std::string_view trimmed = trim_title(text);
  std::string key;
  for (std::size_t i = 0; i < trimmed.size();) {
    std::size_t start = i;
    char32_t cp = core::text::next_char(trimmed, i);
    if (core::text::is_alphanumeric(cp)) key += core::text::to_lower_full(trimmed.substr(start, i - start));
  }
  if (key.empty() || all_numeric(key)) return true;
  if (std::find(kLowInformationKeys.begin(), kLowInformationKeys.end(), key) != kLowInformationKeys.end()) {
    return true;
  }
  // Catches numbered tests: "Test reply #3" gives "testreply3", whose rest after "testreply" is
  // numeric. The prefix "test" alone would not match it, because "reply3" remains.
  for (std::string_view prefix :
       {std::string_view("test"), std::string_view("testreply"), std::string_view("testmessage")}) {
    if (key.size() > prefix.size() && key.starts_with(prefix) &&
        all_numeric(std::string_view(key).substr(prefix.size()))) {
      return true;
    }
  }
  return false;
}

// A title that a keyword rule would replace counts as weak, as with "what model are you", which
// maps to "Model and identity". The comparison keeps a title that already is the fixed text from
// being reported.
bool is_known_legacy_auto_title(std::string_view title) {
  std::string_view t = core::text::trim(title);
  if (is_low_information_session_seed(t) || is_attachment_boilerplate(t)) return true;
  auto fixed = semantic_known_title(t);
  return fixed && ascii_lower(*fixed) != ascii_lower(t);
}

bool is_placeholder_or_weak_legacy_title(std::string_view title, std::string_view session_id) {
  std::string_view t = core::text::trim(title);
  return is_explicit_placeholder_session_title(t) || is_raw_session_identifier(t, session_id) ||
         is_known_legacy_auto_title(t);
}

}  // namespace tamsu::session
