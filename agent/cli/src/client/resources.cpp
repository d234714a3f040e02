// The controller's resources: plugin commands and what their results open,
// "/skill disable|enable", saved shaped agents, the rebuild of plugins, tools,
// skills and prompt templates in place, "/install" and "/image".

#include <exception>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "answers.hpp"
#include "store_visit.hpp"
#include "tamsu/cli/client/controller.hpp"
#include "tamsu/cli/client/menus/local_commands.hpp"
#include "tamsu/cli/package_commands.hpp"
#include "tamsu/core/agent_session/prompting.hpp"
#include "tamsu/hooks/event.hpp"
#include "tamsu/runtime/extensions/bootstrap.hpp"
#include "tamsu/runtime/extensions/discovery.hpp"
#include "tamsu/runtime/extensions/packages.hpp"
#include "tamsu/runtime/extensions/plugin_session.hpp"
#include "tamsu/runtime/session_connections.hpp"
#include "tamsu/runtime/session_prompt.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::cli::client {
namespace {

namespace fs = std::filesystem;
namespace cmd = ::tamsu::tui::events::cmd;
namespace ase = core::agent_session_extensions;
using ::tamsu::tui::events::TuiNoteKind;

// The sink holds a reference to the controller and must not outlive it. Through it the menu
// helpers send UI commands without knowing the controller type.
menus::CommandSink sink_of(TuiController& c) {
  return [&c](::tamsu::tui::events::TuiCommand command) { c.send_command(std::move(command)); };
}

// The effective prompt as the session start composes it, so a rebuild or a
// new persona changes only what it replaced.
std::string compose_system_prompt(const runtime::session_bootstrap::SessionRuntimeSetup& setup,
                                  const ase::SessionResourceBootstrap& resources, const fs::path& dir) {
  using core::settings::Settings;
  // An isolated session gets default settings here, so nothing from the directory's own settings
  // reaches its prompt. The reload applies the same rule when it loads settings.
  const Settings project = setup.isolated ? Settings{} : Settings::load_project(dir);
  const fs::path artifacts(setup.tool_context.artifacts_dir);
  return runtime::session_bootstrap::compose_system_prompt({.base = setup.base_system_prompt,
                                                            .project_settings = project,
                                                            .project_dir = dir,
                                                            .resources = resources,
                                                            .tools = setup.tool_registry.tools,
                                                            .artifacts_dir = artifacts,
                                                            .session_id = setup.session_id});
}

// A lifecycle event under the registry's own limit; its answer is not used.
asio::awaitable<void> send_lifecycle(const std::shared_ptr<runtime::extensions::ExtensionCommandRegistry>& registry,
                                     hooks::Event event) {
  // A null registry or one without a host has nobody to hear the event, so callers can pass either
  // without checking first.
  if (!registry || !registry->host()) co_return;
  (void)co_await registry->send_event(std::move(event));
}

// Carries the discovery job's result back to the reload coroutine. The job fills it by position,
// so the field order matters. The skills stay empty when the settings turn skill commands off.
struct Discovered {
  std::vector<fs::path> extension_files;
  std::vector<ase::SkillDefinition> skills;
  std::vector<ase::PromptTemplateDefinition> prompt_templates;
};

}  // namespace

// Plugin commands ---------------------------------------------------------------

asio::awaitable<void> TuiController::execute_extension_command_text(std::string text) {
  // The shared extension_commands state goes in with the call. A prompt left pending there is what
  // answer_extension_prompt later picks up.
  auto op = menus::execute_extension_command_text(setup.extensions, std::move(text), extension_commands, sink_of(*this),
                                                  extension_command_limit);
  auto follow_up = co_await std::move(op);
  // The hidden prompt is not run here. It joins the back of queued_prompts and waits for the queue
  // to be drained, and the status is published because the queue has grown.
  if (follow_up.hidden_prompt) {
    queued_prompts.push_back(QueuedPrompt{true, std::move(*follow_up.hidden_prompt)});
    publish_status();
  }
  if (follow_up.activate_agent)
    activate_saved_shape_agent(follow_up.activate_agent->agent_id, follow_up.activate_agent->note);
}

// Returns true when the text was used up as the answer to a plugin's pending prompt, cancelling
// included. False means no prompt was open and the text is still the caller's to handle.
asio::awaitable<bool> TuiController::answer_extension_prompt(std::string_view text) {
  if (!extension_commands.pending_prompt) co_return false;
  // The prompt is taken out and the slot emptied before the command resumes. The resumed command
  // may ask a further question, and a later reset would wipe it. The move alone would leave the
  // optional engaged, hence the explicit reset.
  auto spec = std::move(*extension_commands.pending_prompt);
  extension_commands.pending_prompt.reset();
  send_command(cmd::SetInput{""});
  if (is_cancel_text(text)) {
    send_command(cmd::SetBusy{false});
    send_command(cmd::CloseAuthDialog{});
    set_status("Cancelled " + spec.title);
    co_return true;
  }
  // The answer goes back as an ordinary command line. With command "deploy", resume value "step2"
  // and the answer "yes" it reads "/deploy __resume step2 -- yes".
  auto resumed = fmt::format("/{} __resume {} -- {}", spec.command, spec.resume, text);
  co_await execute_extension_command_text(std::move(resumed));
  co_return true;
}

