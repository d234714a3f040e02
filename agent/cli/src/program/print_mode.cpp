#include "tamsu/cli/program/print_mode.hpp"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "tamsu/runtime/agents_md.hpp"
#include "tamsu/runtime/extensions/bootstrap.hpp"
#include "tamsu/runtime/extensions/discovery.hpp"
#include "tamsu/runtime/extensions/packages.hpp"
#include "tamsu/runtime/extensions/plugin_session.hpp"
#include "tamsu/runtime/input_files.hpp"
#include "tamsu/runtime/model_choice.hpp"
#include "tamsu/runtime/credentials/sources.hpp"
#include "tamsu/cli/program/exit_status.hpp"
#include "tamsu/cli/program/extension_commands.hpp"
#include "tamsu/cli/program/print_turn.hpp"
#include "tamsu/cli/program/session_options.hpp"
#include "tamsu/cli/program/terminal_line.hpp"
#include "tamsu/runtime/reflection.hpp"
#include "tamsu/runtime/model_resolution.hpp"
#include "tamsu/runtime/provider_config.hpp"
#include "tamsu/runtime/settings_view.hpp"
#include "tamsu/runtime/thinking.hpp"
#include "tamsu/runtime/turn_persistence.hpp"
#include "tamsu/runtime/session_bootstrap.hpp"
#include "tamsu/runtime/session_bootstrap/prepare.hpp"
#include "tamsu/runtime/session_prompt.hpp"
#include "tamsu/runtime/task_operator/host.hpp"
#include "tamsu/runtime/turn_config.hpp"
#include "tamsu/core/agent/system_prompt.hpp"
#include "tamsu/core/agent_session/model_arg.hpp"
#include "tamsu/core/agent_session/prompting.hpp"
#include "tamsu/core/agent_session_runtime/host.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/hooks/event.hpp"
#include "tamsu/session/context.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/web_search/runtime.hpp"

