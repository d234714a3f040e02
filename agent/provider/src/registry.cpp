/*
 * Keeps the list of known models and answers lookups in it. The registry starts from the built-in
 * models, load_custom_models replaces or extends them by provider and id, and both searches walk
 * the list from the front. The pointers they return refer to elements of models_, so adding or
 * loading models afterwards may leave them dangling. Fuzzy search rates each id and name with
 * fuzzy_score, which tries an exact match, then a substring, then the query's characters in order.
 */
#include "tamsu/provider/registry.hpp"

#include <algorithm>

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::provider {

namespace {

// Unicode lower case, character by character.
std::string unicode_lowercase(std::string_view s) { return core::text::lower_chars(s); }

// The characters of `s`; a broken byte stands for itself.
std::vector<char32_t> chars_of(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    if (core::text::sequence_length(s, i) == 0) {
      out.push_back(static_cast<unsigned char>(s[i++]));
    } else {
      out.push_back(core::text::next_char(s, i));
    }
  }
  return out;
}

bool is_word_boundary(char32_t c) { return c == ' ' || c == '-' || c == '.' || c == '_'; }

}  // namespace

bool Model::accepts_images() const { return std::find(input.begin(), input.end(), InputKind::Image) != input.end(); }

// Same as text_model, with image input added after text.
Model model(std::string id, std::string name, std::string provider, ApiKind api, std::uint64_t context_window,
            std::uint64_t max_tokens, std::optional<std::string> base_url, bool reasoning, ModelCost cost) {
  Model m = text_model(std::move(id), std::move(name), std::move(provider), api, context_window, max_tokens,
                       std::move(base_url), reasoning, cost);
  m.input.push_back(InputKind::Image);
  return m;
}

Model text_model(std::string id, std::string name, std::string provider, ApiKind api, std::uint64_t context_window,
                 std::uint64_t max_tokens, std::optional<std::string> base_url, bool reasoning, ModelCost cost) {
  Model m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.provider = std::move(provider);
  m.api = api;
  m.base_url = std::move(base_url);
  m.reasoning = reasoning;
  m.input = {InputKind::Text};
  m.cost = cost;
  m.context_window = context_window;
  m.max_tokens = max_tokens;
  return m;
}

// A missing or unknown name falls back to ChatCompletions, and the comparison is case-sensitive.
ApiKind api_kind_from_text(const std::optional<std::string>& api) {
  if (!api) return ApiKind::ChatCompletions;
  if (*api == "openai-responses") return ApiKind::Responses;
  if (*api == "anthropic" || *api == "anthropic-messages") return ApiKind::AnthropicMessages;
  if (*api == "google" || *api == "google-generative") return ApiKind::GoogleGenerative;
  return ApiKind::ChatCompletions;
}

ModelRegistry::ModelRegistry() : models_(builtin_models()) {}

// Appends without looking for an entry with the same provider and id. find returns the first
// match, so an earlier entry keeps precedence.
void ModelRegistry::add(Model model) { models_.push_back(std::move(model)); }

void ModelRegistry::load_custom_models(const core::settings::Settings& settings) {
  if (!settings.models) return;
  for (const auto& o : *settings.models) {
    // Each entry is built from scratch. When it replaces a known model, settings left out take the
    // defaults below and not the old model's values: without a context window it gets 128000,
    // whatever was there before.
    Model m;
    m.id = o.id;
    m.name = o.name ? *o.name : o.id;
    m.provider = o.provider;
    m.api = api_kind_from_text(o.api);
    m.base_url = o.base_url;
    m.reasoning = o.reasoning.value_or(false);
    m.input = {InputKind::Text};
    if (o.input && std::any_of(o.input->begin(), o.input->end(),
                               [](const std::string& k) { return core::text::ascii_lower(k) == "image"; })) {
      m.input.push_back(InputKind::Image);
    }
    m.context_window = o.context_window.value_or(128000);
    m.max_tokens = o.max_tokens.value_or(16384);
    // A match is overwritten in place and so keeps its position, which decides ties in find_fuzzy.
    auto it = std::find_if(models_.begin(), models_.end(),
                           [&](const Model& x) { return x.provider == m.provider && x.id == m.id; });
    if (it != models_.end()) {
      *it = std::move(m);
    } else {
      models_.push_back(std::move(m));
    }
  }
}

const Model* ModelRegistry::find(std::string_view provider, std::string_view id) const {
  for (const auto& m : models_) {
    if (m.provider == provider && m.id == id) return &m;
  }
  return nullptr;
}

const Model* ModelRegistry::find_fuzzy(std::string_view query, std::optional<std::string_view> provider) const {
  std::string q = unicode_lowercase(query);
  const Model* best = nullptr;
  std::uint32_t best_score = 0;
  for (const auto& m : models_) {
    if (provider && m.provider != *provider) continue;
    std::uint32_t score = std::max(fuzzy_score(q, unicode_lowercase(m.id)), fuzzy_score(q, unicode_lowercase(m.name)));
    if (score == 0) continue;
    // Only a strictly higher score replaces the best so far, so on a tie the model earlier in the
    // list wins. Nothing is returned if no id or name matches at all.
    if (!best || score > best_score) {
      best = &m;
      best_score = score;
    }
  }
  return best;
}

// Zero means no match, and an empty query matches nothing.
std::uint32_t fuzzy_score(std::string_view query, std::string_view candidate) {
  std::string q = unicode_lowercase(query);
  std::string c = unicode_lowercase(candidate);
  if (q.empty()) return 0;
  if (q == c) return 10000;
  auto len = static_cast<std::int64_t>(c.size());
  if (c.find(q) != std::string::npos) {
    // Shorter candidates score higher, and so does a match at the start of a word. "mini" in
    // "big-mini" (8 bytes) gets 1000 - 80 + 5500 = 6420, while "ig", which lies inside a word,
    // gets 5920.
    std::int64_t base = std::max<std::int64_t>(0, 1000 - 10 * len);
    bool at_word = c.starts_with(q) || c.find("-" + q) != std::string::npos || c.find("_" + q) != std::string::npos;
    return static_cast<std::uint32_t>(base + (at_word ? 5500 : 5000));
  }
  std::vector<char32_t> qc = chars_of(q), cc = chars_of(c);
  std::size_t j = 0;
  std::int64_t matched = 0, boundaries = 0;
  bool previous_matched = false;  // whether cc[j - 1] was a match
  // Each query character takes the first equal character at or after j, without going back, and
  // one that cannot be found makes the score zero. For "bm" in "big-mini", b matches at the start
  // and m after the dash: 2 boundaries and 2 matches give 1000 + 200 + 20 + 460 = 1680.
  for (char32_t ch : qc) {
    bool skipped = false;
    while (j < cc.size() && cc[j] != ch) {
      ++j;
      skipped = true;
    }
    if (j == cc.size()) return 0;
    if (skipped) previous_matched = false;
    // A character directly after another match earns no boundary points, even if that match was a
    // separator.
    if (j == 0 || (!previous_matched && is_word_boundary(cc[j - 1]))) ++boundaries;
    ++matched;
    previous_matched = true;
    ++j;
  }
  std::int64_t score = 1000 + 100 * boundaries + 10 * matched + std::max<std::int64_t>(0, 500 - 5 * len);
  return static_cast<std::uint32_t>(score);
}

}  // namespace tamsu::provider