asio::awaitable<void> TuiController::handle_extension_menu_selection(const std::string& menu_id,
                                                                     const std::string& value) {
  // An empty result means the selection gave no command to run, so nothing follows.
  auto text = menus::take_extension_menu_selection(extension_commands, menu_id, value, sink_of(*this));
  if (text) co_await execute_extension_command_text(std::move(*text));
}

// Skills and shaped agents -------------------------------------------------------

asio::awaitable<void> TuiController::apply_skill_disable(std::string name, bool disable) {
  std::vector<std::string> loaded;
  for (const auto& skill : runtime_host.bootstrap.skills) loaded.push_back(skill.info.name);
  // The helper gets the loaded skill names and the turn state, and decides whether the change
  // happens. Without a result the resources are left alone.
  auto toggle = menus::apply_skill_disable(name, disable, turn_active, loaded, sink_of(*this));
  if (!toggle) co_return;
  // The reload sets status texts of its own, so the toggle's status has to come last to stay
  // visible.
  co_await reload_runtime_resources();
  show_startup_resources();
  set_status(std::move(toggle->status));
}

void TuiController::activate_saved_shape_agent(std::string_view agent_id, const std::optional<std::string>& note) {
  const fs::path dir(cwd());
  const auto& resources = runtime_host.handle.session.state.resources;
  // Only the base prompt is replaced. The full prompt is then composed again around it from the
  // resources already loaded, so the base must be assigned first.
  setup.base_system_prompt = menus::activate_saved_shape_agent(agent_id, note, dir, sink_of(*this));
  setup.system_prompt = compose_system_prompt(setup, resources, dir);
}

// Reload and install ----------------------------------------------------------------

