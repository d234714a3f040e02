#include "tamsu/cli/program/print_mode.hpp"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tamsu/cli/program/exit_status.hpp"
#include "tamsu/cli/program/extension_commands.hpp"
#include "tamsu/cli/program/print_turn.hpp"
#include "tamsu/cli/program/session_options.hpp"
#include "tamsu/cli/program/terminal_line.hpp"
#include "tamsu/core/agent_session/prompting.hpp"
#include "tamsu/core/log.hpp"
#include "tamsu/hooks/event.hpp"
#include "tamsu/runtime/extensions/plugin_session.hpp"
#include "tamsu/runtime/input_files.hpp"
#include "tamsu/runtime/input_images.hpp"
#include "tamsu/runtime/session_bootstrap/prepare.hpp"
#include "tamsu/runtime/session_connections.hpp"
#include "tamsu/runtime/thinking.hpp"
#include "tamsu/runtime/turn_config.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::cli::program {

namespace fs = std::filesystem;

namespace {

// Step 24: the input hook. Returns the prompt to go on with, or none when a
// plugin handled the word (its output is printed).
asio::awaitable<std::optional<std::string>> apply_input_hooks(
    const runtime::extensions::ExtensionCommandRegistry& registry, std::string word) {
  hooks::Event event{hooks::Event::Input{word, "interactive"}};
  std::optional<hooks::HookResult> answer = co_await registry.send_event(std::move(event));
  if (!answer) co_return word;
  if (answer->action && *answer->action == "handled") {
    std::optional<std::string> output = answer->text;
    if (!output && answer->message) output = render_command_result(*answer->message);
    if (output) print_line(stdout, *output);
    co_return std::nullopt;
  }
  if (answer->text) co_return *answer->text;
  co_return word;
}

// The one preparation, as print mode asks for it. A step's failure is
// reported as it was thrown; the preparation's own refusals by their text.
asio::awaitable<runtime::session_bootstrap::PreparedSessionRuntime> prepare(const Cli& cli) {
  auto options = print_session_options_from(cli, fs::canonical(fs::current_path()));
  std::exception_ptr cause;
  try {
    co_return co_await runtime::session_bootstrap::prepare_session_runtime(std::move(options));
  } catch (const runtime::session_bootstrap::SessionPrepareError& e) {
    if (!e.cause()) throw;
    cause = e.cause();
  }
  std::rethrow_exception(cause);
}

}  // namespace

asio::awaitable<void> run_print_mode(Cli cli, core::CancellationToken cancel) {
  auto prepared = co_await prepare(cli);
  runtime::session_bootstrap::SessionRuntimeSetup& setup = prepared.setup;
  if (cli.continue_ && !cli.session && setup.resumed) {
    core::log::module_logger("tamsu_cli::program")->info("Continuing session {}", setup.session_id);
  }
  const runtime::extensions::ExtensionCommandRegistry& registry = *setup.extensions;
  const fs::path cwd(setup.tool_context.cwd);
  const auto& session = prepared.host.handle.session;

  // Steps 23 to 26: every word prepared before the first turn.
  std::vector<PreparedPrintPrompt> prompts;
  for (const std::string& word : cli.messages) {
    auto invocation = parse_command_invocation(word);
    if (invocation && registry.command_names().contains(invocation->first)) {
      std::optional<ExtensionCommandOutcome> outcome = co_await execute_text_structured(registry, word);
      if (outcome) {
        if (auto text = std::move(*outcome).into_text()) print_line(stdout, *text);
      }
      continue;
    }
    std::optional<std::string> text = co_await apply_input_hooks(registry, word);
    if (!text) continue;
    std::string expanded = core::agent_session::expand_prompt_template(
        session, core::agent_session::expand_skill_command(session, std::move(*text)));
    // A prompt without an "@" names no file: it goes on as it is, without a
    // trip to the blocking pool and back for each step.
    if (expanded.find('@') == std::string::npos) {
      prompts.push_back({std::move(expanded), {}});
      continue;
    }
    auto expand_job = [&expanded, &cwd, policy = setup.tool_context.execution_policy] {
      return runtime::input_files::expand_at_file_references(expanded, cwd, policy);
    };
    runtime::input_files::ExpandedInputFiles files = co_await tools::run_blocking_as_thrown(std::move(expand_job));
    for (const auto& warning : files.warnings) print_line(stderr, "Warning: " + warning);
    std::vector<core::types::ContentBlock::Image> images;
    if (!files.image_paths.empty()) {
      auto images_job = [&files] { return runtime::load_images_from_paths(files.image_paths); };
      images = co_await tools::run_blocking_as_thrown(std::move(images_job));
    }
    prompts.push_back({std::move(files.text), std::move(images)});
  }

  // Step 27: one configuration for every turn, which writes through the
  // front end's own connection.
  auto config = runtime::session_bootstrap::turn_config_from(setup);
  config.conn = runtime::wrap_conn(std::move(setup.conn));
  config.system_prompt = std::move(setup.system_prompt);
  config.tool_registry = std::move(setup.tool_registry);
  config.tool_context = std::move(setup.tool_context);
  std::optional<runtime::login::ProviderAuthMethod> method;
  if (setup.auth) method = setup.auth->method;
  const auto level = core::parse_thinking_level(setup.thinking_level).value_or(core::ThinkingLevel::Off);
  config.thinking = runtime::request_thinking_value(setup.model, method, level);
  config.extensions = setup.extensions;
  config.cancel = cancel;

  // Step 28: a turn that reports an error fails the run even when a later
  // one succeeds; its text is shown at once and the later turns still run.
  std::optional<PrintTurnResult> last;
  bool earlier_failed = false;
  for (std::size_t i = 0; i < prompts.size() && !cancel.is_cancelled(); ++i) {
    PrintTurnResult result = co_await run_print_turn(std::move(prompts[i]), config);
    const bool failed = result.stop_reason.kind == PrintTurnStopReason::Kind::Error ||
                        result.stop_reason.kind == PrintTurnStopReason::Kind::Aborted;
    if (failed && i + 1 < prompts.size()) {
      earlier_failed = true;
      print_line(stderr, fmt::format("Error: {}", result.error_text.value_or("request " + result.stop_reason.name())));
    }
    last = std::move(result);
  }

  // Step 29.
  hooks::Event shutdown{hooks::Event::SessionShutdown{}};
  (void)co_await registry.send_event(std::move(shutdown));
  {
    // The program ends with this run: a long session's entries go with the process.
    auto guard = co_await config.conn->lock();
    session::leave_cached_entries_to_exit(guard.conn());
  }

  // Step 30.
  if (!last) co_return;
  if (last->stop_reason.kind == PrintTurnStopReason::Kind::Error ||
      last->stop_reason.kind == PrintTurnStopReason::Kind::Aborted) {
    throw std::runtime_error(last->error_text.value_or("request " + last->stop_reason.name()));
  }
  if (!last->final_text.empty()) print_line(stdout, last->final_text);
  if (earlier_failed) throw ReportedFailure{1};
}

}  // namespace tamsu::cli::program