namespace tamsu::cli::program {

namespace fs = std::filesystem;
using core::settings::Settings;

namespace {

// What the blocking start of print mode yields: everything before the plugin host.
struct Prepared {
  fs::path cwd;
  Settings global;
  fs::path artifacts;
  std::optional<session::sqlite::Connection> conn;
  std::string session_id;
  Settings merged;
  core::agent_session::ModelArg model_arg;
  std::string base_prompt;
  provider::Model model;
  runtime::ResolvedRuntimeConfig runtime;
  std::optional<std::string> thinking;
  runtime::extensions::ExtensionBootstrap extension_bootstrap;
  std::vector<fs::path> extension_files;
  core::agent_session_extensions::SessionResourceBootstrap resources;
};

Prepared prepare(const Cli& cli) {
  Prepared out;
  // Steps 1 to 4: the folder, the global settings, the artifacts folder and the store.
  out.cwd = fs::canonical(fs::current_path());
  out.global = Settings::load_global();
  out.artifacts = core::config::artifacts_dir(out.global.storage);
  core::fs::create_private_directories(out.artifacts);
  if (cli.no_session) {
    // An ephemeral conversation: one in-memory store that the turns, the
    // plugins and the tools all reach through the sibling connection.
    if (cli.session || cli.continue_) {
      throw std::runtime_error("--no-session cannot be combined with --session or --continue");
    }
    out.conn = session::open_memory();
  } else {
    out.conn = session::open_db(core::config::session_db_path(out.global.storage));
  }
  // Step 5.
  out.session_id = resolve_session_id(*out.conn, out.cwd, cli);
  // Step 6: endpoints and the execution mode as the project's trust allows.
  out.merged = runtime::runtime_settings_view(out.global, Settings::load_project(out.cwd), out.cwd);

  // Step 7: provider and model.
  const auto preferred = runtime::login::preferred_startup_provider_and_model(out.merged);
  std::optional<std::string> provider_text = cli.provider;
  if (!provider_text && preferred) provider_text = preferred->first;
  if (!provider_text) provider_text = out.merged.default_provider;
  std::optional<std::string> model_text = cli.model;
  if (!model_text && preferred) model_text = preferred->second;
  if (!model_text) model_text = out.merged.default_model;
  out.model_arg = core::agent_session::parse_model_arg(
      provider_text ? std::optional<std::string_view>(*provider_text) : std::nullopt,
      model_text ? std::optional<std::string_view>(*model_text) : std::nullopt);

  // Steps 8 and 9: the base prompt; an appended text replaces the instructions.
  const std::optional<std::string> instructions = runtime::agents_md::load_agents_md(out.cwd);
  const std::string_view base =
      cli.system_prompt ? std::string_view(*cli.system_prompt) : runtime::session_bootstrap::kDefaultSystemPrompt;
  const auto& extra = cli.append_system_prompt ? cli.append_system_prompt : instructions;
  out.base_prompt = extra ? core::agent::build_system_prompt(base, *extra) : std::string(base);

  // Steps 10 to 12: the model and where its requests go.
  provider::ModelRegistry registry;
  registry.load_custom_models(out.merged);
  runtime::login::add_cached_github_copilot_models(registry);
  out.model = runtime::resolve_or_synthesize_model_with_settings(
      registry, out.merged, out.model_arg.provider, out.model_arg.model,
      provider_text ? runtime::ProviderChoice::Named : runtime::ProviderChoice::Unspecified);
  out.runtime = runtime::resolve_runtime_config_with_settings(out.model, out.merged);
  if (cli.api_key) {
    out.runtime.api_key = *cli.api_key;
    out.runtime.auth.reset();
  }

  // Step 13: thinking.
  std::optional<core::ThinkingLevel> session_level;
  try {
    session_level = session::active_path_explicit_thinking_level(*out.conn, out.session_id);
  } catch (const std::exception&) {
  }
  const auto& explicit_thinking = out.model_arg.thinking ? out.model_arg.thinking : cli.thinking;
  const core::ThinkingLevel level =
      runtime::session_bootstrap::resolve_thinking_level(explicit_thinking, session_level, out.merged.default_thinking);
  std::optional<runtime::login::ProviderAuthMethod> method;
  if (out.runtime.auth) method = out.runtime.auth->method;
  out.thinking = runtime::request_thinking_value(out.model, method, level);

  // Steps 14 to 16: packages and discovered resources; skills only while
  // skill commands are on.
  runtime::extensions::auto_install_missing_packages(out.cwd, out.merged);
  out.extension_bootstrap = runtime::extensions::ExtensionBootstrap::from_cli_values(out.cwd, cli.extensions);
  const auto packages = runtime::extensions::resolve_package_directories(out.cwd, out.merged, out.extension_bootstrap);
  auto found = runtime::extensions::discover_runtime_resources(out.cwd, out.merged, out.extension_bootstrap, packages);
  out.extension_files = std::move(found.extension_files);
  if (out.merged.enable_skill_commands) out.resources.skills = std::move(found.skills);
  out.resources.prompt_templates = std::move(found.prompt_templates);
  return out;
}

// Step 24: the input hook. Returns the prompt to go on with, or none when a
// plugin handled the word (its output is printed).
asio::awaitable<std::optional<std::string>> apply_input_hooks(const runtime::extensions::ExtensionCommandRegistry& registry,
                                                              std::string word) {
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

}  // namespace

asio::awaitable<void> run_print_mode(Cli cli, core::CancellationToken cancel) {
  auto prepare_job = [&cli] { return prepare(cli); };
  Prepared p = co_await tools::run_blocking_as_thrown(std::move(prepare_job));

  // Step 16: the plugin host, without a user interface.
  runtime::extensions::PluginRuntime plugins =
      co_await runtime::extensions::build_plugin_runtime(p.cwd, p.extension_files, /*has_ui=*/false);
  p.resources.extensions = plugins.extensions.extensions;
  p.resources.registered_tools = plugins.extensions.tools;
  p.resources.registered_commands = plugins.extensions.commands;
  const runtime::extensions::ExtensionCommandRegistry& registry = *plugins.registry;

  // Step 17: the second connection and the plugin context bound to it.
  auto sibling_job = [&conn = *p.conn] { return runtime::open_sibling_conn(conn); };
  session::SessionConnection sibling = co_await tools::run_blocking_as_thrown(std::move(sibling_job));
  plugins.registry->bind_session_context(sibling, p.session_id, std::nullopt);

  // Step 18.
  hooks::Event start{hooks::Event::SessionStart{}};
  (void)co_await registry.send_event(std::move(start));

  // Steps 19 and 20: tools and the prompt of print mode (no project or
  // available-tools sections).
  runtime::ToolSelection selection = tool_selection_from_cli_and_settings(cli, p.merged);
  std::vector<runtime::RegisteredTool> plugin_tools(plugins.tools.begin(), plugins.tools.end());
  runtime::ToolRegistry tool_registry = runtime::ToolRegistry::from_builtin_and_extensions(std::move(plugin_tools), selection);
  auto section_job = [&] {
    return runtime::session_bootstrap::build_reflection_lesson_artifacts_system_prompt_section(tool_registry.tools, p.artifacts, p.session_id,
                                                                   p.cwd);
  };
  std::string reflection_section = co_await tools::run_blocking_as_thrown(std::move(section_job));
  std::string system_prompt =
      p.base_prompt + runtime::extensions::build_skill_system_prompt_section(p.resources) + reflection_section;

  // Step 21: a non-interactive tool context.
  auto model = std::make_shared<const provider::Model>(p.model);
  auto web_search = tools::make_web_search_runtime(p.runtime.provider, model, p.runtime.api_key, p.runtime.base_url,
                                                    p.runtime.headers);
  tools::ToolContext tool_context;
  tool_context.cwd = p.cwd.string();
  tool_context.artifacts_dir = p.artifacts.string();
  tool_context.model = model;
  tool_context.web_search_runtime = std::move(web_search);
  tool_context.reflection_runtime = runtime::reflection::build_reflection_runtime(sibling, p.artifacts.string());
  tool_context.task_operator_runtime = runtime::task_operator::build_task_operator_runtime(p.cwd, p.session_id, sibling);
  tool_context.non_interactive = true;
  tool_context.execution_policy = runtime::session_bootstrap::tool_policy_for(p.merged);

  // Step 22: the agent session, for the skill and template expansions.
  core::agent_session_runtime::AgentSessionRuntimeBootstrap bootstrap;
  bootstrap.registered_commands = p.resources.registered_commands;
  bootstrap.skills = p.resources.skills;
  bootstrap.prompt_templates = p.resources.prompt_templates;
  bootstrap.model = core::agent_session::ModelRef{p.model_arg.provider, p.model_arg.model, 0};
  core::agent_session_runtime::AgentSessionRuntimeOptions runtime_options;
  runtime_options.cwd = p.cwd.string();
  auto handle = core::agent_session_runtime::create_agent_session_runtime(bootstrap, std::move(runtime_options));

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
        handle.session, core::agent_session::expand_skill_command(handle.session, std::move(*text)));
    auto expand_job = [&expanded, &p, policy = tool_context.execution_policy] {
      return runtime::input_files::expand_at_file_references(expanded, p.cwd, policy);
    };
    runtime::input_files::ExpandedInputFiles files = co_await tools::run_blocking_as_thrown(std::move(expand_job));
    for (const auto& warning : files.warnings) print_line(stderr, "Warning: " + warning);
    auto images_job = [&files] { return load_images_from_paths(files.image_paths); };
    std::vector<core::types::ContentBlock::Image> images = co_await tools::run_blocking_as_thrown(std::move(images_job));
    prompts.push_back({std::move(files.text), std::move(images)});
  }

  // Step 27: one configuration for every turn.
  runtime::turn_runner::TurnConfig config;
  config.conn = runtime::wrap_conn(std::move(*p.conn));
  config.session_id = p.session_id;
  config.system_prompt = std::move(system_prompt);
  config.model = p.model;
  config.provider = p.runtime.provider;
  config.auth = p.runtime.auth;
  config.credential = p.runtime.api_key;
  config.base_url = p.runtime.base_url;
  config.extra_headers = p.runtime.headers;
  config.tool_registry = std::move(tool_registry);
  config.tool_context = std::move(tool_context);
  config.thinking = p.thinking;
  config.extensions = plugins.registry;
  config.request_metrics = std::make_shared<runtime::turn_runner::SharedRequestMetrics>();
  config.request_metrics_path = core::config::request_metrics_log_path(p.global.storage);
  config.compaction = p.merged.compaction;
  config.retry = p.merged.retry;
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
