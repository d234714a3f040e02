/*
 * Checks the provider layer's plain data and plumbing with no network: completion requests as
 * JSON, the secrets held in request options, the folding of stream events into one response, and
 * the channel and sink that carry events. The request from sample() is the starting point of the
 * JSON tests and a mere filler argument for the scripted provider, which ignores it. In the
 * channel and sink tests the order in which sender copies are destroyed matters, because closing
 * depends on the last one going away.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/provider/provider.hpp"

namespace tamsu::provider {
namespace {

using core::types::CacheMetricsSource;

// Leaves max_tokens, thinking and extra_tool_schemas unset, so the tests can see how absent values
// are written and read back.
CompletionRequest sample() {
  CompletionRequest r;
  r.system_prompt = "be brief";
  r.messages = {nlohmann::json{{"role", "user"}, {"content", "hi"}}};
  r.tools = {nlohmann::json{{"type", "function"}, {"function", {{"name", "read"}}}}};
  r.model = "gpt-5";
  r.stream = true;
  return r;
}

TEST(CompletionRequestJson, MinimalRequestRoundTrips) {
  auto r = sample();
  nlohmann::json j = to_json_value(r);
  // The exact text is stable because nlohmann::json sorts object keys by default. An unset
  // max_tokens is written as null, while an unset thinking and an empty extra_tool_schemas leave
  // no key at all.
  EXPECT_EQ(j.dump(), R"({"max_tokens":null,"messages":[{"content":"hi","role":"user"}],"model":"gpt-5","stream":true,)"
                      R"("system_prompt":"be brief","tools":[{"function":{"name":"read"},"type":"function"}]})");
  EXPECT_EQ(read_completion_request(j), r);
}

TEST(CompletionRequestJson, FullRequestAndArrayForm) {
  auto r = sample();
  r.extra_tool_schemas = {nlohmann::json{{"type", "web_search"}}};
  r.max_tokens = 4096;
  r.thinking = "high";
  nlohmann::json j = to_json_value(r);
  EXPECT_EQ(j["extra_tool_schemas"].size(), 1u);
  EXPECT_EQ(j["thinking"], "high");
  EXPECT_EQ(read_completion_request(j), r);

  // The array form is positional, so these eight values must stay in the order the reader expects;
  // max_tokens comes after model, and thinking is last.
  nlohmann::json arr =
      nlohmann::json::array({r.system_prompt, r.messages, r.tools, r.extra_tool_schemas, r.model, 4096, true, "high"});
  EXPECT_EQ(read_completion_request(arr), r);
  auto short_arr = arr;
  // Drops the thinking slot. The object form may omit that field, but the array form needs all
  // eight elements.
  short_arr.erase(short_arr.end() - 1);
  try {
    read_completion_request(short_arr);
    FAIL() << "a short array must be refused";
  } catch (const core::json::ReadError& e) {
    EXPECT_EQ(e.kind(), core::json::ReadError::Kind::InvalidLength);
    EXPECT_NE(e.message().find("struct CompletionRequest"), std::string::npos) << e.message();
  }
  auto long_arr = arr;
  long_arr.push_back(1);
  EXPECT_THROW(read_completion_request(long_arr), core::json::ReadError);
}

TEST(CompletionRequestJson, ReadErrors) {
  nlohmann::json j = to_json_value(sample());
  // The unknown key stays in j for the cases below, so they also run with an ignored extra field
  // present.
  j["unknown"] = 1;
  EXPECT_NO_THROW(read_completion_request(j));
  for (const char* key : {"system_prompt", "messages", "tools", "model", "stream"}) {
    // Each round erases one key from a fresh copy, so the error can name only that key.
    auto missing = j;
    missing.erase(key);
    try {
      read_completion_request(missing);
      ADD_FAILURE() << key;
    } catch (const core::json::ReadError& e) {
      EXPECT_EQ(e.message(), std::string("missing field `") + key + "`");
    }
  }
  auto wrong = j;
  // A value of the wrong type is an error and is not read as absent; only a missing key or null
  // gives nullopt.
  wrong["max_tokens"] = "many";
  EXPECT_THROW(read_completion_request(wrong), core::json::ReadError);
  auto absent = j;
  absent.erase("max_tokens");
  EXPECT_EQ(read_completion_request(absent).max_tokens, std::nullopt);
}

TEST(RequestOptions, SensitiveValues) {
  RequestOptions o;
  o.api_key = "   ";
  // User, password and query values are collected from the URL. The empty x and the y that decodes
  // to a space are dropped, as are the blank API key and the blank header, which leaves u, p, k1
  // and then v.
  o.base_url = "https://u:p@api.example.com/v1?key=k1&x=&y=%20";
  o.headers = {{"X-Api", "v"}, {"X-Blank", " "}};
  EXPECT_EQ(o.sensitive_values(), (std::vector<std::string>{"u", "p", "k1", "v"}));

  RequestOptions keyed;
  keyed.api_key = "sk-1";
  keyed.account_id = "acct";
  // This does not parse as a URL, so its token value is not collected and only the key and the
  // account id remain.
  keyed.base_url = "not a url?token=x";
  EXPECT_EQ(keyed.sensitive_values(), (std::vector<std::string>{"sk-1", "acct"}));
}

TEST(CollectedResponse, FoldsEvents) {
  EXPECT_EQ(CollectedResponse::from_events({}).text, "");
  auto empty = CollectedResponse::from_events({});
  EXPECT_TRUE(empty.tool_calls.empty());
  EXPECT_EQ(empty.input + empty.output + empty.cache_read + empty.cache_write, 0u);
  EXPECT_EQ(empty.cache_metrics_source, CacheMetricsSource::Unknown);

  // The delta for "zz" matches no started call and is dropped. The Error in the middle does not
  // end the fold, since the Usage after it still counts.
  std::vector<StreamEvent> list = {
      events::TextDelta{"Hel"},
      events::ThinkingDelta{"hmm"},
      events::ToolCallStart{"c1", "read"},
      events::ToolCallArgsDelta{"c1", "{\"pa"},
      events::ToolCallArgsDelta{"zz", "lost"},
      events::ToolCallStart{"c1", "again"},
      events::ToolCallArgsDelta{"c1", "th\":1}"},
      events::Usage{10, 5, 1, 2, CacheMetricsSource::Official},
      events::TextDelta{"lo"},
      events::Error{ProviderError::other("boom", false)},
      events::Usage{3, 4, 0, 0, CacheMetricsSource::Estimated},
      events::Stop{},
  };
  auto r = CollectedResponse::from_events(list);
  EXPECT_EQ(r.text, "Hello");
  EXPECT_EQ(r.thinking, "hmm");
  ASSERT_EQ(r.tool_calls.size(), 2u);
  // Argument deltas go to the first call with a matching id. The second start of c1 adds an entry,
  // yet the later delta still completes the first one: {"pa plus th":1} gives {"path":1}.
  EXPECT_EQ(r.tool_calls[0], (CollectedToolCall{"c1", "read", "{\"path\":1}"}));
  EXPECT_EQ(r.tool_calls[1], (CollectedToolCall{"c1", "again", ""}));
  // A later Usage replaces the earlier one: input is 3, not 10 + 3.
  EXPECT_EQ(r.input, 3u);
  EXPECT_EQ(r.output, 4u);
  EXPECT_EQ(r.cache_metrics_source, CacheMetricsSource::Estimated);
}

// A provider that sends a scripted list of events, then fails or succeeds.
class ScriptedProvider : public Provider {
 public:
  ScriptedProvider(std::vector<StreamEvent> events, bool fail) : events_(std::move(events)), fail_(fail) {}
  std::string_view name() const override { return "scripted"; }
  // Sends the whole script before looking at fail_, so a failing stream has already delivered its
  // events. An empty optional means success.
  StreamResult stream(CompletionRequest, RequestOptions, EventSender sender) const override {
    for (const auto& e : events_) sender.send(e);
    if (fail_) return core::TamsuError::provider("refused");
    return std::nullopt;
  }

 private:
  std::vector<StreamEvent> events_;
  bool fail_;
};

TEST(DefaultComplete, ReturnsEveryEventOrTheError) {
  ScriptedProvider nothing({}, false);
  auto none = nothing.complete(sample(), {});
  ASSERT_EQ(none.index(), 0u);
  EXPECT_TRUE(std::get<0>(none).empty());

  // An Error event is ordinary stream content here; only an error returned by stream() makes
  // complete() fail.
  ScriptedProvider some({events::TextDelta{"a"}, events::Error{ProviderError::cancelled()}, events::Stop{}}, false);
  auto all = some.complete(sample(), {});
  ASSERT_EQ(all.index(), 0u);
  ASSERT_EQ(std::get<0>(all).size(), 3u);
  EXPECT_TRUE(std::holds_alternative<events::Error>(std::get<0>(all)[1]));

  // The "a" sent before the failure is not returned, because the result holds either the events or
  // the error.
  ScriptedProvider failing({events::TextDelta{"a"}}, true);
  auto failed = failing.complete(sample(), {});
  ASSERT_EQ(failed.index(), 1u);
  EXPECT_EQ(std::get<1>(failed).display(), "refused");
}

TEST(EventChannel, ClosesWhenEveryCopyOfTheSenderIsGone) {
  auto [sender, receiver] = make_event_channel();
  // The thread owns its own copy of the sender, which goes away with the thread's callable.
  std::thread producer([s = sender] {
    for (int i = 0; i < 100; ++i) s.send(events::TextDelta{std::to_string(i)});
  });
  { auto drop = std::move(sender); }
  // drain() returns once the channel is closed, so the test gave up its own sender first; with
  // that copy alive the wait would not end.
  auto all = receiver.drain();
  producer.join();
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(std::get<events::TextDelta>(all[99]).text, "99");

  auto [s2, r2] = make_event_channel();
  { auto gone = std::move(r2); }
  // With the receiver gone, send() reports false, which tells a producer that nobody is listening.
  EXPECT_FALSE(s2.send(events::Stop{}));
}

TEST(EventSink, HandsEachEventOnInTheSendersThreadAndClosesAfterTheLastCopy) {
  std::vector<std::string> seen;
  int closed = 0;
  bool open = true;
  const auto sending = std::this_thread::get_id();
  // Both callbacks capture locals by reference, so those locals are declared before the sender and
  // outlive it.
  auto sender = make_event_sink(
      [&](StreamEvent event) {
        EXPECT_EQ(std::this_thread::get_id(), sending);
        seen.push_back(std::get<events::TextDelta>(event).text);
        // The handler's return value becomes the result of send().
        return open;
      },
      [&] { ++closed; });
  EXPECT_TRUE(sender.send(events::TextDelta{"a"}));
  auto copy = sender;
  { auto drop = std::move(sender); }
  EXPECT_EQ(closed, 0);
  open = false;
  EXPECT_FALSE(copy.send(events::TextDelta{"b"}));
  // "b" was still handed over: false reports the handler's answer and does not hold the event
  // back.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  { auto drop = std::move(copy); }
  EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace tamsu::provider
