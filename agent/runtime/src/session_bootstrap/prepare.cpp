/*
 * Turns bootstrap options into a session that is ready for its turns. load_session_start runs
 * first, on the blocking pool, and settles storage, session, project folder, settings, model,
 * credentials and resources in one Loaded value. prepare_session_runtime then starts the plugin
 * host, opens a sibling connection, builds the tools and the system prompt, and moves the parts
 * into the returned setup. Later stages read what earlier ones settled, so their order matters.
 * Failures of the pool steps and the plugin host surface as SessionPrepareError.
 */
#include "tamsu/runtime/session_bootstrap/prepare.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "tamsu/core/agent_session/model_arg.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/hooks/event.hpp"
#include "tamsu/runtime/agents_md.hpp"
#include "tamsu/runtime/credentials/sources.hpp"
#include "tamsu/runtime/extensions/discovery.hpp"
#include "tamsu/runtime/extensions/packages.hpp"
#include "tamsu/runtime/extensions/plugin_session.hpp"
#include "tamsu/runtime/model_choice.hpp"
#include "tamsu/runtime/model_resolution.hpp"
#include "tamsu/runtime/provider_config.hpp"
#include "tamsu/runtime/reflection.hpp"
#include "tamsu/runtime/session_bootstrap.hpp"
#include "tamsu/runtime/session_connections.hpp"
#include "tamsu/runtime/session_prompt.hpp"
#include "tamsu/runtime/settings_view.hpp"
#include "tamsu/runtime/task_operator/host.hpp"
#include "tamsu/runtime/thinking.hpp"
#include "tamsu/session/deferred_sync.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/web_search/runtime.hpp"

