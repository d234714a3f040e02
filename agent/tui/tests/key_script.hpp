#pragma once
// Key scripts against a real UI state, as the driver would deliver them.

#include <memory>
#include <string_view>

#include "plain_renderer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/state.hpp"

namespace tamsu::tui::testing {

using terminal::KeyCode;
using terminal::KeyEvent;

inline std::unique_ptr<TuiState> make_state(std::uint16_t w = 80, std::uint16_t h = 24, std::string cwd = "") {
  events::TuiAppConfig config;
  config.header = "Tamsu";
  config.status = "ready";
  config.cwd = std::move(cwd);
  return std::make_unique<TuiState>(std::move(config), w, h, std::make_shared<PlainRenderer>());
}

// Forty notes of one row each: a transcript taller than its region.
inline std::unique_ptr<TuiState> long_transcript() {
  auto s = make_state(80, 24);
  for (int i = 0; i < 40; ++i) {
    s->apply_command(events::cmd::Note{"note " + std::to_string(i), events::TuiNoteKind::Status});
  }
  s->refresh_projection(false);
  return s;
}

inline void press(TuiState& s, KeyCode code, std::uint8_t modifiers = 0) { s.on_key(KeyEvent::key(code, modifiers)); }
inline void press_char(TuiState& s, char32_t c, std::uint8_t modifiers = 0) {
  s.on_key(KeyEvent::character(c, modifiers));
}
inline void type(TuiState& s, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) press_char(s, core::text::next_char(text, i));
}

// The submissions queued so far, taken out of the state.
inline std::vector<events::TuiSubmission> take_submissions(TuiState& s) {
  std::vector<events::TuiSubmission> out(s.pending_submissions.begin(), s.pending_submissions.end());
  s.pending_submissions.clear();
  return out;
}

inline std::string text_of(const events::TuiSubmission& s) {
  if (const auto* t = std::get_if<events::sub::Text>(&s)) return t->text;
  if (const auto* t = std::get_if<events::sub::TextWithImages>(&s)) return t->text;
  return "<not text>";
}

}  // namespace tamsu::tui::testing
