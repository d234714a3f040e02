/*
 * Checks how a request is measured against the last committed one and how the provider's token
 * figures become a final metrics record. A request is prepared from the tracker's state, which
 * yields hashes, a canonical prompt text and the first byte where that text departs from the
 * previous one. Only a commit moves the baseline, so preparing repeatedly from one state compares
 * with the same predecessor. The prepared record then goes with the response's usage into the
 * cache figures, and both go with timings and flags into the final record. Request ids differ from
 * call to call, so tests that compare whole records first make the ids equal.
 */
#include <functional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tamsu/core/text/digest.hpp"
#include "tamsu/monitor/canonical.hpp"
#include "tamsu/monitor/tracker.hpp"
#include "tamsu/provider/events.hpp"
#include "tamsu/provider/provider.hpp"

namespace tamsu::monitor {
namespace {

using nlohmann::json;

// The defaults give a request with one tool and a short system prompt; passing "" and {} leaves
// both out, which isolates the messages part of the prompt.
RequestMetricsSnapshot snapshot(std::vector<json> messages, std::string system = "Be brief.",
                                std::vector<json> tools = {
                                    json::parse(R"({"type":"function","function":{"name":"read"}})")}) {
  RequestMetricsSnapshot s;
  s.system_prompt = std::move(system);
  s.provider_messages = std::move(messages);
  s.tool_definitions = std::move(tools);
  s.model = "claude-sonnet";
  s.max_tokens = 1024;
  s.stream = true;
  return s;
}

json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }

TEST(PrepareRequestMetrics, FirstRequestHasNoPredecessor) {
  RequestMetricsTracker tracker;
  // The system message inside the list shows where roles matter: it is counted and goes into the
  // messages hash, but is left out of the cacheable prompt.
  auto s = snapshot({user("hi"), json{{"role", "system"}, {"content", "x"}}});
  PreparedRequestMetrics p = prepare_request_metrics(tracker.state(), s);
  EXPECT_FALSE(p.previous_request_hash);
  EXPECT_FALSE(p.first_divergence_byte);
  EXPECT_FALSE(p.first_divergence_token_estimate);
  EXPECT_FALSE(p.reused_prefix_bytes_estimate);
  EXPECT_FALSE(p.reused_prefix_tokens_estimate);
  EXPECT_EQ(p.message_count, 2u) << "counted before roles are dropped";
  EXPECT_EQ(p.tool_count, 1u);
  EXPECT_EQ(p.prompt_bytes, p.cacheable_prompt->size());
  // The prompt is an array of three sections in fixed order: tools, system, messages. Changing a
  // tool therefore moves the divergence to the front, while a new message moves only the end.
  // Object keys are sorted and plain string content becomes a text block.
  EXPECT_EQ(
      *p.cacheable_prompt,
      R"([{"tools":[{"function":{"name":"read"},"type":"function"}]},{"system":[{"text":"Be brief.","type":"text"}]},)"
      R"({"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}]}])");
  EXPECT_EQ(p.full_request_hash, tamsu::core::text::sha256_hex(canonical_json_from_serializable(to_json_value(s))));
  // The hash covers the JSON text of the prompt, quotes included, not the bare string.
  EXPECT_EQ(p.system_prompt_hash, tamsu::core::text::sha256_hex("\"Be brief.\""));
  // The stable prefix is an object of its own, with the system prompt before the tools because of
  // key order; it is not a slice of the cacheable prompt.
  std::string stable = R"({"system_prompt":"Be brief.","tools":[{"function":{"name":"read"},"type":"function"}]})";
  EXPECT_EQ(p.stable_prefix_hash, tamsu::core::text::sha256_hex(stable));
  EXPECT_EQ(p.stable_prefix_bytes, stable.size());
  // This hash covers the messages as handed in, with string content unchanged and the system
  // message still present.
  EXPECT_EQ(p.provider_messages_hash,
            tamsu::core::text::sha256_hex(R"([{"content":"hi","role":"user"},{"content":"x","role":"system"}])"));
  EXPECT_EQ(p.tool_defs_hash, tamsu::core::text::sha256_hex(R"([{"function":{"name":"read"},"type":"function"}])"));
  // The id has the textual form of a version 4 UUID: 36 characters with the version digit at index
  // 14. Preparing the same request again gives a new id.
  EXPECT_EQ(p.request_id.size(), 36u);
  EXPECT_EQ(p.request_id[14], '4');
  EXPECT_NE(prepare_request_metrics(tracker.state(), s).request_id, p.request_id);
}