namespace tamsu::runtime::session_bootstrap {

namespace fs = std::filesystem;
namespace ase = core::agent_session_extensions;
using core::settings::Settings;

namespace {

// The user-facing text of a failure: a typed error's own message, without
// the kind's prefix ("Session error: ...").
std::string failure_text(const std::exception& e) {
  if (const auto* tamsu = dynamic_cast<const core::TamsuError*>(&e)) {
    if (const std::string* text = tamsu->text()) return *text;
    return tamsu->display();
  }
  return e.what();
}

// The step's failure as the preparation reports it; its own refusals pass as they are.
SessionPrepareError prepare_error(std::exception_ptr thrown) {
  // Rethrowing is how the type of a stored exception is found. SessionPrepareError has to be
  // caught first so that it is not wrapped a second time; the other cases keep the original
  // exception beside the text.
  try {
    std::rethrow_exception(thrown);
  } catch (const SessionPrepareError& e) {
    return e;
  } catch (const std::exception& e) {
    return SessionPrepareError(failure_text(e), thrown);
  } catch (...) {
    return SessionPrepareError("unknown failure", thrown);
  }
}

// A type of its own, so that on_pool's variant can tell a failure from whatever the job returns.
struct Failure {
  std::exception_ptr thrown;
};

// Runs a blocking step on the pool; its failure ends the preparation with
// the step's own text.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(F job) {
  using T = std::invoke_result_t<F&>;
  // Failure first: the pool's result must be default-constructible.
  auto guarded = [job = std::move(job)]() mutable -> std::variant<Failure, T> {
    // The exception is caught where the job runs and travels back as a value; the waiting
    // coroutine then throws it in its reported form.
    try {
      return job();
    } catch (...) {
      return Failure{std::current_exception()};
    }
  };
  auto result = co_await tools::run_blocking(std::move(guarded));
  if (auto* failure = std::get_if<Failure>(&result)) throw prepare_error(failure->thrown);
  co_return std::move(std::get<T>(result));
}

// What the blocking start of the preparation yields: everything up to the plugin host.
struct Loaded {
  Settings global;
  core::settings::StorageSettings storage;
  fs::path artifacts;
  // Filled before load_session_start returns. The sibling connection is opened from it, and only
  // then does it move into the setup.
  std::optional<session::sqlite::Connection> conn;
  StartupSessionChoice choice;
  // The folder stored with a resumed session, if it has one, and otherwise the caller's; it can
  // therefore differ from options.cwd.
  fs::path project_dir;
  // Stays empty for an isolated session.
  Settings project;
  Settings merged;
  // The provider and model as asked for, which the UI label shows; the model field below is what
  // they resolved to.
  core::agent_session::ModelArg model_arg;
  std::string base_prompt;
  provider::Model model;
  ResolvedRuntimeConfig runtime;
  core::ThinkingLevel thinking = core::ThinkingLevel::Medium;
  extensions::ExtensionBootstrap extension_bootstrap;
  std::vector<fs::path> extension_files;
  ase::SessionResourceBootstrap resources;
};

// Returns a reference to one of its arguments, so callers must pass variables that outlive the
// result, not temporaries. If none holds a value, the result is the empty fourth one.
template <class T>
const std::optional<T>& first_of(const std::optional<T>& a, const std::optional<T>& b, const std::optional<T>& c,
                                 const std::optional<T>& d) {
  if (a) return a;
  if (b) return b;
  if (c) return c;
  return d;
}

// The lookup's refusal is the preparation's own; the store's errors are the step's.
StartupSessionChoice choose_session(session::sqlite::Connection& conn, const SessionBootstrapOptions& options) {
  const StartupSessionRequest request{options.session, options.continue_latest, options.resume_latest,
                                      options.session_in_folder_only};
  try {
    return resolve_startup_session_id(conn, fs::path(options.cwd), request);
  } catch (const core::TamsuError& e) {
    // Only errors of the Session kind become a refusal with bare text. Others go on to on_pool,
    // which wraps them together with the original exception.
    if (e.kind() != core::TamsuError::Kind::Session) throw;
    throw SessionPrepareError(failure_text(e));
  }
}

// Runs as one blocking job. The session is chosen before the project settings are loaded, because
// a resumed session can move the project folder; the settings must in turn be merged before the
// model, credentials and packages are looked up.
Loaded load_session_start(const SessionBootstrapOptions& options) {
  // The steps below each ask for the settings (the model, the credentials,
  // the trust and the resources): they share one reading of each file.
  core::settings::SettingsReadScope one_reading;
  Loaded out;
  // The storage section alone places the database and the artifacts.
  out.global = options.environment.global_settings ? *options.environment.global_settings : Settings::load_global();
  // A storage section given by the environment wins over the one in the global settings.
  out.storage = options.environment.storage ? *options.environment.storage : out.global.storage;
  out.artifacts = core::config::artifacts_dir(out.storage);
  // An ephemeral conversation: one in-memory store that the turns, the
  // plugins and the tools all reach through the sibling connection.
  out.conn = options.no_session ? session::open_memory() : session::open_db(core::config::session_db_path(out.storage));

  // The session and its project directory.
  session::sqlite::Connection& conn = *out.conn;
  out.choice = choose_session(conn, options);
  out.project_dir = fs::path(options.cwd);
  if (out.choice.resumed) {
    // A session stored without a folder runs in the caller's.
    auto row = session::get_session(conn, out.choice.session_id);
    // A missing row or a blank folder leaves project_dir at the caller's directory, which was set
    // above.
    if (row && !core::text::trim(row->cwd).empty()) out.project_dir = row->cwd;
  } else if (options.store_new_session) {
    // The row alone is worth no sync: the first entry's commit makes it durable.
    session::sqlite::DeferredSync deferred(conn);
    // Reached only for a new session that is to be stored; otherwise the chosen ID is used without
    // a row being created here.
    session::create_session_with_id(conn, out.choice.session_id, session_folder_key(out.project_dir));
  }

  // Settings; endpoints and the execution mode as the project's trust allows.
  out.project = options.isolated ? Settings{} : Settings::load_project(out.project_dir);
  // From here on the merged view is what the model, package and resource steps read; the separate
  // project settings are kept for the system prompt.
  out.merged = resource_settings_view(out.global, out.project, out.project_dir, options.isolated);

  // Provider and model: options, then the resumed session, then the
  // credentials' preference, then the settings' defaults.
  const auto preferred = login::preferred_startup_provider_and_model(out.merged);
  const auto resumed = load_resumed_session_context(conn, out.choice.session_id,
                                                    out.choice.resumed && options.model_from_resumed_session);
  // Depends on resuming alone: a session resumed without its stored model still brings its
  // thinking level.
  const auto resumed_level = load_resumed_thinking_level(conn, out.choice.session_id, out.choice.resumed);
  // Separate variables, because first_of returns references and the chosen texts are still read
  // further down.
  std::optional<std::string> resumed_provider, resumed_model, preferred_provider, preferred_model;
  if (resumed && resumed->model) {
    resumed_provider = resumed->model->provider;
    resumed_model = resumed->model->model_id;
  }
  if (preferred) {
    preferred_provider = preferred->first;
    preferred_model = preferred->second;
  }
  const auto& provider_text =
      first_of(options.provider, resumed_provider, preferred_provider, out.merged.default_provider);
  const auto& model_text = first_of(options.model, resumed_model, preferred_model, out.merged.default_model);
  out.model_arg = core::agent_session::parse_model_arg(
      provider_text ? std::optional<std::string_view>(*provider_text) : std::nullopt,
      model_text ? std::optional<std::string_view>(*model_text) : std::nullopt);

  // Thinking level.
  const auto& explicit_thinking = out.model_arg.thinking ? out.model_arg.thinking : options.thinking;
  // A level contained in the model argument beats the separate thinking option. This is the wish
  // only; it is adjusted once the model and the sign-in method are known.
  out.thinking = resolve_thinking_level(explicit_thinking, resumed_level, out.merged.default_thinking);

  // Base prompt; an appended prompt takes the place of the instructions.
  std::optional<std::string> instructions;
  // An isolated session leaves out the project's instructions.
  if (!options.isolated) instructions = agents_md::load_agents_md(out.project_dir);
  out.base_prompt = compose_base_system_prompt(options.system_prompt, options.append_system_prompt, instructions);

  // Registry, model, runtime configuration, effective thinking level.
  provider::ModelRegistry registry;
  // The registry must hold the custom and cached models before the lookup below, which works from
  // it.
  registry.load_custom_models(out.merged);
  login::add_cached_github_copilot_models(registry);
  // The provider counts as named when any of the four sources supplied one, not only when the
  // caller's options did.
  out.model =
      resolve_or_synthesize_model_with_settings(registry, out.merged, out.model_arg.provider, out.model_arg.model,
                                                provider_text ? ProviderChoice::Named : ProviderChoice::Unspecified);
  out.runtime = resolve_runtime_config_with_settings(out.model, out.merged);
  // An explicit key replaces the resolved credential. The stored auth is dropped with it, since
  // build_request_options would otherwise still take the OAuth flag and account ID from there.
  if (options.api_key) {
    out.runtime.api_key = *options.api_key;
    out.runtime.auth.reset();
  }
  std::optional<login::ProviderAuthMethod> method;
  // Read after the key override, so a session with an explicit key has no sign-in method here.
  if (out.runtime.auth) method = out.runtime.auth->method;
  out.thinking = effective_thinking_level_for_model(out.model, method, out.thinking);

  // Packages and resources; skills only while skill commands are on.
  extensions::auto_install_missing_packages(out.project_dir, out.merged);
  out.extension_bootstrap = extensions::ExtensionBootstrap::from_cli_values(out.project_dir, options.extension_sources);
  // Set before the bootstrap is used, because both package resolution and resource discovery below
  // receive it.
  out.extension_bootstrap.skill_paths = options.skill_paths;
  const auto packages = extensions::resolve_package_directories(out.project_dir, out.merged, out.extension_bootstrap);
  auto found = extensions::discover_runtime_resources(out.project_dir, out.merged, out.extension_bootstrap, packages);
  out.extension_files = std::move(found.extension_files);
  // With skill commands off, the skills found are dropped, so neither the prompt nor the slash
  // items receive them.
  if (out.merged.enable_skill_commands) out.resources.skills = std::move(found.skills);
  out.resources.prompt_templates = std::move(found.prompt_templates);
  return out;
}

}  // namespace

