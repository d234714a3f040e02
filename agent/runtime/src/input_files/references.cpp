/*
 * Replaces "@path" references in a text with blocks made from the files they name. The expansion
 * scans for "@", checks the character before it, parses the longest path text that exists on disk,
 * resolves it against the working directory and splices in the block. One metadata cache serves
 * the parsing and the final lookup of an expansion, so a path is looked up once however often it
 * is tried. Size bounds stop the parsing early, so a stray "@" before long prose costs few
 * lookups. A reference that cannot be used leaves its "@" and the text after it as they were.
 */
#include <limits.h>
#include <sys/stat.h>

#include <memory>
#include <unordered_map>

#include "blocks.hpp"
#include "tamsu/core/http/url.hpp"
#include "tamsu/core/storage/local_paths.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/input_files.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::runtime::input_files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileScheme = "file://";
// What the system accepts in one path and in one of its components.
constexpr std::size_t kPathLimit = PATH_MAX;
constexpr std::size_t kNameLimit = NAME_MAX;

bool is_white_space(char32_t c) {
  return c < 0x80 ? core::text::is_ascii_space(static_cast<char>(c)) : core::text::is_white_space(c);
}

// PATH_MAX counts the terminating null, so a text of exactly that size is already too long, while
// a component may be exactly NAME_MAX bytes. The last component has no slash after it and is
// measured up to the end of the text.
bool fits_system_limits(const fs::path& path) {
  const std::string& text = path.native();
  if (text.size() >= kPathLimit) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    if (slash - start > kNameLimit) return false;
    start = slash + 1;
  }
  return true;
}

// Metadata lookups of one expansion, cached by path; a path over the system's
// limits cannot exist and is never looked up.
class Probe {
 public:
  explicit Probe(ExpansionCounters* counters) : counters_(counters) {}

  // Null means the path is over the limits or stat failed, and a failure is cached too, as an
  // empty optional. stat follows symbolic links, so a link to a folder counts as a folder. The
  // returned pointer stays valid while the map grows, because unordered_map does not move its
  // elements on a rehash.
  const struct stat* lookup(const fs::path& path) {
    if (!fits_system_limits(path)) return nullptr;
    auto [it, inserted] = cache_.try_emplace(path.native());
    if (inserted) {
      if (counters_) ++counters_->stat_calls;
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) it->second = st;
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  ExpansionCounters* counters_;
  std::unordered_map<std::string, std::optional<struct stat>> cache_;
};

// Follows a path text as it grows, character by character, and tells when no
// text beginning like this can resolve to a path within the system's limits.
// Leading white space is trimmed by resolution, trailing white space too, so
// only characters up to the last non-blank one count. The bounds leave room
// for what resolution may drop ("@", "~") and, for a file URL, for
// percent-decoding.
class RawBound {
 public:
  // Returns false once the text is too long to name anything. Blanks inside the text are counted
  // but do not fail by themselves; the next non-blank character does, since it proves they were
  // not trailing.
  bool feed(char32_t c, std::size_t bytes, std::string_view piece) {
    if (!started_) {
      if (is_white_space(c)) return true;
      started_ = true;
    }
    // Keeps just the first seven bytes, enough to tell a file URL from a plain path.
    if (head_.size() < kFileScheme.size()) head_.append(piece.substr(0, kFileScheme.size() - head_.size()));
    const bool url = head_.size() >= kFileScheme.size() && head_ == kFileScheme;
    length_ += bytes;
    // In a plain path a slash starts a new component, so the component count begins again while
    // the total length goes on.
    if (!url && c == U'/') {
      segment_ = 0;
      return true;
    }
    segment_ += bytes;
    if (is_white_space(c)) return true;
    // Percent-encoding writes one byte as three characters ("%20"), hence three times the path
    // limit; components are not bounded here, as their encoded length says little about the
    // decoded one.
    if (url) return length_ <= 3 * kPathLimit + 16;
    return length_ <= kPathLimit + 8 && segment_ <= kNameLimit + 2;
  }

