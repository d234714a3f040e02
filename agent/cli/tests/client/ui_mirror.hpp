#pragma once
// A real UI state beside the controller harness: every command the
// controller sends is applied to it, and text typed into it reaches the
// controller as the UI driver would send it, so tests read the transcript
// and the status row the screen would show.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "controller_harness.hpp"
#include "tamsu/tui/footer.hpp"
#include "tamsu/tui/state.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::cli::client::test {

class UiMirror {
 public:
  explicit UiMirror(ControllerHarness& h) : h_(h) {
    h_.react = [this](const TuiCommand& c) {
      state.apply_command(c);
      // The controller's start replaces the transcript: the user types after it.
      if (started && std::holds_alternative<cmd::ReplaceTranscriptWithToolStates>(c)) std::exchange(started, {})();
      if (then) then(c);
    };
  }

  // Typed into the input box and submitted with Enter.
  void submit(const std::string& text) {
    state.apply_command(cmd::SetInput{text});
    state.on_key(::tamsu::tui::terminal::KeyEvent::key(::tamsu::tui::terminal::KeyCode::Enter));
    forward();
  }
  // The submissions the state made so far, sent to the controller.
  void forward() {
    while (!state.pending_submissions.empty()) {
      h_.send(std::move(state.pending_submissions.front()));
      state.pending_submissions.pop_front();
    }
  }

  // The transcript's top-level blocks: "prompt: {text}", "answer: {the
  // turn's answer}" (a turn without one shows its title), "{note title}: {text}".
  std::vector<std::string> blocks() const {
    using ::tamsu::tui::transcript::BlockKind;
    std::vector<std::string> out;
    for (auto id : state.transcript.roots()) {
      const auto* b = state.transcript.block(id);
      if (b->kind == BlockKind::Prompt) {
        out.push_back("prompt: " + std::string(b->content.view()));
      } else if (b->kind == BlockKind::Assistant) {
        std::string answer;
        for (auto child : state.transcript.children(id)) {
          const auto* c = state.transcript.block(child);
          if (c->kind == BlockKind::Assistant) answer += c->content;
        }
        out.push_back("answer: " + (answer.empty() ? b->title.str() : answer));
      } else {
        out.push_back(b->title.str() + ": " + std::string(b->content.view()));
      }
    }
    return out;
  }
  // The status row's text, without its colours.
  std::string status_row(std::size_t width = 100) const {
    return ::tamsu::tui::strip_ansi(::tamsu::tui::render_status_lines(state, width, 1).at(0));
  }

  // Called once the controller has shown the session it starts with.
  std::function<void()> started;
  // Called after each command was applied.
  std::function<void(const TuiCommand&)> then;
  ::tamsu::tui::TuiState state{{}, 100, 30, std::make_shared<TestRenderer>()};

 private:
  ControllerHarness& h_;
};

}  // namespace tamsu::cli::client::test
