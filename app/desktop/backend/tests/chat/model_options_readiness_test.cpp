#include <gtest/gtest.h>

#include "auth/local_machine.hpp"
#include "chat/chat_runtime.hpp"
#include "tamsu/desktop/chat/model_options.hpp"
#include "tamsu/testing/loopback.hpp"

namespace tamsu::desktop::chat {
namespace {

using core::settings::ProviderOverride;
using core::settings::Settings;

class LocalServerReadiness : public auth::LocalMachine {
 protected:
  Settings pointed_at_server(const std::string& provider) {
    Settings s;
    ProviderOverride p;
    p.name = provider;
    p.base_url = server_.base_url() + "/v1";
    s.providers = std::vector<ProviderOverride>{p};
    return s;
  }
  // The parameters are taken by value and live until the blocking run returns, so the coroutine
  // can refer to them throughout.
  std::string refusal(std::string provider, std::string model, Settings settings) {
    return test::error_of([&] { rt_.run(ensure_provider_ready_for_send(provider, model, settings)); });
  }
  test::ChatRuntime rt_;
};

TEST_F(LocalServerReadiness, ASelectedLocalServerMustAnswerWithTheModel) {
  // A model name of blanks counts as no model, just like the empty one in the next case.
  EXPECT_EQ(refusal("lm-studio", "  ", {}), "LM Studio selected, but no local model is selected.");
  EXPECT_EQ(refusal("ollama", "", {}), "Ollama selected, but no local model is selected.");
  // The provider "local" passes even with an empty model.
  EXPECT_EQ(refusal("local", "", {}), "<none>");

  // Must run before the first install_lms below, since it covers a status that cannot be read.
  // Only the start of the text is compared.
  const std::string not_found = refusal("lm-studio", "qwen-7b", pointed_at_server("lm-studio"));
  EXPECT_TRUE(
      not_found.starts_with("LM Studio selected, but Tamsu could not check the local server status. Open "
                            "Authentication → LM Studio and start the local server manually. "))
      << not_found;

  // The script exits with 0, so the stopped state has to come from the printed text, not from the
  // exit code.
  install_lms("echo 'The server is not running.'\nexit 0");
  EXPECT_EQ(refusal("lm-studio", "qwen-7b", pointed_at_server("lm-studio")),
            "LM Studio selected, but its local server is not running. Open Authentication → LM Studio and start the "
            "local server, or start it from LM Studio.");

  install_lms("[ \"$2\" = status ] && echo 'The server is running on port 1234.'\nexit 0");
  // The one fallback body carries both a "models" list with loaded instances and a "data" list, so
  // it suits either shape of reply.
  server_.set_fallback(testing::FakeResponse::json(
      200, R"({"models":[{"type":"llm","key":"qwen-7b","loaded_instances":[{"id":"qwen-7b"}]}],)"
           R"("data":[{"id":"qwen-7b"}]})"));
  // Blanks around the model name are dropped before it is matched.
  EXPECT_EQ(refusal("lm-studio", " qwen-7b ", pointed_at_server("lm-studio")), "<none>");
  EXPECT_EQ(refusal("lm-studio", "llama-3", pointed_at_server("lm-studio")),
            "LM Studio selected, but `llama-3` is not running. Open Authentication → LM Studio and click Run for that "
            "model before sending.");
}

TEST_F(LocalServerReadiness, OllamaIsCheckedOnItsConfiguredPort) {
  // The model list is empty and llama3 still passes: for Ollama an answering server is enough
  // here.
  server_.set_fallback(testing::FakeResponse::json(200, R"({"version":"0.5.0","models":[]})"));
  EXPECT_EQ(refusal("ollama", "llama3", pointed_at_server("ollama")), "<none>");
  Settings nowhere;
  ProviderOverride p;
  p.name = "ollama";
  // A free port has no listener, so the connection fails while the address itself stays well
  // formed.
  p.base_url = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/v1";
  nowhere.providers = std::vector<ProviderOverride>{p};
  const std::string stopped = refusal("ollama", "llama3", nowhere);
  EXPECT_TRUE(
      stopped.starts_with("Ollama selected, but its local server is not running. Open Authentication → "
                          "Ollama and start the local server, or start it from Ollama. "))
      << stopped;
}

}  // namespace
}  // namespace tamsu::desktop::chat
