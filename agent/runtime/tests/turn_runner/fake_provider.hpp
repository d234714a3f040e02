#pragma once
// The fake provider of the turn tests: chat-completions streams scripted for
// the fake server on 127.0.0.1, and a provider whose stream throws.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/provider/provider.hpp"
#include "tamsu/testing/fake_http_server.hpp"

namespace tamsu::runtime::turn_runner::test {

inline std::string sse_chunk(const nlohmann::json& delta, const char* finish = nullptr) {
  nlohmann::json choice = {{"index", 0}, {"delta", delta}};
  if (finish) choice["finish_reason"] = finish;
  return "data: " + nlohmann::json{{"choices", {choice}}}.dump() + "\n\n";
}
inline std::string sse_text(std::string_view text) { return sse_chunk({{"content", text}}); }
inline std::string sse_tool_call(int index, std::string_view id, std::string_view name, std::string_view args) {
  return sse_chunk(
      {{"tool_calls",
        {{{"index", index}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}}}}});
}
inline std::string sse_error(std::string_view message) {
  return "data: " + nlohmann::json{{"error", {{"message", message}}}}.dump() + "\n\n";
}
inline std::string sse_error_code(std::string_view message, std::string_view code) {
  return "data: " + nlohmann::json{{"error", {{"message", message}, {"code", code}}}}.dump() + "\n\n";
}
inline std::string sse_done() { return "data: [DONE]\n\n"; }

inline ::tamsu::testing::FakeResponse sse(std::string body) {
  return ::tamsu::testing::FakeResponse::event_stream({::tamsu::testing::BodyPart{std::move(body)}});
}
// A whole answer made of text.
inline ::tamsu::testing::FakeResponse text_answer(std::string_view text) {
  return sse(sse_text(text) + sse_chunk(nlohmann::json::object(), "stop") + sse_done());
}

// A response asking for tool calls.
inline ::tamsu::testing::FakeResponse tool_answer(std::vector<std::string> calls) {
  std::string body;
  for (auto& c : calls) body += c;
  return sse(body + sse_chunk(nlohmann::json::object(), "tool_calls") + sse_done());
}

// A provider whose stream throws (or whose name throws, for a crash of the
// turn itself rather than of a stream).
class ThrowingProvider : public provider::Provider {
 public:
  explicit ThrowingProvider(bool name_throws = false) : name_throws_(name_throws) {}
  std::string_view name() const override {
    if (name_throws_) throw std::logic_error("no name today");
    return "throwing";
  }
  provider::StreamResult stream(provider::CompletionRequest, provider::RequestOptions,
                                provider::EventSender events) const override {
    if (name_throws_) {
      events.send(provider::events::TextDelta{"fine"});
      events.send(provider::events::Stop{});
      return std::nullopt;
    }
    throw std::runtime_error("the stream broke");
  }

 private:
  bool name_throws_;
};

}  // namespace tamsu::runtime::turn_runner::test
