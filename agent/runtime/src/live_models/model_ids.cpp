/*
 * Judges and cleans single model ids as they arrive in a provider's list. An id is trimmed,
 * stripped of its "models/" prefix and checked for shape; the stricter test also refuses embedding
 * models and accepts just known chat families. The family tests look at the lower-cased part after
 * the last slash, so a vendor prefix does not matter.
 */
#include "tamsu/runtime/live_models.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::runtime::live_models {

namespace text = core::text;

namespace {

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return s.starts_with(p); });
}

std::string last_segment_lower(std::string_view id) {
  std::string lower = text::ascii_lower(text::trim(id));
  const auto slash = lower.rfind('/');
  return slash == std::string::npos ? lower : lower.substr(slash + 1);
}

}  // namespace

// Accepts 1 to 128 bytes after trimming, without inner white space and with at most one slash,
// which may not be first or last: "org/model" passes, "a/b/c" and "/model" do not.
bool is_safe_model_id(std::string_view raw) {
  const std::string_view id = text::trim(raw);
  if (id.empty() || id.size() > 128) return false;
  for (std::size_t i = 0; i < id.size();) {
    if (text::is_white_space(text::next_char(id, i))) return false;
  }
  const auto slashes = std::count(id.begin(), id.end(), '/');
  if (slashes > 1) return false;
  return slashes == 0 || (id.front() != '/' && id.back() != '/');
}

std::string normalize_model_id(std::string_view raw) {
  std::string_view id = text::trim(raw);
  constexpr std::string_view kPrefix = "models/";
  while (id.starts_with(kPrefix)) id.remove_prefix(kPrefix.size());
  return std::string(id);
}

bool looks_like_embedding_model_id(std::string_view id) {
  const std::string part = last_segment_lower(id);
  if (part.find("embedding") != std::string::npos || part.find("embed-text") != std::string::npos ||
      part.find("-embed") != std::string::npos) {
    return true;
  }
  // Catches families whose names need not contain the fragments above, such as "bge-small" or
  // "all-minilm".
  return starts_with_any(part, {"text-embedding", "embed-", "nomic-embed", "mxbai-embed", "all-minilm", "bge-", "bge_",
                                "paraphrase-", "snowflake-arctic-embed"});
}

bool looks_like_model_id(std::string_view raw) {
  // The embedding test is needed beside the prefixes: "qwen3-embedding-8b" would otherwise pass as
  // "qwen".
  if (!is_safe_model_id(raw) || looks_like_embedding_model_id(raw)) return false;
  const std::string part = last_segment_lower(raw);
  // Requires a digit after the "o", so "o3-mini" passes and "olmo" does not.
  if (part.size() >= 2 && part[0] == 'o' && part[1] >= '0' && part[1] <= '9') return true;
  return starts_with_any(
      part, {"gpt-", "chatgpt-", "codex-", "claude-", "gemini-", "grok-", "llama", "mistral", "mixtral", "qwen",
             "deepseek", "gemma", "phi", "granite", "codestral", "starcoder", "smollm"});
}

std::optional<std::string> model_id_from_json_object(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  // The order is the priority, and an unusable value falls through to the next key: an "id" of "my
  // model" holds a blank, so "name" may still supply the id.
  for (const char* key : {"id", "slug", "model", "name"}) {
    const auto member = value.find(key);
    if (member == value.end() || !member->is_string()) continue;
    std::string id = normalize_model_id(member->get_ref<const std::string&>());
    if (is_safe_model_id(id)) return id;
  }
  return std::nullopt;
}

}  // namespace tamsu::runtime::live_models
