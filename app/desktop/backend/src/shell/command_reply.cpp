/*
 * Carries the answer of one command to its deliver callback, which runs as a job on the main
 * thread. Copies of a reply share one State, and its atomic flag lets the first answer through
 * while later ones return false. If the last copy goes away unanswered, the State's destructor
 * posts a failure instead.
 */
#include "tamsu/desktop/shell/command_reply.hpp"

#include <atomic>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tamsu/desktop/shell/app.hpp"

namespace tamsu::desktop::shell {

struct CommandReply::State {
  State(std::string_view name, MainThread& main_thread, Deliver deliver_fn)
      : command(name), main(main_thread), deliver(std::move(deliver_fn)) {}
  ~State() {
    if (!answered.exchange(true)) post({false, fmt::format("command {} ended without an answer", command)});
  }

  void post(CommandOutcome outcome) {
    // Moves deliver out of the state, so post may run once only; the exchange on answered before
    // both calls ensures that.
    main.post([deliver = std::move(deliver), outcome = std::move(outcome)]() mutable { deliver(std::move(outcome)); });
  }

  bool answer(CommandOutcome outcome) {
    if (answered.exchange(true)) return false;
    post(std::move(outcome));
    return true;
  }

  std::string command;
  // A reference, so the main thread object must outlive the last copy of the reply.
  MainThread& main;
  Deliver deliver;
  std::atomic<bool> answered{false};
};

CommandReply::CommandReply(std::string_view command, MainThread& main, Deliver deliver)
    : state_(std::make_shared<State>(command, main, std::move(deliver))) {}

bool CommandReply::resolve(const nlohmann::json& value) {
  // Saves serializing a value that would be dropped; the exchange in answer still settles a race.
  if (state_->answered.load()) return false;
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    // dump throws on a string that is not valid UTF-8, and the command is then rejected with that
    // error's text.
    return state_->answer({false, e.what()});
  }
  return state_->answer({true, std::move(text)});
}

bool CommandReply::resolve_json_text(std::string text) { return state_->answer({true, std::move(text)}); }

bool CommandReply::resolve_null() { return state_->answer({true, "null"}); }

bool CommandReply::reject(std::string error) { return state_->answer({false, std::move(error)}); }

bool CommandReply::answered() const { return state_->answered.load(); }

const std::string& CommandReply::command() const { return state_->command; }

}  // namespace tamsu::desktop::shell
