// A streamed answer is whole only when it reaches its format's end mark: in
// every stream format, an answer whose framing ends cleanly before it (some
// text, an empty 200 body, "[DONE]" alone) fails the print run, is kept as a
// partial answer in the session, and is retried while nothing of it showed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "program_harness.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::cli::program::test {
namespace {

using testing::FakeResponse;
using ::testing::HasSubstr;

constexpr std::string_view kCutOff = "Error: The model's answer was cut off before it ended.\n";

std::string data(const nlohmann::json& value) { return "data: " + value.dump() + "\n\n"; }
std::string event(std::string_view name, const nlohmann::json& value) {
  return "event: " + std::string(name) + "\n" + data(value);
}

// One stream format as a local server of the test speaks it: the settings that
// send the program there, and the bodies of a whole answer and of its text
// without the end mark.
struct Format {
  std::string name;
  std::function<nlohmann::json(const std::string& base_url)> settings;
  std::function<std::string(std::string_view text)> whole;
  std::function<std::string(std::string_view text)> unfinished;
  // Set up what the format needs besides the settings (a sign-in).
  std::function<void(ProgramHarness&)> prepare = [](ProgramHarness&) {};
};

nlohmann::json served_by(std::string_view provider, std::string_view model, const std::string& base_url) {
  return {{"default_provider", provider},
          {"default_model", model},
          {"providers", {{{"name", provider}, {"base_url", base_url}}}},
          {"retry", {{"enabled", true}, {"max_retries", 2}, {"base_delay_ms", 1}}}};
}

std::string chat_text(std::string_view text) { return sse_chunk({{"content", text}}); }
std::string anthropic_text(std::string_view text) {
  return event("message_start", {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 3}}}}}}) +
         event("content_block_start",
               {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}) +
         event("content_block_delta",
               {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}) +
         event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
}
nlohmann::json gemini_chunk(std::string_view text) {
  return {{"candidates", {{{"content", {{"role", "model"}, {"parts", {{{"text", text}}}}}}}}}};
}
std::string responses_text(std::string_view text) {
  return data({{"type", "response.output_text.delta"}, {"delta", text}});
}

std::vector<Format> formats() {
  return {
      {"chat completions", [](const std::string& url) { return served_by("local", "m1", url + "/v1"); },
       [](std::string_view t) { return chat_text(t) + sse_chunk(nlohmann::json::object(), "stop") + sse_done(); },
       chat_text},
      {"Anthropic messages", [](const std::string& url) { return served_by("anthropic", "claude-sonnet-4-5", url); },
       [](std::string_view t) {
         return anthropic_text(t) +
                event("message_delta", {{"type", "message_delta"},
                                        {"delta", {{"stop_reason", "end_turn"}}},
                                        {"usage", {{"output_tokens", 2}}}}) +
                event("message_stop", {{"type", "message_stop"}});
       },
       anthropic_text},
      {"Gemini", [](const std::string& url) { return served_by("google", "gemini-2.5-flash", url); },
       [](std::string_view t) {
         nlohmann::json chunk = gemini_chunk(t);
         chunk["candidates"][0]["finishReason"] = "STOP";
         return data(chunk);
       },
       [](std::string_view t) { return data(gemini_chunk(t)); }},
      {"Responses (subscription)", [](const std::string& url) { return served_by("openai-codex", "gpt-5.2", url); },
       [](std::string_view t) {
         return responses_text(t) + data({{"type", "response.completed"}, {"response", {{"status", "completed"}}}});
       },
       responses_text,
       [](ProgramHarness& h) {
         // A ChatGPT sign-in that needs no refresh: its requests take the subscription's Responses stream.
         tamsu::testing::write_text(h.store / "auth.json",
                                    R"({"openai-codex": {"type": "oauth", "access": "at", "refresh": "rt",)"
                                    R"( "expires": 4102444800000, "accountId": "acct"}})");
       }},
  };
}

