// The credential check, request options with their retry callback, and the
// stream bookkeeping around one request.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/credential_fixture.hpp"
#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/runtime/request_options.hpp"
#include "tamsu/runtime/turn_config.hpp"

namespace tamsu::runtime {
namespace {

namespace ev = turn_runner::events;
namespace pe = provider::events;
using turn_runner::TurnEvent;

// Checks the work around one provider request: deciding whether credentials are needed and what to
// say when they are missing, turning a TurnConfig into request options, passing stream events on
// to the turn, and searching collected events for an error. Turn events travel through an
// unbounded channel, and drain empties it without waiting, so a test can compare what arrived, in
// order, as one vector. A context overflow is kept apart from other errors: forward_stream_event
// notes it in StreamForwardState, and first_stream_error passes over it.
std::vector<TurnEvent> drain(core::async::UnboundedReceiver<TurnEvent>& rx) {
  std::vector<TurnEvent> out;
  while (auto e = rx.try_receive()) out.push_back(std::move(*e));
  return out;
}

// The tests below vary only the message, because an overflow is recognised by its wording.
pe::Error error_event(std::string message, bool retryable = true) {
  return pe::Error{provider::ProviderError::other(message, retryable)};
}

TEST(ProviderRequiresCredentials, Table) {
  struct Case {
    const char* provider;
    const char* base_url;
    bool required;
  };
  // A loopback address frees even openai from needing a key. ollama and lm-studio need none at a
  // remote address either, and neither does an unknown provider such as acme. The other rows name
  // hosted services at remote addresses, which do need one.
  const Case cases[] = {
      {"ollama", "https://ollama.example.com/v1", false},
      {"openai", "http://127.0.0.1:8080/v1", false},
      {"openai-codex", "https://api.openai.com/v1", true},
      {"groq", "https://api.groq.com", true},
      {"xai", "https://x.test", true},
      {"openrouter", "https://o.test", true},
      {"github-copilot", "https://c.test", true},
      {"acme", "https://acme.test", false},
      {"lm-studio", "https://remote.test", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(provider_requires_credentials(c.provider, c.base_url), c.required) << c.provider;
}

class MissingCredentialsTest : public testing::CredentialTest {};

TEST_F(MissingCredentialsTest, MessagesFollowTheActiveMethod) {
  // These first checks run before any sign-in is stored, so the messages explain how to add a
  // credential. After the OAuth states are saved below, the same calls ask for a new sign-in
  // instead.
  EXPECT_EQ(missing_credentials_message("openai-codex"),
            "No OpenAI credentials are available. Add OPENAI_API_KEY or sign in with ChatGPT account access.");
  EXPECT_EQ(missing_credentials_message("anthropic"),
            "No Anthropic credentials are available. Add an Anthropic API key or sign in with Claude subscription "
            "access.");
  EXPECT_EQ(missing_credentials_message("google"),
            "No Google credentials are available. Add GOOGLE_API_KEY or GEMINI_API_KEY.");
  EXPECT_EQ(missing_credentials_message("groq"),
            "No credentials are available for provider 'groq'. Configure credentials before sending a message.");
  // Signed in by OAuth whose token can no longer be used.
  login::save_oauth_state("openai", "at", "rt", 10, {{"accountId", "acct"}});
  login::save_oauth_state("anthropic", "at", "rt", 10, {});
  EXPECT_EQ(missing_credentials_message("openai-codex"),
            "ChatGPT OAuth credentials are not usable. Sign in to ChatGPT again, or switch this provider to an OpenAI "
            "API key.");
  // Searching backwards from position 0 can match only at the start, so this compares a prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(missing_credentials_message("anthropic").rfind("Claude OAuth credentials are not usable.", 0), 0u);
}

TEST(BuildRequestOptions, FieldsAttemptLimitAndRetryEvents) {
  turn_runner::TurnConfig config;
  config.model.provider = "openai-codex";
  config.credential = "tok";
  config.base_url = "https://api.test";
  config.extra_headers = {{"X-A", "1"}};
  login::ResolvedProviderAuth auth;
  auth.method = login::ProviderAuthMethod::OAuth;
  auth.account_id = "acct";
  config.auth = auth;
  config.retry.base_delay_ms = 10;
  config.retry.max_delay_ms = 20;
  auto [tx, rx] = core::async::make_unbounded_channel<TurnEvent>();

  struct Limit {
    bool enabled;
    std::uint32_t max_retries;
    std::uint32_t attempts;
  };
  // max_retries acts as the total number of attempts, with at least one: 0 and 1 both give 1, and
  // 5 gives 5, not 6. With retries disabled the limit is 1 whatever the number says.
  for (const Limit l : {Limit{true, 0, 1}, Limit{true, 1, 1}, Limit{true, 5, 5}, Limit{false, 5, 1}}) {
    config.retry.enabled = l.enabled;
    config.retry.max_retries = l.max_retries;
    EXPECT_EQ(build_request_options(config, tx).max_attempts, l.attempts) << l.max_retries;
  }

  auto options = build_request_options(config, tx);
  EXPECT_EQ(options.provider, "openai-codex");
  EXPECT_EQ(options.api_key, "tok");
  EXPECT_EQ(options.base_url, "https://api.test");
  EXPECT_EQ(options.account_id, "acct");
  EXPECT_EQ(options.headers, config.extra_headers);
  EXPECT_EQ(options.base_delay_ms, 10u);
  EXPECT_EQ(options.max_delay_ms, 20u);
  EXPECT_TRUE(options.oauth);
  // Cancelling the config after the options were built must still reach them, so the two share one
  // cancellation state.
  config.cancel.cancel();
  EXPECT_TRUE(options.cancel.is_cancelled());

  options.on_retry(provider::retry_events::Retrying{"rate limited", 500, 1, 3});
  // The end of retrying becomes a plain RetryCleared; the details of Finished are not passed on.
  options.on_retry(provider::retry_events::Finished{std::nullopt, 2, true});
  EXPECT_EQ(drain(rx), (std::vector<TurnEvent>{ev::Retrying{"rate limited", 500, 1, 3}, ev::RetryCleared{}}));
  // A receiver that is gone drops the event without failing.
  { auto gone = std::move(rx); }
  options.on_retry(provider::retry_events::Retrying{"again", 1, 2, 3});
}

TEST(ForwardStreamEvent, TimesAndEvents) {
  auto [tx, rx] = core::async::make_unbounded_channel<TurnEvent>();
  // One state serves the whole stream, so times and an overflow noted by one call are still there
  // for the next.
  StreamForwardState state;
  forward_stream_event(tx, pe::ThinkingDelta{"hm"}, state);
  // Thinking counts as output but not as text, so only the first of the two times is set.
  EXPECT_TRUE(state.first_output_ms);
  EXPECT_FALSE(state.first_text_ms);
  forward_stream_event(tx, pe::TextDelta{"a"}, state);
  const auto first_text = state.first_text_ms;
  ASSERT_TRUE(first_text);
  forward_stream_event(tx, pe::TextDelta{"b"}, state);
  // The second text delta must leave the recorded time alone, as it marks when text began.
  EXPECT_EQ(state.first_text_ms, first_text);
  forward_stream_event(tx, pe::ToolCallStart{"c1", "read"}, state);
  forward_stream_event(tx, pe::ToolCallArgsDelta{"c1", "{}"}, state);
  forward_stream_event(tx, pe::ToolCallEnd{"c1"}, state);
  forward_stream_event(tx, pe::Usage{}, state);
  forward_stream_event(tx, pe::Stop{}, state);
  forward_stream_event(tx, error_event("rate limited"), state);
  EXPECT_FALSE(state.context_overflow);
  // The wording marks this as an overflow, so its message is kept in the state; the rate limit
  // before it left that field empty.
  forward_stream_event(tx, error_event("prompt is too long: 300000 tokens"), state);
  EXPECT_EQ(state.context_overflow, "prompt is too long: 300000 tokens");
  // Ten events went in and five come out. The tool call's end, usage, stop and both errors are not
  // forwarded, so a receiver cannot learn of a failure from this channel.
  EXPECT_EQ(drain(rx), (std::vector<TurnEvent>{ev::ThinkingDelta{"hm"}, ev::TextDelta{"a"}, ev::TextDelta{"b"},
                                               ev::ToolCallStart{"c1", "read"}, ev::ToolCallArgsDelta{"c1", "{}"}}));
}

TEST(StreamErrors, OverflowIsLeftToTheSlotAndVisibleOutputIsDetected) {
  using Events = std::vector<provider::StreamEvent>;
  // A lone overflow reads as no error here, so a caller has to look at the stream state as well.
  EXPECT_EQ(first_stream_error(Events{error_event("maximum context length exceeded")}), std::nullopt);
  // The search goes on past the overflow and returns the ordinary error behind it.
  auto second = first_stream_error(Events{error_event("maximum context length exceeded"), error_event("rate limited")});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->display(), "rate limited");

  struct Case {
    Events events;
    bool visible;
  };
  // Usage and stop show nothing to the user, while thinking and the end of a server tool do. The
  // list is read only up to the first error, so text that follows one does not count. A list with
  // no error is judged as a whole, and an empty one has no output.
  const Case cases[] = {
      {{pe::Usage{}, pe::Stop{}, error_event("x")}, false},
      {{pe::ThinkingDelta{"t"}, error_event("x")}, true},
      {{pe::ServerToolEnd{"s"}}, true},
      {{error_event("x"), pe::TextDelta{"late"}}, false},
      {{}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(stream_has_visible_output_before_error(cases[i].events), cases[i].visible) << i;
  }
}

}  // namespace
}  // namespace tamsu::runtime