 private:
  bool started_ = false;
  std::string head_;
  std::size_t length_ = 0;
  std::size_t segment_ = 0;
};

struct ParsedReference {
  std::size_t end = 0;
  std::string path_text;
  // False when the path text cannot name an existing path (then `end` is not known).
  bool possible = true;
};

// Tries existing paths first, blanks included, then falls back to a quoted text or a single word
// that may not exist. `end` is an offset into the whole text, just past the reference. With
// `bounded` the fallback gives up on a text that is too long to exist; without it the text is
// returned whatever its length.
std::optional<ParsedReference> parse_reference(std::string_view text, std::size_t at, const fs::path& cwd, Probe& probe,
                                               bool bounded) {
  const std::size_t base = at + 1;
  const std::string_view rest = text.substr(std::min(base, text.size()));
  if (rest.empty()) return std::nullopt;

  // The longest run of words naming an existing path.
  {
    std::vector<std::size_t> ends;
    RawBound bound;
    bool reached_end = true;
    std::size_t first = 0;
    while (first < rest.size()) {
      std::size_t next = first;
      if (!is_white_space(core::text::next_char(rest, next))) break;
      first = next;
    }
    // Past a slash, only a text whose part up to that slash names a folder
    // can name anything (a file URL's slashes say nothing about folders).
    const bool folders_rule = !rest.substr(first).starts_with(kFileScheme);
    std::size_t i = 0;
    while (i < rest.size()) {
      const std::size_t pos = i;
      const char32_t c = core::text::next_char(rest, i);
      // Each blank is a place where the path might end. In "@my notes.txt please" the ends are 2,
      // 12 and 19; the longest candidate does not exist, "my notes.txt" does, and the reference
      // ends at 13, one past its offset for the "@".
      if (is_white_space(c)) ends.push_back(pos);
      if (!bound.feed(c, i - pos, rest.substr(pos, i - pos))) {
        reached_end = false;
        break;
      }
      if (c == U'/' && folders_rule) {
        // The part up to the slash must be a folder, or scanning stops; the ends found so far are
        // still tried. In "@README and/or", "README and/" is no folder, so the scan ends there and
        // "README" is looked up next.
        const struct stat* folder = probe.lookup(resolve_reference_path(rest.substr(0, i), cwd));
        if (!folder || !S_ISDIR(folder->st_mode)) {
          reached_end = false;
          break;
        }
      }
    }
    // The end of the text is a candidate only if the scan got there; after an early stop the
    // longer text is known to name nothing.
    if (reached_end) ends.push_back(rest.size());
    for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
      const std::string_view candidate = core::text::trim(rest.substr(0, *it));
      if (candidate.empty()) continue;
      if (probe.lookup(resolve_reference_path(candidate, cwd))) {
        return ParsedReference{base + *it, std::string(candidate)};
      }
    }
  }

  RawBound bound;
  ParsedReference parsed;
  const char quote = rest.front();
  // A quoted path may hold blanks, and a backslash takes the next byte literally, so the quote
  // itself can be part of the path. Without a closing quote there is no reference.
  if (quote == '"' || quote == '\'') {
    std::size_t i = 1;
    while (i < rest.size()) {
      char ch = rest[i];
      if (ch == quote) {
        parsed.end = base + i + 1;
        return parsed;
      }
      if (ch == '\\') {
        if (i + 1 >= rest.size()) break;
        ch = rest[++i];
      }
      parsed.path_text.push_back(ch);
      ++i;
      // This loop walks single bytes, so just the ASCII ones are fed to the bound; the other bytes
      // go uncounted, which can make the bound looser but not stricter.
      if (bounded && parsed.possible && static_cast<unsigned char>(ch) < 0x80 &&
          !bound.feed(static_cast<unsigned char>(ch), 1, std::string_view(&ch, 1))) {
        parsed.possible = false;
        return parsed;
      }
    }
    return std::nullopt;
  }

  std::size_t i = 0;
  while (i < rest.size()) {
    const std::size_t pos = i;
    const char32_t c = core::text::next_char(rest, i);
    if (is_white_space(c)) {
      i = pos;
      break;
    }
    if (bounded && !bound.feed(c, i - pos, rest.substr(pos, i - pos))) {
      parsed.possible = false;
      return parsed;
    }
  }
  // A blank straight after the "@" leaves no word to take.
  if (i == 0) return std::nullopt;
  parsed.end = base + i;
  parsed.path_text.assign(rest.substr(0, i));
  return parsed;
}

// The local path of a file URL with no host or the host "localhost".
std::optional<fs::path> file_url_path(std::string_view text) {
  const std::size_t slash = text.find('/', kFileScheme.size());
  const std::string_view host = text.substr(
      kFileScheme.size(), slash == std::string_view::npos ? std::string_view::npos : slash - kFileScheme.size());
  if (!host.empty() && !core::text::ascii_iequals(host, "localhost")) return std::nullopt;
  const auto url = core::http::UrlHandle::parse(text, {.allow_space = true});
  if (!url) return std::nullopt;
  // The path is wanted decoded, so "/tmp/a%20b" in the URL names the file "/tmp/a b".
  auto path = url->get(core::http::UrlPart::Path, {.decoded = true});
  if (!path) return std::nullopt;
  return fs::path(*path);
}