// Expected values are built here as whole JSON values and serialised in one go, so the measured
// hashes and sizes must match that text byte for byte, however they are computed.
TEST(PrepareRequestMetrics, HashesAreThoseOfTheWholeCanonicalValues) {
  auto plain = snapshot({user("hi")});
  // Covers what a serialiser can get wrong: quotes, backslashes, a control character, multi-byte
  // UTF-8, null, an empty array, nested objects, a fraction, a negative number, and keys where one
  // is the prefix of another.
  auto rich = snapshot({user("quote \" back\\slash \x01 tab\t \xE2\x82\xAC"),
                        json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array()}},
                        json{{"b", 1}, {"a", {{"zz", 2.5}, {"z", -3}}}, {"ab", true}}},
                       "", {});
  rich.extra_tool_definitions = {json{{"name", "plugin"}}, json::array({1, 2})};
  rich.max_tokens.reset();
  rich.thinking = "high";
  rich.stream = false;
  for (const auto* s : {&plain, &rich}) {
    auto p = prepare_request_metrics(RequestMetricsState{}, *s);
    EXPECT_EQ(p.full_request_hash, tamsu::core::text::sha256_hex(canonical_json_from_serializable(to_json_value(*s))));
    // Extra tools follow the ordinary ones in a single list. The order is part of the hash, so
    // swapping the two groups would change both the tools hash and the stable prefix hash.
    std::vector<json> tools = s->tool_definitions;
    tools.insert(tools.end(), s->extra_tool_definitions.begin(), s->extra_tool_definitions.end());
    json stable = {{"system_prompt", s->system_prompt}, {"tools", tools}};
    EXPECT_EQ(p.stable_prefix_hash, tamsu::core::text::sha256_hex(canonical_json_from_serializable(stable)));
    EXPECT_EQ(p.stable_prefix_bytes, canonical_json_from_serializable(stable).size());
    EXPECT_EQ(p.provider_messages_hash,
              tamsu::core::text::sha256_hex(canonical_json_from_serializable(s->provider_messages)));
    EXPECT_EQ(p.tool_defs_hash, tamsu::core::text::sha256_hex(canonical_json_from_serializable(tools)));
  }
}

