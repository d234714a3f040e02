/*
 * Pins down the behaviour of three small text functions: splitting a model argument, joining a
 * system prompt and recognising context overflow messages. The longer lists are tables in which
 * each row holds an input and its expected result, so a new rule is usually covered by adding a
 * row.
 */
#include "tamsu/core/agent_session/model_arg.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tamsu/core/agent/system_prompt.hpp"
#include "tamsu/core/agent_loop/context_overflow.hpp"

namespace tamsu::core::agent_session {
void PrintTo(const ModelArg& m, std::ostream* os) {
  *os << "{" << m.provider << ", " << m.model << ", " << m.thinking.value_or("<none>") << "}";
}
}  // namespace tamsu::core::agent_session

namespace tamsu::core {
namespace {

using agent_session::ModelArg;
using agent_session::parse_model_arg;
using std::nullopt;

// An absent provider becomes "openai", but an empty one stays empty and gets the fallback model.
// Provider names match case-sensitively: "Anthropic" is kept as typed and also gets the fallback,
// not the model of "anthropic".
TEST(ModelArg, DefaultModelPerProvider) {
  EXPECT_EQ(parse_model_arg(nullopt, nullopt), (ModelArg{"openai", "gpt-5.6-sol", nullopt}));
  EXPECT_EQ(parse_model_arg("openai", nullopt), (ModelArg{"openai", "gpt-5.6-sol", nullopt}));
  EXPECT_EQ(parse_model_arg("openai-codex", nullopt), (ModelArg{"openai-codex", "gpt-5.6-sol", nullopt}));
  EXPECT_EQ(parse_model_arg("anthropic", nullopt), (ModelArg{"anthropic", "claude-opus-4-6", nullopt}));
  EXPECT_EQ(parse_model_arg("google", nullopt), (ModelArg{"google", "gemini-3.1-pro", nullopt}));
  EXPECT_EQ(parse_model_arg("Anthropic", nullopt), (ModelArg{"Anthropic", "gpt-5.4", nullopt}));
  EXPECT_EQ(parse_model_arg("", nullopt), (ModelArg{"", "gpt-5.4", nullopt}));
  EXPECT_EQ(parse_model_arg("groq", nullopt), (ModelArg{"groq", "gpt-5.4", nullopt}));
}

TEST(ModelArg, ProviderAndThinkingFromModelText) {
  struct Case {
    std::optional<std::string> provider;
    std::string model;
    ModelArg want;
  };
  // A provider inside the model text wins over the argument. Level names are normalised, so
  // "Extra-High" becomes "xhigh", and both "auto" and "thinking" become "default". An empty model
  // text stays empty and does not fall back to the provider's default.
  const std::vector<Case> cases = {
      {"openai", "anthropic/claude-opus-4-6:high", {"anthropic", "claude-opus-4-6", "high"}},
      {nullopt, "gpt-5.4", {"openai", "gpt-5.4", nullopt}},
      {"google", "gemini-x", {"google", "gemini-x", nullopt}},
      {"openai", "o4:Extra-High", {"openai", "o4", "xhigh"}},
      {"openai", "o4:auto", {"openai", "o4", "default"}},
      {"openai", "o4:thinking", {"openai", "o4", "default"}},
      {"openai", "o4:maximum", {"openai", "o4", "max"}},
      // A suffix that is no level stays in the id, colon included.
      {"ollama", "llama3:8b", {"ollama", "llama3:8b", nullopt}},
      {"ollama", "llama3:", {"ollama", "llama3:", nullopt}},
      // Only the last colon counts.
      {"ollama", "qwen:7b:low", {"ollama", "qwen:7b", "low"}},
      {"ollama", "a:high:8b", {"ollama", "a:high:8b", nullopt}},
      // The first slash splits; later ones stay in the id.
      {"openai", "openrouter/meta/llama:medium", {"openrouter", "meta/llama", "medium"}},
      {"openai", "/model", {"", "model", nullopt}},
      {"openai", "", {"openai", "", nullopt}},
      // A colon suffix that is no level stays, and the slash after it still splits.
      {"openai", "m:x/high", {"m:x", "high", nullopt}},
  };
  for (const auto& c : cases) {
    // The parser takes a view, so the row's string is viewed and not copied. It lives in cases and
    // outlasts the call.
    std::optional<std::string_view> provider;
    if (c.provider) provider = *c.provider;
    EXPECT_EQ(parse_model_arg(provider, c.model), c.want) << c.model;
  }
}

// An empty addition is not the same as none: it still brings the blank line. An empty base does
// not suppress the separator either.
TEST(SystemPrompt, AppendsWithBlankLine) {
  EXPECT_EQ(agent::build_system_prompt("base", nullopt), "base");
  EXPECT_EQ(agent::build_system_prompt("base", "extra"), "base\n\nextra");
  EXPECT_EQ(agent::build_system_prompt("base", ""), "base\n\n");
  EXPECT_EQ(agent::build_system_prompt("", "only"), "\n\nonly");
}

TEST(ContextOverflow, RecognisesProviderTexts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"This model's maximum context length is 128000 tokens.", true},
      {"error code: context_length_exceeded", true},
      {"HTTP 400: prompt has 200000 tokens, limit 128000", true},
      {"HTTP 400: invalid x-api-key", false},
      {"HTTP 413: Request Too Large", true},
      {"Your OAuth token has expired", false},
      {"prompt is too long: 210000 tokens > 200000 maximum", true},
      {"Too Many Tokens in request", true},
      {"", false},
      {"HTTP 500: internal error", false},
      // Unicode lower-casing: KELVIN SIGN becomes "k"; the dotted capital I gains a combining dot.
      {"HTTP 400: TO\xE2\x84\xAA"
       "EN limit",
       true},
      {"MAX\xC4\xB0MUM CONTEXT LENGTH", false},
  };
  for (const auto& [text, want] : cases) {
    // Prints the text of a failing row, as the loop gives no other hint of which one it was.
    EXPECT_EQ(agent_loop::is_context_overflow(text), want) << text;
  }
}

}  // namespace
}  // namespace tamsu::core
