/*
 * Records the UI commands that code under test sends, so that a test can check them afterwards.
 * The callback from sink() appends under a mutex, and readers copy the list under the same mutex
 * before they filter or inspect it.
 */
#pragma once
// The UI commands a menu operation sent, collected from any thread.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tamsu/cli/client/menus/auth_menus.hpp"

namespace tamsu::cli::client::menus::testing {

namespace ev = ::tamsu::tui::events;

class CommandLog {
 public:
  // The callback holds a plain pointer to this log, so the log must outlive every sink taken from
  // it.
  CommandSink sink() {
    return [this](ev::TuiCommand command) { push(std::move(command)); };
  }
  void push(ev::TuiCommand command) {
    std::lock_guard guard(mutex_);
    commands_.push_back(std::move(command));
  }
  std::vector<ev::TuiCommand> all() const {
    std::lock_guard guard(mutex_);
    return commands_;
  }
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (auto& command : all()) {
      if (auto* c = std::get_if<T>(&command)) out.push_back(*c);
    }
    return out;
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (auto& s : of<ev::cmd::SetStatus>()) out.push_back(s.text);
    return out;
  }
  // Waits (up to 10 s) until `ready` holds for the commands so far.
  template <class Pred>
  bool wait_for(Pred ready) const {
    for (int i = 0; i < 1000; ++i) {
      // The predicate gets a copy and runs without the lock, so senders can go on appending
      // meanwhile.
      if (ready(all())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void clear() {
    std::lock_guard guard(mutex_);
    commands_.clear();
  }
  std::size_t size() const {
    std::lock_guard guard(mutex_);
    return commands_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ev::TuiCommand> commands_;
};

}  // namespace tamsu::cli::client::menus::testing