// The program's own HTTP/1.1 connection takes plain loopback requests; a proxy
// variable whose no-proxy list it cannot read (a network, which libcurl
// matches) leaves them to libcurl, which then goes straight to the server.
struct ConnectionPath {
  std::string name;
  std::vector<std::string> env;
};
std::vector<ConnectionPath> connection_paths(const testing::RefusingPort& proxy) {
  return {{"own connection", {}}, {"libcurl", {"http_proxy=" + proxy.url(), "no_proxy=127.0.0.0/8"}}};
}

// The assistant messages of the only session, as stored.
std::vector<core::types::AssistantMessage> stored_answers(ProgramHarness& h) {
  auto rows = h.sessions();
  std::vector<core::types::AssistantMessage> out;
  if (rows.size() != 1) return out;
  auto conn = session::open_db(h.store / "sessions.db");
  for (const auto& row : session::get_entries(conn, rows[0].session_id)) {
    auto entry = session::parse_entry(row);
    auto* message = std::get_if<session::SessionEntry::Message>(&entry.value);
    if (!message) continue;
    if (auto* assistant = std::get_if<core::types::AssistantMessage>(&message->message.value)) {
      out.push_back(*assistant);
    }
  }
  return out;
}

std::string text_of(const core::types::AssistantMessage& m) {
  std::string out;
  for (const auto& part : m.content) {
    if (auto* t = std::get_if<core::types::AssistantContent::Text>(&part.value)) out += t->text;
  }
  return out;
}

// Runs `check` for every stream format over both connection paths, each in
// a home of its own whose settings send the program to that format's server.
void for_each_format_and_path(const std::function<void(ProgramHarness&, const Format&)>& check) {
  testing::RefusingPort proxy;
  for (const ConnectionPath& path : connection_paths(proxy)) {
    for (const Format& f : formats()) {
      SCOPED_TRACE(f.name + " over " + path.name);
      ProgramHarness h;
      h.extra_env = path.env;
      h.write_settings(f.settings(h.server.base_url()));
      f.prepare(h);
      check(h, f);
    }
  }
}

TEST(AnswerEnds, AnAnswerCutOffAfterSomeTextFailsTheRunAndIsKeptAsPartial) {
  for_each_format_and_path([](ProgramHarness& h, const Format& f) {
    h.server.enqueue(sse(f.unfinished("Half an ans")));
    RunResult r = h.run({"-p", "hi"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(kCutOff));
    // Text had shown: not sent again.
    EXPECT_EQ(h.server.request_count(), 1u);
    auto answers = stored_answers(h);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].stop_reason, core::types::StopReason::Error);
    EXPECT_EQ(text_of(answers[0]), "Half an ans");
    EXPECT_EQ(answers[0].error_message, "The model's answer was cut off before it ended.");

    // The same format's whole answer still succeeds.
    h.server.enqueue(sse(f.whole("All of it.")));
    r = h.run({"-p", "again"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "All of it.\n");
  });
}

TEST(AnswerEnds, AnEmptyBodyOrDoneAloneIsRetriedAndFailsWhenItStaysSo) {
  for_each_format_and_path([](ProgramHarness& h, const Format& f) {
    // Nothing showed: sent again, and the second answer is whole.
    h.server.enqueue(FakeResponse::text(200, ""));
    h.server.enqueue(sse(f.whole("Second time lucky.")));
    RunResult r = h.run({"-p", "hi"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Second time lucky.\n");
    EXPECT_EQ(h.server.request_count(), 2u);

    // "[DONE]" on every attempt: the run fails once the attempts are spent.
    h.server.enqueue(sse(sse_done()));
    h.server.enqueue(sse(sse_done()));
    r = h.run({"-p", "again"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(kCutOff));
    EXPECT_EQ(h.server.request_count(), 4u);
  });
}

}  // namespace
}  // namespace tamsu::cli::program::test