asio::awaitable<void> TuiController::reload_runtime_resources() {
  // The reload swaps the plugin registry, the tools and the system prompt in setup, which must not
  // change under a running turn. The call then returns normally, without throwing.
  if (turn_active) {
    set_status("Cannot reload resources while a turn is running");
    co_return;
  }
  set_status("Reloading extensions, skills, and prompts...");
  const fs::path dir(cwd());

  // Loading settings and installing packages can block, so both run as a blocking job with its own
  // copies of the directory and the isolated flag.
  auto settings_job = [dir, isolated = setup.isolated] {
    using core::settings::Settings;
    auto settings = runtime::session_bootstrap::resource_settings_view(
        Settings::load_global(), isolated ? Settings{} : Settings::load_project(dir), dir, isolated);
    // Missing packages are installed before the discovery job further down resolves package
    // directories, so the same reload can already pick them up.
    runtime::extensions::auto_install_missing_packages(dir, settings);
    return settings;
  };
  const core::settings::Settings settings = co_await tools::run_blocking_as_thrown(std::move(settings_job));

  const auto previous = setup.extensions;
  hooks::Event shutdown{hooks::Event::SessionShutdown{}};
  co_await send_lifecycle(previous, std::move(shutdown));

  // Until the new registry is in place the previous one serves the session;
  // a failure here leaves it installed.
  runtime::extensions::PluginRuntime plugins;
  Discovered found;
  // A coroutine cannot co_await inside a catch handler. The exception is kept here so that the
  // recovery below can still await the lifecycle event before rethrowing it.
  std::exception_ptr failure;
  try {
    // The job borrows settings by reference, so that object has to stay in this coroutine's frame
    // until the await returns. The directory and the bootstrap data are copied.
    auto discover_job = [dir, &settings, bootstrap = setup.extension_bootstrap] {
      const auto packages = runtime::extensions::resolve_package_directories(dir, settings, bootstrap);
      auto all = runtime::extensions::discover_runtime_resources(dir, settings, bootstrap, packages);
      Discovered out{std::move(all.extension_files), {}, std::move(all.prompt_templates)};
      if (settings.enable_skill_commands) out.skills = std::move(all.skills);
      return out;
    };
    found = co_await tools::run_blocking_as_thrown(std::move(discover_job));
    // An unset allowlist leaves the found skills as they are, while one that is set but empty is
    // still applied.
    if (setup.skill_allowlist) {
      found.skills = runtime::session_bootstrap::apply_skill_allowlist(std::move(found.skills), *setup.skill_allowlist);
    }
    auto start = runtime::extensions::build_plugin_runtime(dir, found.extension_files, true);
    plugins = co_await std::move(start);
    // The sibling connection is opened on the first reload that finds none and then kept for later
    // ones. It is the last step of the try block, so on a failure nothing in setup has been
    // changed yet.
    if (!setup.sibling_conn) {
      auto open_job = [](session::sqlite::Connection& conn) { return runtime::open_sibling_conn(conn); };
      setup.sibling_conn = co_await with_store(std::move(open_job));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Its plugins already heard "session_shutdown": tell them the session goes on.
    plugins = {};
    hooks::Event again{hooks::Event::SessionStart{}};
    co_await send_lifecycle(previous, std::move(again));
    std::rethrow_exception(failure);
  }

  // The connection and session id are bound before SessionStart is sent, so they are in place when
  // the new plugins handle that event.
  plugins.registry->bind_session_context(setup.sibling_conn, setup.session_id, std::nullopt);
  hooks::Event start{hooks::Event::SessionStart{}};
  co_await send_lifecycle(plugins.registry, std::move(start));

  std::vector<runtime::RegisteredTool> plugin_tools(plugins.tools.begin(), plugins.tools.end());
  // The tool registry must be rebuilt before the prompt is composed, because compose_system_prompt
  // reads the tools from setup.
  setup.tool_registry =
      runtime::ToolRegistry::from_builtin_and_extensions(std::move(plugin_tools), setup.tool_selection);
  // The previous registry (and with it its plugin host process) goes here.
  setup.extensions = std::move(plugins.registry);

  ase::SessionResourceBootstrap resources;
  resources.extensions = std::move(plugins.extensions.extensions);
  resources.registered_tools = std::move(plugins.extensions.tools);
  resources.registered_commands = std::move(plugins.extensions.commands);
  resources.skills = std::move(found.skills);
  resources.prompt_templates = std::move(found.prompt_templates);
  // The prompt and the slash items are both derived from resources, so they have to be built
  // before it is moved into the host below.
  setup.system_prompt = compose_system_prompt(setup, resources, dir);
  setup.slash_items = runtime::slash::build_slash_command_items(resources);

  core::agent_session::reload_resources(runtime_host, std::move(resources));
  runtime_host.handle.runtime.set_model(core::agent_session::ModelRef{setup.model.provider, setup.model.id, 0});

  // Captured after the installs above, so files this reload wrote count as known. With an older
  // capture the next on_resource_tick would see a difference and reload once more.
  resource_watch = ResourceWatchState::capture(dir);
  send_command(cmd::SetSlashItems{build_dynamic_slash_items(runtime_host.bootstrap)});
  co_await refresh_footer();
  refresh_git_branch();
}

asio::awaitable<void> TuiController::install_and_reload_package(std::string source, bool local) {
  set_status("Installing " + source + "...");
  // The job returns the install's own exception as a value. That keeps it apart from a failure to
  // run the job at all, which arrives as a throw from the await and is reported with the "install
  // task failed" prefix.
  auto job = [source, local, dir = fs::path(cwd())]() -> std::exception_ptr {
    try {
      install_package(source, local, dir);
      return nullptr;
    } catch (...) {
      return std::current_exception();
    }
  };
  std::exception_ptr install_error;
  std::optional<std::string> task_error;
  try {
    install_error = co_await tools::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    task_error = e.what();
  }
  if (task_error) throw std::runtime_error("install task failed: " + *task_error);
  // The install's exception is rethrown unchanged, so the caller sees its original type and text,
  // and no reload is started.
  if (install_error) std::rethrow_exception(install_error);
  co_await reload_runtime_resources();
  set_status("Installed " + source + " and reloaded resources");
}

// "/image" ---------------------------------------------------------------------------

void TuiController::slash_image(std::string path) {
  fs::path file(path);
  // A relative path is taken from the client's working directory: "shot.png" in /work becomes
  // /work/shot.png.
  if (!file.is_absolute()) file = fs::path(cwd()) / file;
  ImageFile image;
  try {
    // The file is read before its type is checked, so an unreadable file reports the read error
    // even when its format would be refused too.
    image = read_image_file(file);
  } catch (const std::exception& e) {
    note(TuiNoteKind::Error, fmt::format("Cannot read image: {}", e.what()));
    return;
  }
  auto mime = image_mime_type(file);
  if (!mime) {
    note(TuiNoteKind::Error, "Unsupported image format. Use png, jpg, gif, or webp.");
    return;
  }
  // The image is only parked here. leave_current_session clears the list, so images attached but
  // not sent do not follow the user into another session.
  pending_images.push_back(PendingImage{std::move(image.base64), *mime});
  // The size is divided as a whole number, so 2500 shows as 2KB and 900 as 0KB. The count already
  // includes this image.
  set_status(fmt::format("📎 {} ({}KB, {}) attached — {} image(s) pending. Type your prompt and press Enter.",
                         shorten_home_path(path), image.size / 1024, *mime, pending_images.size()));
}

}  // namespace tamsu::cli::client
