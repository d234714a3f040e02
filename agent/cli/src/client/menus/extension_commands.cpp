/*
 * Runs extension slash commands and turns each outcome into UI events: a menu, a prompt dialog, a
 * note, or follow-up work that the caller must carry out. ExtensionCommandState links the rounds,
 * holding the command behind each open menu and the spec of the prompt awaiting input. A picked
 * row is turned back into command text by take_extension_menu_selection, and that text can go
 * through execute_extension_command_text again, so an extension can lead the user through several
 * steps. Saved shape agents are activated here as well.
 */
#include "tamsu/cli/client/menus/extension_commands.hpp"

#include <chrono>
#include <exception>

#include <spdlog/spdlog.h>
#include "tamsu/runtime/agents_md.hpp"
#include "tamsu/runtime/extensions/plugin_session.hpp"
#include "tamsu/runtime/session_prompt.hpp"
#include "tamsu/runtime/shaped_agents.hpp"

#include "tamsu/core/log.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::cli::client::menus {

namespace ev = ::tamsu::tui::events;

namespace {

// Clears the stored spec together with the dialog, so later input is not matched to a prompt that
// is no longer on screen.
void close_prompt(ExtensionCommandState& state, const CommandSink& send) {
  state.pending_prompt.reset();
  send(ev::cmd::CloseAuthDialog{});
}

}  // namespace

// The "ext:" prefix is what handle_menu_selection uses to route the pick. The nanosecond count
// separates successive menus of one command, and a clock before the epoch counts as 0, so no minus
// sign appears.
std::string extension_menu_id(std::string_view command) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return "ext:" + std::string(command) + ":" + std::to_string(ns < 0 ? 0 : ns);
}

