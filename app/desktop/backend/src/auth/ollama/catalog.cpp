/*
 * Reads the public Ollama library pages and extracts the models on offer and the tagged variants
 * of one model. The HTML is not parsed as a tree: pieces_after cuts the page at fixed marker
 * strings, and each piece is searched for the wanted fields. An entry without a usable id is
 * skipped, while other missing details just stay empty. Each request runs through fetch_page, and
 * the page text then goes to a parser in `parsing` that does no I/O of its own.
 */
#include "tamsu/desktop/auth/ollama/catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include <nlohmann/json.hpp>

#include "../web_get.hpp"
#include "tamsu/core/http/status.hpp"
#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/desktop/auth/ollama/models.hpp"
#include "tamsu/desktop/auth/ollama/parsing.hpp"
#include "tamsu/desktop/auth/ollama/server.hpp"
#include "tamsu/tools/text.hpp"

namespace tamsu::desktop::auth::ollama {

namespace text = core::text;

namespace {

// These markers must match the site's markup exactly, including spacing and attribute order. If
// the markup changes, the parsers return fewer or no entries instead of failing.
constexpr std::string_view kEntryStart = "<li x-test-model";
constexpr std::string_view kModelLink = "href=\"/library/";
constexpr std::string_view kTitle = "title=\"";
constexpr std::string_view kSizeLabel = "x-test-size";
constexpr std::string_view kTagEntry = "<input class=\"command hidden\" value=\"";
// Caps on accepted entries, which bound the lists and the linear duplicate checks over them.
constexpr std::size_t kMaxModels = 120;
constexpr std::size_t kMaxVariants = 160;
constexpr std::chrono::seconds kPageLimit{12};

// The pieces after each occurrence of `marker`, each up to the next one.
std::vector<std::string_view> pieces_after(std::string_view page, std::string_view marker) {
  // Text before the first marker is left out: "aXbXc" cut at "X" gives "b" and "c". The pieces are
  // views into `page`.
  std::vector<std::string_view> out;
  std::size_t at = page.find(marker);
  while (at != std::string_view::npos) {
    std::size_t start = at + marker.size();
    std::size_t next = page.find(marker, start);
    out.push_back(page.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
    at = next;
  }
  return out;
}

std::optional<std::string> non_empty(std::string value) {
  if (value.empty()) return std::nullopt;
  return value;
}

bool valid_name(std::string_view s) { return local_server::is_model_text(s, ".-_/:"); }

// A size word: digits and dots directly followed by GB, MB or KB.
std::optional<std::string> size_of_word(std::string_view word) {
  // At least one character must come before the two-letter unit.
  if (word.size() <= 2) return std::nullopt;
  std::string unit = text::ascii_lower(word.substr(word.size() - 2));
  if (unit != "gb" && unit != "mb" && unit != "kb") return std::nullopt;
  // Writes the unit in capitals, so "4.7gb" and "4.7Gb" both give "4.7GB".
  unit[0] = static_cast<char>(unit[0] - 'a' + 'A');
  unit[1] = 'B';
  std::string_view number = word.substr(0, word.size() - 2);
  if (!std::all_of(number.begin(), number.end(), [](char c) { return text::is_ascii_digit(c) || c == '.'; }))
    return std::nullopt;
  return std::string(number) + unit;
}

// Only the characters are checked, so a word with several dots also passes.
bool is_number(std::string_view word) {
  return !word.empty() &&
         std::all_of(word.begin(), word.end(), [](char c) { return text::is_ascii_digit(c) || c == '.'; });
}

bool is_unit(std::string_view word) {
  if (word.size() != 2) return false;
  std::string lower = text::ascii_lower(word);
  return (lower[0] == 'g' || lower[0] == 'k' || lower[0] == 'm') && lower[1] == 'b';
}

// The first '•' segment whose lower-case form mentions `word`.
std::optional<std::string> segment_with(std::string_view page_text, std::string_view word) {
  // `word` must be lower case, since only the segment is lowered. For "4.7GB • 128K context window
  // • Text input", "context" gives "128K context window".
  std::size_t pos = 0;
  while (pos <= page_text.size()) {
    std::size_t end = page_text.find("\u2022", pos);
    if (end == std::string_view::npos) end = page_text.size();
    std::string_view segment = text::trim(page_text.substr(pos, end - pos));
    if (text::ascii_lower(segment).find(word) != std::string::npos) return std::string(segment);
    // The bullet takes three bytes in UTF-8. After the last segment this moves `pos` past the end,
    // which stops the loop.
    pos = end + 3;
  }
  return std::nullopt;
}

asio::awaitable<std::string> fetch_page(std::string url, std::string fetch_failed, std::string status_failed) {
  detail::WebGet get;
  get.url = std::move(url);
  get.limit = kPageLimit;
  get.loopback = false;
  co_return co_await detail::web_page_text(std::move(get), std::move(fetch_failed), std::move(status_failed));
}

}  // namespace

namespace parsing {

// Returns the text between the end of the tag carrying `attribute` and the next '<': `<span
// x-test-pull-count>1.2M</span>` gives "1.2M". A missing attribute, an unclosed tag or empty text
// gives no value.
std::optional<std::string> test_value(std::string_view html, std::string_view attribute) {
  auto at = html.find(attribute);
  if (at == std::string_view::npos) return std::nullopt;
  auto open = html.find('>', at + attribute.size());
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view rest = html.substr(open + 1);
  return non_empty(html_text(rest.substr(0, rest.find('<'))));
}

// Builds one model per list entry in page order. The first entry with a given id wins, and entries
// for embedding models are left out.
std::vector<DesktopOllamaCatalogModel> parse_ollama_catalog_models(std::string_view page,
                                                                   std::string_view library_base) {
  std::vector<DesktopOllamaCatalogModel> models;
  for (std::string_view candidate : pieces_after(page, kEntryStart)) {
    // Without a closing tag, the entry runs to the start of the next one.
    std::string_view entry = candidate.substr(0, candidate.find("</li>"));
    auto link = entry.find(kModelLink);
    if (link == std::string_view::npos) continue;
    std::string_view rest = entry.substr(link + kModelLink.size());
    // The id ends at the closing quote or at a query or fragment, so `/library/abc?x=1` gives
    // "abc".
    std::string id(text::trim(rest.substr(0, rest.find_first_of("\"#?"))));
    // A colon marks a link to one tag of a model, whereas this list holds whole models.
    if (id.empty() || id.find(':') != std::string::npos || is_embedding_model_id(id)) continue;
    if (std::any_of(models.begin(), models.end(), [&](const auto& m) { return m.id == id; })) continue;
    DesktopOllamaCatalogModel model;
    model.id = id;
    model.name = id;
    if (auto title = entry.find(kTitle); title != std::string_view::npos) {
      std::string_view value = entry.substr(title + kTitle.size());
      // The id stays as the name when the title is missing or empty.
      if (auto name = non_empty(html_text(value.substr(0, value.find('"'))))) model.name = *name;
    }
    if (auto p = entry.find("<p"); p != std::string_view::npos) {
      if (auto open = entry.find('>', p); open != std::string_view::npos) {
        std::string_view body = entry.substr(open + 1);
        model.description = non_empty(html_text(body.substr(0, body.find("</p>"))));
      }
    }
    auto labels = pieces_after(entry, kSizeLabel);
    // An entry can carry several size labels; each distinct one is kept once, in page order.
    for (std::string_view part : labels) {
      auto open = part.find('>');
      if (open == std::string_view::npos) continue;
      std::string_view value = part.substr(open + 1);
      std::string size = html_text(value.substr(0, value.find('<')));
      if (!size.empty() && std::find(model.sizes.begin(), model.sizes.end(), size) == model.sizes.end()) {
        model.sizes.push_back(std::move(size));
      }
    }
    model.pulls = test_value(entry, "x-test-pull-count");
    model.tags = test_value(entry, "x-test-tag-count");
    model.url = fmt::format("{}/{}", library_base, id);
    models.push_back(std::move(model));
    // Tested after adding, so skipped and duplicate entries don't count towards the cap.
    if (models.size() == kMaxModels) break;
  }
  return models;
}

// Expects `name` without a tag, because each value on the page has to start with it. A piece runs
// from one tag's hidden input to the next, so the size, context and input found in it belong to
// that tag.
std::vector<DesktopOllamaCatalogVariant> parse_ollama_catalog_variants(std::string_view name, std::string_view page,
                                                                       std::string_view library_base) {
  std::vector<DesktopOllamaCatalogVariant> variants;
  for (std::string_view piece : pieces_after(page, kTagEntry)) {
    std::string value(text::trim(piece.substr(0, piece.find('"'))));
    // The embedding check is repeated for the full value, since its tag part may name an embedding
    // model even if the bare name does not.
    if (!value.starts_with(name) || is_embedding_model_id(value) || !valid_name(value)) continue;
    if (std::any_of(variants.begin(), variants.end(), [&](const auto& v) { return v.id == value; })) continue;
    std::string piece_text = html_text(piece);
    auto words = text::split_white_space(piece_text);
    DesktopOllamaCatalogVariant variant;
    // Looks first for a number and unit written as one word, such as "4.7GB"; the assignment
    // inside the condition stops at the first hit.
    for (auto word : words) {
      if ((variant.size = size_of_word(word))) break;
    }
    // Runs only if the pass above found nothing, and joins a split size: "4.7" followed by "GB"
    // gives "4.7GB". The bound `i + 1` keeps the look-ahead inside the list, also when it is
    // empty.
    for (std::size_t i = 0; !variant.size && i + 1 < words.size(); ++i) {
      if (is_unit(words[i + 1]) && is_number(words[i])) variant.size = fmt::format("{}{}", words[i], words[i + 1]);
    }
    variant.context = segment_with(piece_text, "context");
    variant.input = segment_with(piece_text, "input");
    variant.id = value;
    variant.name = value;
    variant.url = fmt::format("{}/{}", library_base, value);
    variants.push_back(std::move(variant));
    if (variants.size() == kMaxVariants) break;
  }
  return variants;
}

}  // namespace parsing

std::string ollama_library_base() { return ollama_system().web_origin + "/library"; }

asio::awaitable<std::vector<DesktopOllamaCatalogModel>> desktop_ollama_catalog_models() {
  std::string base = ollama_library_base();
  std::string page =
      co_await fetch_page(base, "Unable to fetch Ollama library: ", "Ollama library returned an error: ");
  co_return parsing::parse_ollama_catalog_models(page, base);
}

// Works on the model as a whole: any tag in the argument is removed before the request. Names that
// are blank or hold other characters throw.
asio::awaitable<std::vector<DesktopOllamaCatalogVariant>> desktop_ollama_catalog_variants(std::string model) {
  std::string valid = parsing::sanitize_model_arg(model);
  // "abc:8b" becomes "abc"; without a colon find returns npos and the whole text is kept.
  std::string name = valid.substr(0, valid.find(':'));
  // Answers with an empty list without a request, as the parser would drop such variants anyway.
  if (parsing::is_embedding_model_id(name)) co_return std::vector<DesktopOllamaCatalogVariant>{};
  std::string base = ollama_library_base();
  std::string page = co_await fetch_page(fmt::format("{}/{}/tags", base, name),
                                         fmt::format("Unable to fetch Ollama tags for `{}`: ", name),
                                         fmt::format("Ollama tags for `{}` returned an error: ", name));
  co_return parsing::parse_ollama_catalog_variants(name, page, base);
}

}  // namespace tamsu::desktop::auth::ollama
