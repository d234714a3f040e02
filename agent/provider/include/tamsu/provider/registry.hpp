#pragma once
// The models the agent knows: the built-in catalogue, extended or corrected
// by the custom models of the settings, with exact and fuzzy lookup. Order
// matters: lookups return the first match and fuzzy ties go to the earlier
// entry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::core::settings {
struct Settings;
}

namespace tamsu::provider {

// The wire protocol of a model. Anthropic and Google kinds have their own
// clients; every other kind goes to the OpenAI-family client.
enum class ApiKind : std::uint8_t {
  ChatCompletions = 0,
  Responses = 1,
  AnthropicMessages = 2,
  GoogleGenerative = 3,
};

enum class InputKind : std::uint8_t { Text = 0, Image = 1 };

// Prices per million tokens.
struct ModelCost {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
  bool operator==(const ModelCost&) const = default;
};

struct Model {
  std::string id;
  std::string name;
  std::string provider;
  ApiKind api = ApiKind::ChatCompletions;
  std::optional<std::string> base_url;
  bool reasoning = false;
  std::vector<InputKind> input{InputKind::Text};  // always starts with text
  ModelCost cost;
  std::uint64_t context_window = 0;
  std::uint64_t max_tokens = 0;

  bool accepts_images() const;
  bool operator==(const Model&) const = default;
};

// A model taking text and images.
Model model(std::string id, std::string name, std::string provider, ApiKind api, std::uint64_t context_window,
            std::uint64_t max_tokens, std::optional<std::string> base_url, bool reasoning, ModelCost cost);
// A model taking text only.
Model text_model(std::string id, std::string name, std::string provider, ApiKind api, std::uint64_t context_window,
                 std::uint64_t max_tokens, std::optional<std::string> base_url, bool reasoning, ModelCost cost);

// API origins of the built-in providers.
inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kGithubCopilotBaseUrl = "https://api.githubcopilot.com";
inline constexpr std::string_view kGoogleBaseUrl = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kGroqBaseUrl = "https://api.groq.com/openai/v1";
inline constexpr std::string_view kOpenRouterBaseUrl = "https://openrouter.ai/api/v1";

// Providers in catalogue order: anthropic, openai, github-copilot, google, groq, openrouter.
std::vector<Model> builtin_models();

// The API kind a custom model's `api` text names (exact comparison); chat completions otherwise.
ApiKind api_kind_from_text(const std::optional<std::string>& api);

class ModelRegistry {
 public:
  // Exactly the built-in catalogue.
  ModelRegistry();

  // Appends, without a check for duplicates.
  void add(Model model);
  // Merges the settings' `models`: a custom model replaces the model of the
  // same provider and id in place; others are appended in order.
  void load_custom_models(const core::settings::Settings& settings);

  // Exact, case-sensitive provider and id.
  const Model* find(std::string_view provider, std::string_view id) const;
  // The best-scoring model by id or name; none when nothing matches.
  const Model* find_fuzzy(std::string_view query, std::optional<std::string_view> provider = std::nullopt) const;

  const std::vector<Model>& models() const { return models_; }

 private:
  std::vector<Model> models_;
};

// 0 for no match, 10000 for equality, then substring and subsequence scores.
std::uint32_t fuzzy_score(std::string_view query, std::string_view candidate);

}  // namespace tamsu::provider