TEST(PrepareRequestMetrics, MeasuresTheDivergenceFromTheCommittedRequest) {
  RequestMetricsTracker tracker;
  auto first = prepare_request_metrics(tracker.state(), snapshot({user("hi")}));
  tracker.commit(first);
  // The committed text is the prepared one itself, and so is the next state's: never a copy.
  EXPECT_EQ(tracker.previous_cacheable_prompt, first.cacheable_prompt);
  EXPECT_EQ(tracker.state().previous_cacheable_prompt, first.cacheable_prompt);

  auto same = prepare_request_metrics(tracker.state(), snapshot({user("hi")}));
  EXPECT_EQ(same.previous_request_hash, first.full_request_hash);
  EXPECT_EQ(same.full_request_hash, first.full_request_hash);
  // An identical prompt has no divergence byte at all, rather than one at its end, and the whole
  // prompt counts as reused.
  EXPECT_FALSE(same.first_divergence_byte);
  EXPECT_FALSE(same.first_divergence_token_estimate);
  EXPECT_EQ(same.reused_prefix_bytes_estimate, same.prompt_bytes);

  auto longer = prepare_request_metrics(tracker.state(), snapshot({user("hi"), user("more")}));
  // The new text continues with a comma where the old messages array closed.
  ASSERT_TRUE(longer.first_divergence_byte);
  // The committed prompt ends in "]}]": the messages array, its section object and the outer
  // array. The first of these closers sits at size - 3, and there the longer prompt has a comma
  // before its second message.
  EXPECT_EQ(*longer.first_divergence_byte, first.cacheable_prompt->size() - 3);
  EXPECT_EQ((*first.cacheable_prompt)[*longer.first_divergence_byte], ']');
  EXPECT_EQ((*longer.cacheable_prompt)[*longer.first_divergence_byte], ',');
  // The divergence offset is also the count of equal bytes before it, so both fields hold the same
  // number.
  EXPECT_EQ(longer.reused_prefix_bytes_estimate, longer.first_divergence_byte);
  EXPECT_EQ(longer.first_divergence_token_estimate,
            estimate_tokens_from_bytes_for_model(*longer.first_divergence_byte, "claude-sonnet"));

  // A request that failed is never committed: the next one compares with the first.
  auto after_failure = prepare_request_metrics(tracker.state(), snapshot({user("hi"), user("again")}));
  EXPECT_EQ(after_failure.previous_request_hash, first.full_request_hash);
  // Both follow-ups leave the first prompt at the same comma. Had the "more" request become the
  // baseline, the common part would run on into the second message and the offset would be larger.
  EXPECT_EQ(after_failure.first_divergence_byte, longer.first_divergence_byte);
}

// Holds the overload that receives messages through a callback to the result of the one that takes
// a full snapshot, for requests with no, one and several messages.
TEST(PrepareRequestMetrics, MessagesHandedOneByOneMeasureAsTheList) {
  auto rich = snapshot(
      {user("hi"),
       json{{"role", "assistant"},
            {"tool_calls",
             json::array(
                 {json{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "read"}, {"arguments", "{}"}}}}})}},
       json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "ok"}},
       json{{"role", "system"}, {"content", "not in the prompt"}}});
  rich.extra_tool_definitions = {json{{"name", "plugin"}}};
  rich.thinking = "high";
  RequestMetricsTracker committed;
  // The committed request shares the tools, system prompt and "hi" message with some of the cases
  // below, so the comparison also runs with a real predecessor and not only with an empty state.
  committed.commit(prepare_request_metrics(RequestMetricsState{}, snapshot({user("hi"), user("before")})));
  for (const auto& s : {snapshot({}), snapshot({user("hi")}), rich}) {
    for (const RequestMetricsState& state : {RequestMetricsState{}, committed.state()}) {
      // The frame's message list stays empty, so messages can reach the measurement only through
      // the callback.
      provider::CompletionRequest frame;  // the request without its messages
      frame.system_prompt = s.system_prompt;
      frame.tools = s.tool_definitions;
      frame.extra_tool_schemas = s.extra_tool_definitions;
      frame.model = s.model;
      frame.max_tokens = s.max_tokens;
      frame.stream = s.stream;
      frame.thinking = s.thinking;
      std::size_t handed = 0;
      // Counting the calls shows that the messages are walked exactly once; a second pass would
      // double the count.
      const ProviderMessages each = [&](const std::function<void(json)>& put) {
        for (const auto& m : s.provider_messages) {
          put(m);
          ++handed;
        }
      };
      const auto listed = prepare_request_metrics(state, s);
      auto one_by_one = prepare_request_metrics(state, frame, each);
      EXPECT_EQ(handed, s.provider_messages.size()) << "each message handed over once";
      // The two calls drew different ids, which would make the whole-record comparison fail.
      one_by_one.request_id = listed.request_id;
      EXPECT_EQ(one_by_one, listed) << to_json_value(s).dump();
    }
  }
}

