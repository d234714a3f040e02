#pragma once
// The answer handle of one command request. It is answered exactly once, from
// any thread: the first resolve or reject wins and later ones do nothing. The
// answer is delivered on the main thread (where the web view takes it), so a
// body may hand slow work to the blocking pool and answer from there. A
// request whose every handle is dropped unanswered is rejected.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tamsu::desktop::shell {

class MainThread;

struct CommandOutcome {
  bool ok = false;
  std::string body;  // the value as compact JSON text, or the error text
  bool operator==(const CommandOutcome&) const = default;
};

class CommandReply {
 public:
  // `deliver` runs on `main` once the request is answered.
  using Deliver = std::function<void(CommandOutcome)>;
  CommandReply(std::string_view command, MainThread& main, Deliver deliver);

  // A value that cannot be written as JSON (text that is not UTF-8) rejects
  // with the writer's error text. Returns whether this call answered.
  bool resolve(const nlohmann::json& value);
  // A value already written as JSON text, such as a record whose keys keep
  // their declared order (a value tree would sort them).
  bool resolve_json_text(std::string text);
  bool resolve_null();
  bool reject(std::string error);
  bool answered() const;
  const std::string& command() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tamsu::desktop::shell
