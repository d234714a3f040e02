/*
 * Builds event-stream bodies in the chat-completions shape and gives tests a fixture with a
 * controlled environment. A test enqueues answers, drives a coroutine to its end with run, then
 * uses request to parse what the runtime sent.
 */
#pragma once
// Builder tests that run real desktop runtime sessions: the global settings
// send the default model to the fake chat-completions server on 127.0.0.1,
// and these helpers script its streamed answers.

#include <list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "builder_fixture.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace tamsu::desktop::chat::agent_builder::test {

// Without a finish reason the key is left out of the choice rather than sent as null.
inline std::string sse_chunk(const nlohmann::json& delta, const char* finish = nullptr) {
  nlohmann::json choice = {{"index", 0}, {"delta", delta}};
  if (finish) choice["finish_reason"] = finish;
  return "data: " + nlohmann::json{{"choices", {choice}}}.dump() + "\n\n";
}

inline tamsu::testing::FakeResponse text_answer(std::string_view text) {
  return tamsu::testing::FakeResponse::event_stream(
      {{sse_chunk({{"content", text}}) + sse_chunk(nlohmann::json::object(), "stop") + "data: [DONE]\n\n"}});
}

// The arguments are dumped to text first, because the protocol carries them as a JSON string
// inside the JSON call. The id is fixed, so each answer holds one call.
inline tamsu::testing::FakeResponse tool_call_answer(std::string_view name, const nlohmann::json& arguments) {
  const nlohmann::json call = {{"index", 0},
                               {"id", "call-1"},
                               {"type", "function"},
                               {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
  return tamsu::testing::FakeResponse::event_stream(
      {{sse_chunk({{"tool_calls", {call}}}) + sse_chunk(nlohmann::json::object(), "tool_calls") + "data: [DONE]\n\n"}});
}

class ProviderTest : public BuilderTest {
 protected:
  ProviderTest() {
    // Unsets provider keys and proxies inherited from the developer's shell, so that they cannot
    // influence which provider or route a session picks.
    for (const char* name : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "ANTHROPIC_OAUTH_TOKEN", "GOOGLE_API_KEY",
                             "GEMINI_API_KEY", "GROQ_API_KEY", "XAI_API_KEY", "OPENROUTER_API_KEY", "TAMSU_AUTH_PATH",
                             "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.emplace_back(name, std::nullopt);
    }
    env_.emplace_back("LOCAL_API_KEY", "k");
    env_.emplace_back("NO_PROXY", "127.0.0.1");
    // Members are constructed before this body runs, so the server already has its base URL here.
    write_text(storage() / "settings.json",
               nlohmann::json{{"default_provider", "local"},
                              {"default_model", "m1"},
                              {"providers", {{{"name", "local"}, {"base_url", server_.base_url() + "/v1"}}}},
                              {"execution_mode", "yolo"}}
                   .dump());
  }

  nlohmann::json request(std::size_t i) const { return nlohmann::json::parse(server_.requests().at(i).body); }
  static std::vector<std::string> tool_names(const nlohmann::json& request) {
    std::vector<std::string> out;
    for (const auto& t : request.value("tools", nlohmann::json::array())) out.push_back(t["function"]["name"]);
    return out;
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    // The optional gives run_sync_on a default-constructible result even where T has no default
    // constructor. The lambda captures nothing and takes the operation by value, which keeps it
    // alive in the coroutine frame.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    return std::move(*tamsu::testing::run_sync_on(io_, wrapped(std::move(op))));
  }
  void run(asio::awaitable<void> op) { tamsu::testing::run_sync_on(io_, std::move(op)); }

  // Declared first and so destroyed last: the overrides stay in force until the io_context and the
  // server are gone.
  std::list<core::env::ScopedOverride> env_;
  tamsu::testing::FakeHttpServer server_;
  asio::io_context io_;
};

}  // namespace tamsu::desktop::chat::agent_builder::test