// Starting a new epoch keeps the baseline, while resetting the history drops it and also advances
// the epoch, so the counter goes 0, 1, 2. Prepared records carry the epoch of the state they were
// made from.
TEST(RequestMetricsTracker, ResetsHistoryAndCountsEpochs) {
  RequestMetricsTracker tracker;
  tracker.commit(prepare_request_metrics(tracker.state(), snapshot({user("hi")})));
  tracker.increment_context_epoch();
  EXPECT_TRUE(tracker.previous_cacheable_prompt);
  EXPECT_EQ(tracker.context_epoch, 1u);
  EXPECT_EQ(prepare_request_metrics(tracker.state(), snapshot({})).context_epoch, 1u);
  tracker.reset_history();
  EXPECT_FALSE(tracker.previous_request_hash);
  EXPECT_FALSE(tracker.previous_cacheable_prompt);
  EXPECT_EQ(tracker.context_epoch, 2u);
  // At the largest value both operations leave the epoch where it is instead of wrapping to 0.
  tracker.context_epoch = UINT64_MAX;
  tracker.reset_history();
  tracker.increment_context_epoch();
  EXPECT_EQ(tracker.context_epoch, UINT64_MAX);
}

TEST(CanonicalCacheablePrompt, NormalisesMessageForms) {
  struct Case {
    std::string name;
    json message;
    std::string canonical;  // the messages array's content, "" when dropped
  };
  // Tool call arguments arrive as a JSON string and become a parsed "input" object; text that does
  // not parse gives {}. An id that is missing or not a string becomes "" in a call, whereas a name
  // is kept as it is, or null when missing. An assistant message with nothing to show is dropped,
  // but a user message with empty text is kept and only one without a content member is dropped.
  // Tool answers become user messages holding a tool_result block. Other roles, missing roles and
  // values that are not objects are dropped.
  std::vector<Case> cases = {
      {"assistant text and calls",
       json::parse(
           R"({"role":"assistant","content":"ok","tool_calls":[{"id":"c1","function":{"name":"read","arguments":"{\"path\":\"a\"}"}}]})"),
       R"({"content":[{"text":"ok","type":"text"},{"id":"c1","input":{"path":"a"},"name":"read","type":"tool_use"}],"role":"assistant"})"},
      {"bad and missing arguments",
       json::parse(
           R"({"role":"assistant","tool_calls":[{"id":7,"function":{"name":3,"arguments":"{oops"}},{"function":{}}]})"),
       R"({"content":[{"id":"","input":{},"name":3,"type":"tool_use"},{"id":"","input":{},"name":null,"type":"tool_use"}],"role":"assistant"})"},
      {"assistant blocks kept", json::parse(R"({"role":"assistant","content":[{"type":"thinking","x":1}]})"),
       R"({"content":[{"type":"thinking","x":1}],"role":"assistant"})"},
      {"empty assistant", json::parse(R"({"role":"assistant","content":""})"), ""},
      {"user without content", json::parse(R"({"role":"user"})"), ""},
      {"empty user text", json::parse(R"({"role":"user","content":""})"),
       R"({"content":[{"text":"","type":"text"}],"role":"user"})"},
      {"user blocks", json::parse(R"({"role":"user","content":[{"type":"image"}]})"),
       R"({"content":[{"type":"image"}],"role":"user"})"},
      {"user null content", json::parse(R"({"role":"user","content":null})"), R"({"content":null,"role":"user"})"},
      {"tool answer", json::parse(R"({"role":"tool","tool_call_id":"c1","content":"done"})"),
       R"({"content":[{"content":"done","tool_use_id":"c1","type":"tool_result"}],"role":"user"})"},
      {"tool answer without id or content", json::parse(R"({"role":"tool"})"),
       R"({"content":[{"content":"","tool_use_id":null,"type":"tool_result"}],"role":"user"})"},
      {"system", json::parse(R"({"role":"system","content":"x"})"), ""},
      {"developer", json::parse(R"({"role":"developer","content":"x"})"), ""},
      {"no role", json::parse(R"({"content":"x"})"), ""},
      {"not an object", json("hello"), ""},
  };
  for (const auto& c : cases) {
    std::string text = canonical_cacheable_prompt(snapshot({c.message}, "", {}));
    // An empty system prompt gives an empty section, not an empty text block, and a dropped
    // message leaves the messages array empty. The three sections are present in every case.
    EXPECT_EQ(text, R"([{"tools":[]},{"system":[]},{"messages":[)" + c.canonical + "]}]") << c.name;
  }
}