// The registry is taken as a shared pointer by value, so it stays alive in the coroutine frame
// while the command is suspended. The state is only a reference and must outlive the await. The
// result carries a hidden prompt, an agent to activate, or neither.
asio::awaitable<ExtensionCommandFollowUp> execute_extension_command_text(
    std::shared_ptr<const runtime::extensions::ExtensionCommandRegistry> registry, std::string text,
    ExtensionCommandState& state, CommandSink send, std::chrono::milliseconds limit) {
  ExtensionCommandFollowUp follow_up;
  std::optional<program::ExtensionCommandOutcome> outcome;
  std::string error;
  if (registry) {
    try {
      auto op = program::execute_text_structured(*registry, std::move(text), limit);
      // Awaiting inside the try block catches failures from the command's run as well as from
      // setting it up.
      outcome = co_await std::move(op);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  if (!error.empty()) {
    core::log::module_logger("tamsu_cli::client")->error("extension command error: {}", error);
    send(ev::cmd::Note{"Extension command error: " + error, ev::TuiNoteKind::Error});
    co_return follow_up;
  }
  // Without a registry there is no outcome, so it is treated as Nothing: the last branch closes
  // the prompt and clears the busy state.
  if (!outcome) outcome = program::ExtensionCommandOutcome{program::outcome::Nothing{}};
  auto& value = outcome->value;
  if (auto* menu = std::get_if<program::outcome::Menu>(&value)) {
    // Only the dialog is closed here, because open_extension_menu resets the pending prompt
    // itself.
    send(ev::cmd::CloseAuthDialog{});
    open_extension_menu(state, menu->command, menu->title, menu->items, send);
  } else if (auto* prompt = std::get_if<program::outcome::Prompt>(&value)) {
    open_extension_prompt(state, std::move(prompt->spec), send);
  } else if (auto* dispatch = std::get_if<program::outcome::Dispatch>(&value)) {
    close_prompt(state, send);
    send(ev::cmd::CloseSelectMenu{});
    send(ev::cmd::SetBusy{false});
    if (dispatch->note) send(ev::cmd::Note{*dispatch->note, ev::TuiNoteKind::Highlight});
    follow_up.hidden_prompt = std::move(dispatch->prompt);
  } else if (auto* activate = std::get_if<program::outcome::ActivateAgent>(&value)) {
    close_prompt(state, send);
    send(ev::cmd::CloseSelectMenu{});
    send(ev::cmd::SetBusy{false});
    follow_up.activate_agent = std::move(*activate);
  } else {
    close_prompt(state, send);
    send(ev::cmd::SetBusy{false});
    if (auto* shown = std::get_if<program::outcome::Text>(&value)) {
      send(ev::cmd::Note{std::move(shown->text), ev::TuiNoteKind::Status});
    }
  }
  co_return follow_up;
}

void open_extension_menu(ExtensionCommandState& state, std::string_view command, const std::string& title,
                         const std::vector<program::ExtensionMenuItem>& items, const CommandSink& send) {
  // Reset before the empty check, so an earlier prompt is dropped even when no menu opens.
  state.pending_prompt.reset();
  if (items.empty()) {
    send(ev::cmd::Note{"/" + std::string(command) + " returned an empty menu", ev::TuiNoteKind::Warning});
    send(ev::cmd::SetBusy{false});
    return;
  }
  send(ev::cmd::SetBusy{true});
  std::string id = extension_menu_id(command);
  // Two menus opened within one clock tick still get their own ids.
  while (state.menus.count(id)) id += "'";
  // Registered before the menu is sent, so that a pick can find its command by id.
  state.menus[id] = std::string(command);
  ev::cmd::OpenSelectMenu menu{id, title, {}, std::nullopt};
  for (const auto& item : items) menu.items.push_back({item.label, item.value, item.detail});
  send(std::move(menu));
}

void open_extension_prompt(ExtensionCommandState& state, program::ExtensionPromptSpec spec, const CommandSink& send) {
  ev::TuiAuthDialog dialog;
  dialog.title = spec.title;
  dialog.lines = spec.lines;
  dialog.input_label = spec.input_label;
  dialog.input_placeholder = spec.input_placeholder;
  // The spec is moved only after its fields have been copied into the dialog; moving it earlier
  // would leave the dialog blank.
  state.pending_prompt = std::move(spec);
  send(ev::cmd::SetBusy{true});
  send(ev::cmd::CloseSelectMenu{});
  send(ev::cmd::OpenAuthDialog{std::move(dialog)});
  send(ev::cmd::SetInput{""});
}

// Rebuilds the command line for a pick: command "deploy" with value "prod" gives "/deploy prod",
// and a blank value gives just "/deploy". An unknown id sets the status and returns nullopt.
std::optional<std::string> take_extension_menu_selection(ExtensionCommandState& state, const std::string& menu_id,
                                                         const std::string& value, const CommandSink& send) {
  auto found = state.menus.find(menu_id);
  if (found == state.menus.end()) {
    send(ev::cmd::SetStatus{"Stale extension menu: " + menu_id});
    return std::nullopt;
  }
  std::string text = "/" + found->second;
  // Each menu id works once; a second pick from the same menu is reported as stale.
  state.menus.erase(found);
  if (!core::text::trim(value).empty()) text += " " + value;
  return text;
}

// Reads the agent and composes its prompt before sending anything, so an exception there leaves no
// message claiming activation. The returned prompt is for the caller to apply.
std::string activate_saved_shape_agent(std::string_view agent_id, const std::optional<std::string>& note,
                                       const std::filesystem::path& cwd, const CommandSink& send) {
  const runtime::SavedShapeAgent agent = runtime::read_saved_shape_agent(agent_id);
  std::string base = runtime::session_bootstrap::compose_base_system_prompt(agent.system_prompt, std::nullopt,
                                                                            runtime::agents_md::load_agents_md(cwd));
  send(ev::cmd::Note{note ? *note : runtime::shaped_agent_activation_summary(agent), ev::TuiNoteKind::Highlight});
  send(ev::cmd::SetStatus{"Active agent: " + agent.display_name});
  return base;
}

}  // namespace tamsu::cli::client::menus
