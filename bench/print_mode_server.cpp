// A loopback OpenAI-compatible server for the print-mode benchmark: every
// request gets one chat-completions stream of small deltas (20, or the count
// given as the first argument), written at once. Prints its base URL
// ("http://127.0.0.1:PORT/v1") and serves until it is ended by a signal.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "tamsu/testing/fake_http_server.hpp"

namespace {

std::string chunk(const nlohmann::json& delta, const char* finish = nullptr) {
  nlohmann::json choice = {{"index", 0}, {"delta", delta}};
  if (finish) choice["finish_reason"] = finish;
  return "data: " + nlohmann::json{{"choices", {choice}}}.dump() + "\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  const int deltas = argc > 1 ? std::atoi(argv[1]) : 20;
  std::string body;
  for (int i = 0; i < deltas; ++i) body += chunk({{"content", "word" + std::to_string(i % 10) + " "}});
  body += chunk(nlohmann::json::object(), "stop");
  body += "data: [DONE]\n\n";

  tamsu::testing::FakeHttpServer server;
  server.set_fallback(tamsu::testing::FakeResponse::event_stream({tamsu::testing::BodyPart{body}}));
  std::printf("%s/v1\n", server.base_url().c_str());
  std::fflush(stdout);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int signal_number = 0;
  sigwait(&set, &signal_number);
  return 0;
}