TEST(ResolveCacheUsage, KeepsOfficialFiguresAndEstimatesFromThePrefix) {
  PreparedRequestMetrics p;
  p.prompt_bytes = 1000;
  p.reused_prefix_bytes_estimate = 600;
  // The usage figures are input, output, cache read and cache write. The prompt total is 900 + 100
  // + 0 = 1000 tokens, of which 600 / 1000 prompt bytes were reused, giving 600 read and 400 input
  // tokens. The provider's own read figure of 100 is kept in a separate field.
  auto est = resolve_cache_usage(p, {900, 50, 100, 0, CacheMetricsSource::Estimated});
  EXPECT_EQ(est.estimated_cache_read_tokens, 600u);
  EXPECT_EQ(est.estimated_cache_write_tokens, 0u);
  EXPECT_EQ(est.cache_read_tokens, 600u);
  EXPECT_EQ(est.cache_write_tokens, 0u);
  EXPECT_EQ(est.input_tokens, 400u);
  EXPECT_EQ(est.output_tokens, 50u);
  EXPECT_EQ(est.prompt_token_total, 1000u);
  EXPECT_EQ(est.provider_cache_read_tokens, 100u);
  EXPECT_TRUE(est.warm_request);
  EXPECT_EQ(est.cache_metrics_source, CacheMetricsSource::Estimated);

  // 999 / 1000 of 10 tokens is 9.99, which is rounded down to 9.
  p.reused_prefix_bytes_estimate = 999;
  EXPECT_EQ(resolve_cache_usage(p, {10, 0, 0, 0, CacheMetricsSource::Estimated}).cache_read_tokens, 9u)
      << "a partial reuse never claims every token";
  p.reused_prefix_bytes_estimate = 1000;
  EXPECT_EQ(resolve_cache_usage(p, {10, 0, 0, 0, CacheMetricsSource::Estimated}).cache_read_tokens, 10u);
  // Without a predecessor there is no reused prefix, so the estimate reads nothing and the request
  // counts as cold.
  p.reused_prefix_bytes_estimate.reset();
  auto cold = resolve_cache_usage(p, {10, 0, 0, 0, CacheMetricsSource::Estimated});
  EXPECT_EQ(cold.cache_read_tokens, 0u);
  EXPECT_FALSE(cold.warm_request);

  // Official figures pass through unchanged and the estimate stays unset. The total is 100 + 300 +
  // 5 = 405; the 7 output tokens are not part of the prompt.
  auto official = resolve_cache_usage(p, {100, 7, 300, 5, CacheMetricsSource::Official});
  EXPECT_EQ(official.input_tokens, 100u);
  EXPECT_EQ(official.cache_read_tokens, 300u);
  EXPECT_EQ(official.cache_write_tokens, 5u);
  EXPECT_EQ(official.prompt_token_total, 405u);
  EXPECT_FALSE(official.estimated_cache_read_tokens);
  EXPECT_EQ(official.cache_metrics_source, CacheMetricsSource::Official);

  provider::CollectedResponse response;
  response.input = 3;
  response.cache_read = 4;
  response.cache_metrics_source = CacheMetricsSource::Official;
  ResponseUsage u = ResponseUsage::of(response);
  EXPECT_EQ(u.input, 3u);
  EXPECT_EQ(u.cache_read, 4u);
  EXPECT_EQ(u.source, CacheMetricsSource::Official);
}

