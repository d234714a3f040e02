/*
 * Builds the path of the Markdown file that holds the lessons of one scope key. The trimmed key
 * gives a readable slug, and a hash of the same trimmed key follows it, so keys that share a slug
 * still get separate files.
 */
#include "tamsu/core/text/digest.hpp"
#include "tamsu/runtime/reflection.hpp"

#include <string>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::runtime::reflection {

namespace {

std::string_view strip_dashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

bool is_kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::filesystem::path reflection_lesson_artifact_path(const std::filesystem::path& artifacts_dir,
                                                      std::string_view scope, std::string_view raw_key) {
  const std::string_view key = core::text::trim(raw_key);
  std::string slug;
  // One "-" per character, not per byte: a non-ASCII letter is one character.
  for (std::size_t i = 0; i < key.size();) {
    const std::size_t start = i;
    core::text::next_char(key, i);
    slug.push_back(i - start == 1 && is_kept(key[start]) ? key[start] : '-');
  }
  std::string_view cut = strip_dashes(slug);
  if (cut.empty()) cut = "scope";
  // Cutting can leave a dash at the new end, so the piece is stripped again; it cannot become
  // empty, because its first character is not a dash.
  if (cut.size() > 64) cut = strip_dashes(cut.substr(0, 64));
  const std::string hash = core::text::sha256_hex(key).substr(0, 12);
  return artifacts_dir / "reflection-lessons" / std::string(scope) / (std::string(cut) + "-" + hash + ".md");
}

}  // namespace tamsu::runtime::reflection
