// The built-in model catalogue.

#include "tamsu/provider/registry.hpp"

namespace tamsu::provider {

namespace {

// One line of a model table. The tables fill it by position, so field order matters: swapping
// `reasoning` with `image`, or `ctx` with `max`, still compiles and gives a wrong model. The text
// fields point at string literals, which live as long as the program.
struct Row {
  const char* id;
  const char* name;
  // Held per row and not per provider, because one provider can mix interfaces: kOpenAiRows uses
  // both kResponses and kChat.
  ApiKind api;
  bool reasoning;
  // Not passed on as a value; append() uses it to choose which factory builds the model.
  bool image;
  std::uint64_t ctx;
  std::uint64_t max;
  ModelCost cost;
};

constexpr ApiKind kChat = ApiKind::ChatCompletions;
constexpr ApiKind kResponses = ApiKind::Responses;
constexpr ApiKind kAnthropic = ApiKind::AnthropicMessages;
constexpr ApiKind kGoogle = ApiKind::GoogleGenerative;

// A model may be listed under a short id and again under a dated one, as claude-opus-4-5 and
// claude-opus-4-5-20251101 are. The two rows share no data, so a change to limits or cost has to
// be made in both.
const Row kAnthropicRows[] = {
    {"claude-fable-5-1", "Claude Fable 5.1", kAnthropic, true, true, 1000000, 128000, {10, 50, 0.25, 12.5}},
    {"claude-fable-5", "Claude Fable 5", kAnthropic, true, true, 1000000, 128000, {10, 50, 1, 12.5}},
    {"claude-haiku-4-5", "Claude Haiku 4.5 (latest)", kAnthropic, true, true, 200000, 64000, {1, 5, 0.1, 1.25}},
    {"claude-haiku-4-5-20251001", "Claude Haiku 4.5", kAnthropic, true, true, 200000, 64000, {1, 5, 0.1, 1.25}},
    {"claude-opus-4-1", "Claude Opus 4.1 (latest)", kAnthropic, true, true, 200000, 32000, {15, 75, 1.5, 18.75}},
    {"claude-opus-4-1-20250805", "Claude Opus 4.1", kAnthropic, true, true, 200000, 32000, {15, 75, 1.5, 18.75}},
    {"claude-opus-4-5", "Claude Opus 4.5 (latest)", kAnthropic, true, true, 200000, 64000, {5, 25, 0.5, 6.25}},
    {"claude-opus-4-5-20251101", "Claude Opus 4.5", kAnthropic, true, true, 200000, 64000, {5, 25, 0.5, 6.25}},
    {"claude-opus-4-6", "Claude Opus 4.6", kAnthropic, true, true, 1000000, 128000, {5, 25, 0.5, 6.25}},
    {"claude-opus-4-7", "Claude Opus 4.7", kAnthropic, true, true, 1000000, 128000, {5, 25, 0.5, 6.25}},
    {"claude-opus-4-8", "Claude Opus 4.8", kAnthropic, true, true, 1000000, 128000, {5, 25, 0.5, 6.25}},
    {"claude-sonnet-4-5", "Claude Sonnet 4.5 (latest)", kAnthropic, true, true, 200000, 64000, {3, 15, 0.3, 3.75}},
    {"claude-sonnet-4-5-20250929", "Claude Sonnet 4.5", kAnthropic, true, true, 200000, 64000, {3, 15, 0.3, 3.75}},
    {"claude-sonnet-4-6", "Claude Sonnet 4.6", kAnthropic, true, true, 1000000, 128000, {3, 15, 0.3, 3.75}},
    {"claude-sonnet-5", "Claude Sonnet 5", kAnthropic, true, true, 1000000, 128000, {2, 10, 0.2, 2.5}},
};

// The newer rows go through kResponses and the rows from gpt-4o down through kChat. A new row
// needs the right one chosen, since nothing derives it from the id.
const Row kOpenAiRows[] = {
    {"gpt-5.6-luna", "GPT-5.6 Luna", kResponses, true, true, 272000, 128000, {1, 6, 0.1, 1.25}},
    {"gpt-5.6-sol", "GPT-5.6 Sol", kResponses, true, true, 272000, 128000, {5, 30, 0.5, 6.25}},
    {"gpt-5.6-terra", "GPT-5.6 Terra", kResponses, true, true, 272000, 128000, {2.5, 15, 0.25, 3.125}},
    {"gpt-6-astra", "GPT-6 Astra", kResponses, true, true, 1050000, 128000, {10, 50, 1, 12.5}},
    {"gpt-5.5", "GPT-5.5", kResponses, true, true, 272000, 128000, {5, 30, 0, 0}},
    {"gpt-5.4", "GPT-5.4", kResponses, true, true, 272000, 128000, {2.5, 10, 0, 0}},
    {"gpt-5.2", "GPT-5.2", kResponses, true, true, 400000, 128000, {2, 8, 0, 0}},
    {"gpt-5.1-codex", "GPT-5.1 Codex", kResponses, true, true, 400000, 128000, {2, 8, 0, 0}},
    {"gpt-5", "GPT-5", kResponses, true, true, 400000, 128000, {2, 8, 0, 0}},
    {"gpt-5-mini", "GPT-5 Mini", kResponses, true, true, 400000, 128000, {0.3, 1.2, 0, 0}},
    {"gpt-4o", "GPT-4o", kChat, false, true, 128000, 16384, {2.5, 10, 0, 0}},
    {"gpt-4o-mini", "GPT-4o Mini", kChat, false, true, 128000, 16384, {0.15, 0.6, 0, 0}},
    {"o3", "o3", kChat, true, true, 200000, 100000, {2, 8, 0, 0}},
    {"o3-mini", "o3-mini", kChat, true, true, 200000, 100000, {1.1, 4.4, 0, 0}},
    {"o4-mini", "o4-mini", kChat, true, true, 200000, 100000, {1.1, 4.4, 0, 0}},
    {"gpt-4-turbo", "GPT-4 Turbo", kChat, false, true, 128000, 4096, {10, 30, 0, 0}},
    {"o1-mini", "o1-mini", kChat, true, true, 128000, 65536, {3, 12, 0, 0}},
};

// These ids also occur in other tables, so an id is unique only together with its provider. The
// limits differ too: claude-opus-4-6 has 200000 and 16384 here, but 1000000 and 128000 under
// anthropic. The empty braces leave the cost at ModelCost's own defaults.
const Row kCopilotRows[] = {
    {"claude-opus-4-6", "Claude Opus 4.6 (Copilot)", kChat, true, true, 200000, 16384, {}},
    {"gpt-4o", "GPT-4o (Copilot)", kChat, false, true, 128000, 16384, {}},
    {"claude-sonnet-4", "Claude Sonnet 4 (Copilot)", kChat, true, true, 200000, 16384, {}},
    {"o3-mini", "o3-mini (Copilot)", kChat, true, true, 200000, 100000, {}},
};

const Row kGoogleRows[] = {
    {"gemini-3.1-pro", "Gemini 3.1 Pro", kGoogle, true, true, 1048576, 65536, {1.25, 10, 0, 0}},
    {"gemini-2.5-flash", "Gemini 2.5 Flash", kGoogle, true, true, 1048576, 65536, {0.15, 0.6, 0, 0}},
    {"gemini-2.5-pro", "Gemini 2.5 Pro", kGoogle, true, true, 1048576, 65536, {1.25, 10, 0, 0}},
    {"gemini-2.5-flash-lite", "Gemini 2.5 Flash Lite", kGoogle, true, true, 1048576, 65536, {0.075, 0.3, 0, 0}},
};

// The rows here have `image` false, so they are the ones that append() builds with text_model.
const Row kGroqRows[] = {
    {"llama-3.3-70b-versatile", "Llama 3.3 70B", kChat, false, false, 128000, 32768, {0.59, 0.79, 0, 0}},
    {"llama-3.1-8b-instant", "Llama 3.1 8B Instant", kChat, false, false, 131072, 8192, {0.05, 0.08, 0, 0}},
    {"mixtral-8x7b-32768", "Mixtral 8x7B", kChat, false, false, 32768, 32768, {0.05, 0.08, 0, 0}},
};

const Row kOpenRouterRows[] = {
    {"anthropic/claude-sonnet-4", "Claude Sonnet 4 (OpenRouter)", kChat, true, true, 200000, 64000, {3, 15, 0, 0}},
    {"anthropic/claude-opus-4", "Claude Opus 4 (OpenRouter)", kChat, true, true, 200000, 32000, {15, 75, 0, 0}},
    {"openai/gpt-5", "GPT-5 (OpenRouter)", kChat, true, true, 256000, 64000, {2, 8, 0, 0}},
};

// Taking the table by reference to an array lets the compiler deduce N, so no row count has to be
// kept in step by hand. Models are added after those already in `out`, in table order.
template <std::size_t N>
void append(std::vector<Model>& out, const char* provider, std::string_view base_url, const Row (&rows)[N]) {
  for (const Row& r : rows) {
    // Both factories must have the same signature for this choice to compile. A call through a
    // pointer cannot use default arguments, so the next line passes each one.
    auto make = r.image ? &model : &text_model;
    out.push_back(make(r.id, r.name, provider, r.api, r.ctx, r.max, std::string(base_url), r.reasoning, r.cost));
  }
}

}  // namespace

// Builds a new vector on each call, so a caller may change its copy freely. The order is that of
// the calls below, then that of the rows in each table.
std::vector<Model> builtin_models() {
  std::vector<Model> out;
  // The sum of the tables: 15 + 17 + 4 + 4 + 3 + 3 = 46. A stale number costs only a reallocation
  // or some spare room, never a lost row.
  out.reserve(46);
  append(out, "anthropic", kAnthropicBaseUrl, kAnthropicRows);
  append(out, "openai", kOpenAiBaseUrl, kOpenAiRows);
  append(out, "github-copilot", kGithubCopilotBaseUrl, kCopilotRows);
  append(out, "google", kGoogleBaseUrl, kGoogleRows);
  append(out, "groq", kGroqBaseUrl, kGroqRows);
  append(out, "openrouter", kOpenRouterBaseUrl, kOpenRouterRows);
  return out;
}

}  // namespace tamsu::provider