// Relative to the working directory when the path lies under it, else whole.
std::string display_path(const fs::path& resolved, const fs::path& cwd) {
  // Drops "." and the empty component a trailing slash produces, so "/work/app/" and "/work/app"
  // compare equal.
  auto significant = [](const fs::path& p) {
    std::vector<std::string> parts;
    for (const fs::path& part : p) {
      if (part.empty() || part == ".") continue;
      parts.push_back(part.string());
    }
    return parts;
  };
  const std::vector<std::string> path_parts = significant(resolved);
  const std::vector<std::string> cwd_parts = significant(cwd);
  // Whole components are compared, not characters: with "/work/app" as the working directory,
  // "/work/app/src/a.cpp" becomes "src/a.cpp", while "/work/apple/x" keeps its full path.
  if (cwd_parts.size() > path_parts.size() || !std::equal(cwd_parts.begin(), cwd_parts.end(), path_parts.begin())) {
    return resolved.string();
  }
  fs::path relative;
  for (std::size_t k = cwd_parts.size(); k < path_parts.size(); ++k) relative /= path_parts[k];
  return relative.string();
}

}  // namespace

// A reference may start the text or follow a blank or an opening bracket. The "@" in "me@host"
// follows a letter, so mail addresses are left alone.
bool is_at_reference_boundary(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  if (at > text.size()) return false;
  const unsigned char prev = static_cast<unsigned char>(text[at - 1]);
  if (prev < 0x80)
    return prev == '(' || prev == '[' || prev == '{' || core::text::is_ascii_space(static_cast<char>(prev));
  // Steps back over at most three UTF-8 continuation bytes to the start of the previous character;
  // the decoded character must end exactly at the "@" or the bytes are not accepted as white
  // space.
  std::size_t start = at - 1;
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t next = start;
  const char32_t c = core::text::next_char(text, next);
  return next == at && core::text::is_white_space(c);
}

std::optional<std::pair<std::size_t, std::string>> parse_at_reference(std::string_view text, std::size_t at,
                                                                      const fs::path& cwd) {
  // No counters and no bound: the caller gets the path text even when no such file exists.
  Probe probe(nullptr);
  std::optional<ParsedReference> parsed = parse_reference(text, at, cwd, probe, false);
  if (!parsed) return std::nullopt;
  return std::pair{parsed->end, std::move(parsed->path_text)};
}

fs::path resolve_reference_path(std::string_view path_text, const fs::path& cwd) {
  const std::string_view text = core::text::trim(path_text);
  if (text.size() > 6 && text.starts_with(kFileScheme)) {
    if (std::optional<fs::path> path = file_url_path(text)) return *path;
  }
  return core::local_paths::resolve_local_path(cwd, text);
}

ExpandedInputFiles expand_at_file_references(std::string_view text, const fs::path& cwd,
                                             tools::ToolExecutionPolicy policy, ExpansionCounters* counters,
                                             ReferenceNames names) {
  ExpandedInputFiles result;
  // Under the shared policy the text is returned untouched, before any file is looked up.
  if (policy == tools::ToolExecutionPolicy::Shared) {
    result.text.assign(text);
    return result;
  }
  Probe probe(counters);
  result.text.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = text.find('@', i);
    if (at == std::string_view::npos) {
      result.text.append(text.substr(i));
      break;
    }
    result.text.append(text.substr(i, at - i));
    // Moves past the "@" alone, so when the reference is refused the text behind it is copied by
    // the next round and a later "@" in it is still examined.
    i = at + 1;
    if (!is_at_reference_boundary(text, at)) {
      result.text.push_back('@');
      continue;
    }
    std::optional<ParsedReference> parsed = parse_reference(text, at, cwd, probe, true);
    const fs::path resolved = parsed && parsed->possible ? resolve_reference_path(parsed->path_text, cwd) : fs::path();
    // The fallback of parse_reference returns texts it never looked up, so existence is settled
    // here; for a path found by the longest-run search the answer comes from the cache.
    const struct stat* st = parsed && parsed->possible ? probe.lookup(resolved) : nullptr;
    if (!st) {
      result.text.push_back('@');
      continue;
    }
    std::string display = names == ReferenceNames::Whole ? resolved.string() : display_path(resolved, cwd);
    std::optional<detail::Block> block = detail::make_block(resolved, *st, display);
    if (!block) {
      result.warnings.push_back("Could not read file " + display);
      result.text.push_back('@');
      continue;
    }
    result.text += block->text;
    result.referenced_files.push_back(std::move(display));
    if (block->is_image) result.image_paths.push_back(resolved);
    // Resumes behind the whole reference, so an "@" inside the path itself is not taken for
    // another one.
    i = parsed->end;
  }
  return result;
}

}  // namespace tamsu::runtime::input_files