// Copies rather than moves, so the setup keeps its values and can serve further turns. Fields not
// assigned here, such as the cancel token that build_request_options reads, keep their defaults.
turn_runner::TurnConfig turn_config_from(const SessionRuntimeSetup& setup) {
  turn_runner::TurnConfig config;
  config.session_id = setup.session_id;
  config.model = setup.model;
  config.provider = setup.provider;
  config.auth = setup.auth;
  config.credential = setup.credential;
  config.base_url = setup.base_url;
  config.extra_headers = setup.extra_headers;
  config.request_metrics = setup.request_metrics;
  config.request_metrics_path = setup.request_metrics_path;
  config.compaction = setup.compaction;
  config.retry = setup.retry;
  return config;
}

// Safety is the one mode tested for; any other value gives Yolo.
tools::ToolExecutionPolicy tool_policy_for(const Settings& merged) {
  return merged.execution_mode == core::settings::ExecutionMode::Safety ? tools::ToolExecutionPolicy::Safety
                                                                        : tools::ToolExecutionPolicy::Yolo;
}

// For an isolated session the project's settings are replaced by empty ones and the global
// resource lists are cleared. The other global settings, such as the default model, remain in
// force.
Settings resource_settings_view(const Settings& global, const Settings& project, const fs::path& project_dir,
                                bool isolated) {
  if (!isolated) return runtime_settings_view(global, project, project_dir);
  Settings merged = runtime_settings_view(global, Settings{}, project_dir);
  merged.extensions.clear();
  merged.skills.clear();
  merged.disabled_skills.clear();
  merged.prompts.clear();
  merged.packages.clear();
  return merged;
}