TEST(BuildFinalRequestMetrics, FillsTheRecord) {
  RequestMetricsTracker tracker;
  auto p = prepare_request_metrics(tracker.state(), snapshot({user("hi")}));
  auto usage = resolve_cache_usage(p, {100, 20, 300, 0, CacheMetricsSource::Official});
  RequestMetricsTimings t;
  t.request_started_at_ms = 1000;
  t.first_text_delta_at_ms = 1250;
  t.finished_at_ms = 2000;
  // The caller supplies the total latency, while the time to first text is derived from the start
  // and first-text times when the record is built.
  t.total_latency_ms = elapsed_ms(t.request_started_at_ms, t.finished_at_ms);
  RequestMetricsFlags flags;
  flags.context_rewritten = true;
  RequestCacheMetrics m = build_final_request_metrics(p, {"s1", "anthropic", "claude-sonnet", 2}, flags, t, usage);
  EXPECT_EQ(m.request_id, p.request_id);
  EXPECT_EQ(m.session_id, "s1");
  EXPECT_EQ(m.turn_index, 2u);
  EXPECT_EQ(m.full_request_hash, p.full_request_hash);
  // 300 tokens read out of a prompt of 100 + 300 gives 75%.
  EXPECT_EQ(m.cache_read_hit_rate_pct, 75.0);
  EXPECT_EQ(m.cache_effective_utilization_pct, 75.0);
  // The request is warm although nothing was committed before it, since the provider reported
  // tokens read from its cache.
  EXPECT_TRUE(m.warm_request);
  EXPECT_EQ(m.ttft_ms, 250u);
  EXPECT_EQ(m.total_latency_ms, 1000u);
  EXPECT_TRUE(m.context_rewritten);
  EXPECT_FALSE(m.post_compaction);

  // The prompt total is 0 here because the 5 output tokens do not count towards it, so both rates
  // are absent instead of dividing by zero. With no first-text time, the time to first text is
  // absent too.
  auto none =
      build_final_request_metrics(p, {}, {}, {}, resolve_cache_usage(p, {0, 5, 0, 0, CacheMetricsSource::Official}));
  EXPECT_FALSE(none.cache_read_hit_rate_pct);
  EXPECT_FALSE(none.cache_effective_utilization_pct);
  EXPECT_FALSE(none.ttft_ms);
  EXPECT_EQ(elapsed_ms(2000, 1000), 0u) << "a clock set back gives zero";
  // The true difference does not fit a signed 64-bit integer; the result stops at the largest
  // signed value.
  EXPECT_EQ(elapsed_ms(INT64_MIN, INT64_MAX), static_cast<std::uint64_t>(INT64_MAX));
}

TEST(RequestMetricsSnapshot, CopiesTheProviderRequest) {
  provider::CompletionRequest request;
  request.system_prompt = "sys";
  request.messages = {user("a")};
  request.tools = {json{{"type", "function"}}};
  request.extra_tool_schemas = {json{{"type", "web_search"}}};
  request.model = "m";
  request.max_tokens = 10;
  request.thinking = "high";
  // The snapshot renames some members: messages become provider_messages and the extra schemas
  // become extra tool definitions. The request's stream member is not set above, so the true
  // expected below is its default.
  auto s = RequestMetricsSnapshot::of(request);
  EXPECT_EQ(to_json_value(s), json::parse(R"({"system_prompt":"sys","provider_messages":[{"role":"user","content":"a"}],
    "tool_definitions":[{"type":"function"}],"extra_tool_definitions":[{"type":"web_search"}],"model":"m",
    "max_tokens":10,"stream":true,"thinking":"high"})"));
  // One ordinary tool plus one extra tool.
  EXPECT_EQ(prepare_request_metrics({}, s).tool_count, 2u);
  // Measuring the request itself gives what measuring its snapshot does.
  RequestMetricsState state{"h", std::make_shared<const std::string>("[{\"tools\":[]}]"), 3};
  auto of_snapshot = prepare_request_metrics(state, s);
  auto of_request = prepare_request_metrics(state, request);
  of_request.request_id = of_snapshot.request_id;
  EXPECT_TRUE(of_request == of_snapshot);
}

}  // namespace
}  // namespace tamsu::monitor