// Keeps the skills' own order, not the allowlist's. Only the skill names are trimmed and lowered,
// so the allowlist's entries must already be in that form: " Review" matches "review" but not
// "Review". An empty list keeps nothing.
std::vector<ase::SkillDefinition> apply_skill_allowlist(std::vector<ase::SkillDefinition> skills,
                                                        const std::vector<std::string>& allowlist) {
  std::vector<ase::SkillDefinition> kept;
  std::vector<std::string> names;
  for (auto& skill : skills) {
    std::string name = core::text::ascii_lower(core::text::trim(skill.info.name));
    if (std::find(allowlist.begin(), allowlist.end(), name) == allowlist.end()) continue;
    // Names equal after trimming and lowering count as duplicates, and the first skill wins.
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(std::move(name));
    kept.push_back(std::move(skill));
  }
  return kept;
}

// Takes the options by value, so they live in the coroutine's frame; the pool jobs refer to them
// and to other locals, and each is awaited before the function goes on.
asio::awaitable<PreparedSessionRuntime> prepare_session_runtime(SessionBootstrapOptions options) {
  // The settings, trust, resource and prompt steps each ask for the project's
  // root: it is walked up to once.
  core::config::ProjectRootMemo project_roots;
  auto load_job = [&options] { return load_session_start(options); };
  Loaded loaded = co_await on_pool(std::move(load_job));
  const std::string project_text = loaded.project_dir.string();

  // The plugin host, when there are extension files.
  extensions::PluginRuntime plugins;
  // The host is awaited directly instead of through on_pool, so its failure is caught and
  // converted here to match the other steps.
  std::exception_ptr host_failure;
  try {
    plugins =
        co_await extensions::build_plugin_runtime(loaded.project_dir, loaded.extension_files, options.interactive);
  } catch (...) {
    host_failure = std::current_exception();
  }
  if (host_failure) throw prepare_error(host_failure);
  ase::SessionResourceBootstrap resources = std::move(loaded.resources);
  // The plugins' extensions, tools and commands join the skills and prompt templates that were
  // found on disk.
  resources.extensions = plugins.extensions.extensions;
  resources.registered_tools = plugins.extensions.tools;
  resources.registered_commands = plugins.extensions.commands;

  // Skill allowlist.
  if (options.skill_allowlist) {
    // Must come before the prompt, the slash items and the runtime bootstrap, which all take their
    // skills from these resources.
    resources.skills = apply_skill_allowlist(std::move(resources.skills), *options.skill_allowlist);
  }

  // The second connection, and the plugin context bound to the session.
  auto sibling_job = [&conn = *loaded.conn] { return open_sibling_conn(conn); };
  session::SessionConnection sibling = co_await on_pool(std::move(sibling_job));
  // A reference into loaded, whose choice is never moved from, so it stays valid to the end.
  const std::string& session_id = loaded.choice.session_id;
  // The limit and the session context are set before session_start goes out, so that the event
  // runs under the limit and plugins already have their session.
  if (options.plugin_event_limit) plugins.registry->set_event_time_limit(*options.plugin_event_limit);
  plugins.registry->bind_session_context(sibling, session_id, std::nullopt);

  // session_start, under the registry's event limit; the answer is not used.
  if (plugins.registry->host()) {
    hooks::Event start{hooks::Event::SessionStart{}};
    (void)co_await plugins.registry->send_event(std::move(start));
  }

  // Tools and the prompt sections that describe them.
  ToolSelection selection = resolve_tool_selection_for_runtime(options.tool_preference, loaded.merged.tools);
  std::vector<RegisteredTool> plugin_tools(plugins.tools.begin(), plugins.tools.end());
  // The selection is read here and moved into the setup later, so both describe the same set of
  // tools.
  ToolRegistry tool_registry = ToolRegistry::from_builtin_and_extensions(std::move(plugin_tools), selection);
  // The artifacts folder, and the prompt, which looks for the lesson files in it.
  auto prompt_job = [&loaded, &resources, &tool_registry, &session_id, &options] {
    core::fs::create_private_directories(loaded.artifacts);
    return compose_system_prompt({.base = loaded.base_prompt,
                                  .project_settings = loaded.project,
                                  .project_dir = loaded.project_dir,
                                  .resources = resources,
                                  .tools = tool_registry.tools,
                                  .artifacts_dir = loaded.artifacts,
                                  .session_id = session_id,
                                  .describe_project_and_tools = options.describe_project_and_tools});
  };
  // The pool job only borrows the registry and the resources, which are still needed below.
  std::string system_prompt = co_await on_pool(std::move(prompt_job));

  // Runtimes and the base tool context.
  auto model = std::make_shared<const provider::Model>(loaded.model);
  auto web_search = tools::make_web_search_runtime(loaded.runtime.provider, model, loaded.runtime.api_key,
                                                   loaded.runtime.base_url, loaded.runtime.headers);

  tools::ToolContext tool_context;
  // The tools work in the project folder, which for a resumed session can differ from the caller's
  // directory given to the agent-session runtime below.
  tool_context.cwd = project_text;
  tool_context.artifacts_dir = loaded.artifacts.string();
  tool_context.model = model;
  tool_context.web_search_runtime = std::move(web_search);
  // The reflection and task operator runtimes get the same sibling connection that the plugins
  // were bound to and the setup receives; the lesson callback locks it around its save.
  tool_context.reflection_runtime = reflection::build_reflection_runtime(sibling, loaded.artifacts.string());
  tool_context.task_operator_runtime =
      task_operator::build_task_operator_runtime(loaded.project_dir, session_id, sibling);
  tool_context.non_interactive = !options.interactive;
  tool_context.execution_policy = tool_policy_for(loaded.merged);

  // UI options.
  SessionUiOptions ui;
  // The first message starts the conversation and the rest wait in order: a, b, c gives a as the
  // initial message and b, c as the queue. Without messages both stay unset.
  if (!options.messages.empty()) {
    ui.initial_message = options.messages.front();
    ui.queued_messages.assign(options.messages.begin() + 1, options.messages.end());
  }
  ui.session_id = session_id;
  // Uses the requested names, which may differ from those of the resolved model.
  ui.model_label = fmt::format("{}/{}", loaded.model_arg.provider, loaded.model_arg.model);
  ui.system_prompt_label = options.system_prompt_label;

  // Slash items and a fresh request-metrics tracker.
  auto slash_items = slash::build_slash_command_items(resources);
  auto request_metrics = std::make_shared<turn_runner::SharedRequestMetrics>();

  // The agent-session runtime keeps the directory the caller gave.
  core::agent_session_runtime::AgentSessionRuntimeBootstrap bootstrap;
  bootstrap.extensions = resources.extensions;
  bootstrap.registered_commands = resources.registered_commands;
  bootstrap.registered_tools = resources.registered_tools;
  bootstrap.runtime_flags = resources.runtime_flags;
  bootstrap.skills = resources.skills;
  bootstrap.prompt_templates = resources.prompt_templates;
  bootstrap.model =
      core::agent_session::ModelRef{loaded.model_arg.provider, loaded.model_arg.model,
                                    static_cast<std::uint8_t>(loaded.thinking == core::ThinkingLevel::Off ? 0 : 1)};
  bootstrap.thinking_level = loaded.thinking;
  core::agent_session_runtime::AgentSessionRuntimeOptions runtime_options;
  runtime_options.cwd = options.cwd;
  // The bootstrap is passed without a move, because the returned host takes it as well.
  auto handle = core::agent_session_runtime::create_agent_session_runtime(bootstrap, std::move(runtime_options));
  // Replaces the requested names from the bootstrap with the resolved model's provider and ID. It
  // has to run before loaded.model is moved into the setup.
  handle.runtime.set_model(core::agent_session::ModelRef{loaded.model.provider, loaded.model.id, 0});

  // The setup.
  std::optional<login::ResolvedProviderAuth> auth = std::move(loaded.runtime.auth);
  // Most parts are moved, so from here on the credential, model, tool registry, sibling connection
  // and plugin registry must be reached through the setup. The web search runtime and the tool
  // context had to be built earlier for that reason.
  SessionRuntimeSetup setup{
      .conn = std::move(*loaded.conn),
      .session_id = session_id,
      .provider = loaded.runtime.provider,
      .model = std::move(loaded.model),
      .auth = std::move(auth),
      .auth_choice_override = std::nullopt,
      .credential = std::move(loaded.runtime.api_key),
      .base_url = std::move(loaded.runtime.base_url),
      .extra_headers = std::move(loaded.runtime.headers),
      .tool_registry = std::move(tool_registry),
      .tool_selection = std::move(selection),
      .tool_context = std::move(tool_context),
      .system_prompt = std::move(system_prompt),
      .base_system_prompt = std::move(loaded.base_prompt),
      .thinking_level = std::string(core::thinking_level_name(loaded.thinking)),
      .sibling_conn = std::move(sibling),
      .extensions = std::move(plugins.registry),
      .extension_bootstrap = std::move(loaded.extension_bootstrap),
      .slash_items = std::move(slash_items),
      .request_metrics = std::move(request_metrics),
      .request_metrics_path = core::config::request_metrics_log_path(loaded.storage),
      .storage = loaded.storage,
      .compaction = loaded.merged.compaction,
      .retry = loaded.merged.retry,
      .resumed = loaded.choice.resumed,
      .skill_allowlist = options.skill_allowlist,
      .isolated = options.isolated,
  };
  co_return PreparedSessionRuntime{
      core::agent_session_runtime::AgentSessionRuntimeHost{std::move(bootstrap), std::move(handle)}, std::move(setup),
      std::move(ui)};
}

}  // namespace tamsu::runtime::session_bootstrap
