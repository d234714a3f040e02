/*
 * Builds a desktop chat session around a runtime setup and later changes its model, thinking
 * level, credentials, prompt blocks and tool runtimes in place. The factories bootstrap a setup,
 * point it at a session id or profile where asked, normalize its thinking level and wrap it, which
 * brings the persona block up to date. Model and auth changes rebuild the provider fields before
 * the thinking level is adjusted, since the level depends on them. Changes of model or level are
 * also appended to the stored session, on conditions that differ by method.
 */
#include "tamsu/runtime/desktop/session.hpp"
#include "tamsu/runtime/desktop/shared_reads.hpp"

#include <fmt/format.h>

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/credentials/sources.hpp"
#include "tamsu/runtime/desktop/background_sessions.hpp"
#include "tamsu/runtime/desktop/error.hpp"
#include "tamsu/runtime/desktop/model_options.hpp"
#include "tamsu/runtime/desktop/prompt_context.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/runtime/desktop/session_detail.hpp"
#include "tamsu/runtime/provider_config.hpp"
#include "tamsu/runtime/scheduled_tasks.hpp"
#include "tamsu/runtime/session_bootstrap/session_auth.hpp"
#include "tamsu/runtime/task_operator/host.hpp"
#include "tamsu/runtime/thinking.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/session/tasks.hpp"
#include "tamsu/tools/web_search/runtime.hpp"

namespace tamsu::runtime::desktop {

namespace text = core::text;
using session_bootstrap::SessionRuntimeSetup;

namespace {

core::settings::Settings merged_settings(const SessionRuntimeSetup& setup) {
  return core::settings::Settings::load_merged(setup.tool_context.cwd);
}

std::optional<login::ProviderAuthMethod> credential_mode(const SessionRuntimeSetup& setup) {
  if (setup.auth) return setup.auth->method;
  return std::nullopt;
}

// Stores and returns the level that the model and the auth method in use allow, which may differ
// from `asked`. `setup.model` and `setup.auth` must be up to date before the call.
core::ThinkingLevel clamp_and_store(SessionRuntimeSetup& setup, core::ThinkingLevel asked) {
  const auto effective = effective_thinking_level_for_model(setup.model, credential_mode(setup), asked);
  setup.thinking_level = std::string(core::thinking_level_name(effective));
  return effective;
}

core::ThinkingLevel parse_or_fail(std::string_view thinking_text) {
  const auto level = core::parse_thinking_level(thinking_text);
  if (!level) throw DesktopRuntimeError(fmt::format("Unknown thinking level: {}", thinking_text));
  return *level;
}

bool has_message_entries(SessionRuntimeSetup& setup) {
  try {
    auto stmt = setup.conn.cached("SELECT COUNT(*) FROM entries WHERE session_id = ?1 AND type = 'message'");
    stmt.bind(1, setup.session_id);
    return stmt.step() && stmt.integer(0) > 0;
  } catch (const std::exception&) {
    // A count that cannot be read records nothing.
    return false;
  }
}

// Holds copies taken before a change, because the apply methods overwrite `setup`. Comparing
// afterwards also catches a thinking level that moved just because the model did.
struct Remembered {
  std::string provider;
  std::string model_id;
  std::string thinking;
  explicit Remembered(const SessionRuntimeSetup& setup)
      : provider(setup.model.provider), model_id(setup.model.id), thinking(setup.thinking_level) {}
  bool model_changed(const SessionRuntimeSetup& setup) const {
    return provider != setup.model.provider || model_id != setup.model.id;
  }
  bool thinking_changed(const SessionRuntimeSetup& setup) const { return thinking != setup.thinking_level; }
};

// Reads the level back from `setup`, since clamping may have left another one than was asked for.
void append_thinking_entry_for_current(SessionRuntimeSetup& setup) {
  append_thinking_level_change_entry(setup, parse_or_fail(setup.thinking_level));
}

}  // namespace

// The flag stays with the session for later refreshes. When it is false, the refresh strips a
// persona block instead of writing one.
DesktopRuntimeSession DesktopRuntimeSession::from_setup(SessionRuntimeSetup setup, bool saved_agent_persona) {
  DesktopRuntimeSession out{std::move(setup), saved_agent_persona};
  out.refresh_saved_agent_persona();
  return out;
}

namespace {

// Overwrites `options.cwd`, so callers leave it unset. `cwd` is a reference, which holds because
// each caller awaits the result while its own path is alive.
asio::awaitable<SessionRuntimeSetup> bootstrap(const std::filesystem::path& cwd,
                                               session_bootstrap::SessionBootstrapOptions options) {
  options.cwd = cwd.string();
  auto prepared = co_await session_bootstrap::prepare_session_runtime(std::move(options));
  co_return std::move(prepared.setup);
}

session_bootstrap::SessionBootstrapOptions resume_options(std::string session_id) {
  session_bootstrap::SessionBootstrapOptions options;
  options.session = std::move(session_id);
  return options;
}

}  // namespace

asio::awaitable<DesktopRuntimeSession> DesktopRuntimeSession::create_new(std::filesystem::path cwd) {
  session_bootstrap::SessionBootstrapOptions options;
  auto setup = co_await bootstrap(cwd, std::move(options));
  session_bootstrap::normalize_setup_thinking(setup);
  co_return from_setup(std::move(setup), true);
}

// The bootstrap is not told the id; retargeting afterwards moves the setup and its task operator
// runtime onto it.
asio::awaitable<DesktopRuntimeSession> DesktopRuntimeSession::create_with_id(std::filesystem::path cwd,
                                                                             std::string session_id) {
  session_bootstrap::SessionBootstrapOptions options;
  auto setup = co_await bootstrap(cwd, std::move(options));
  retarget_runtime_setup_session(setup, std::move(session_id));
  session_bootstrap::normalize_setup_thinking(setup);
  co_return from_setup(std::move(setup), true);
}

// The profile shapes both the bootstrap options and the finished setup, and it is applied before
// normalization so that the thinking level is settled on what the profile left. The false flag
// keeps the saved persona out of the prompt.
asio::awaitable<DesktopRuntimeSession> DesktopRuntimeSession::create_profiled_with_id(std::filesystem::path cwd,
                                                                                      DesktopRuntimeProfile profile,
                                                                                      std::string session_id) {
  auto options = profile_bootstrap_options(profile, std::nullopt);
  auto setup = co_await bootstrap(cwd, std::move(options));
  retarget_runtime_setup_session(setup, std::move(session_id));
  apply_runtime_profile(setup, profile);
  session_bootstrap::normalize_setup_thinking(setup);
  co_return from_setup(std::move(setup), false);
}

asio::awaitable<DesktopRuntimeSession> DesktopRuntimeSession::resume_profiled(std::filesystem::path cwd,
                                                                              DesktopRuntimeProfile profile,
                                                                              std::string session_id) {
  auto options = profile_bootstrap_options(profile, session_id);
  auto setup = co_await bootstrap(cwd, std::move(options));
  apply_runtime_profile(setup, profile);
  session_bootstrap::normalize_setup_thinking(setup);
  // Saved once the bootstrap, the profile and the normalization have gone through, so a failure in
  // one of them does not reach the saved profile.
  save_runtime_profile(setup, profile);
  co_return from_setup(std::move(setup), false);
}

asio::awaitable<DesktopRuntimeSession> DesktopRuntimeSession::resume(std::filesystem::path cwd,
                                                                     std::string session_id) {
  // A background session comes back under the profile saved for it, not under the plain defaults.
  // Without that profile the resume fails instead of running the session with other settings.
  if (is_background_runtime_session(session_id)) {
    auto profile = saved_runtime_profile(session_id);
    if (!profile) throw DesktopRuntimeError("The subsession runtime profile is unavailable on this computer");
    // The folder is looked up while `session_id` is still intact; the next call moves it away.
    const std::filesystem::path folder = runtime_cwd_for_session(cwd, session_id);
    auto resumed = resume_profiled(folder, std::move(*profile), std::move(session_id));
    co_return co_await std::move(resumed);
  }
  const std::filesystem::path folder = runtime_cwd_for_session(cwd, session_id);
  auto options = resume_options(std::move(session_id));
  auto setup = co_await bootstrap(folder, std::move(options));
  session_bootstrap::normalize_setup_thinking(setup);
  co_return from_setup(std::move(setup), true);
}

// Bootstraps the same session again in its own folder and swaps the whole setup. `session` is not
// changed until the bootstrap has returned, so a failure leaves it as it was. The persona flag
// lives outside the setup and survives; prompt blocks or an auth choice put on the old setup are
// replaced along with it.
asio::awaitable<void> DesktopRuntimeSession::reload_resources(DesktopRuntimeSession& session) {
  const std::string id = session.setup.session_id;
  const std::filesystem::path cwd = session.setup.tool_context.cwd;
  auto options = resume_options(id);
  auto setup = co_await bootstrap(cwd, std::move(options));
  session.setup = std::move(setup);
  session.refresh_saved_agent_persona();
}

DesktopChatSessionSummary DesktopRuntimeSession::summary() { return build_summary_from_setup(setup); }

DesktopChatAgentProfile DesktopRuntimeSession::agent_profile() const { return build_agent_profile_from_setup(setup); }

DesktopChatAgentProfile agent_profile_of(const DesktopRuntimeSession& session, const core::settings::Settings& global,
                                         const login::AuthStore& store) {
  return build_agent_profile_from_setup(session.setup, global, store);
}

std::vector<DesktopChatSlashCommand> DesktopRuntimeSession::slash_commands() const {
  std::vector<DesktopChatSlashCommand> out;
  out.reserve(setup.slash_items.size());
  for (const auto& item : setup.slash_items) out.push_back({item.label, item.detail, item.value});
  return out;
}

// An unknown level throws before `setup` is touched.
core::ThinkingLevel DesktopRuntimeSession::apply_thinking(std::string_view thinking_text) {
  return clamp_and_store(setup, parse_or_fail(thinking_text));
}

// The provider fields are rebuilt before the clamp because the clamp reads `setup.auth`, which can
// change with the model. A stored level that does not parse counts as Off.
core::ThinkingLevel DesktopRuntimeSession::apply_model(std::string_view model_text) {
  const auto settings = merged_settings(setup);
  provider::Model model = resolve_model_candidate(settings, model_text, std::string_view(setup.model.provider));
  setup.model = std::move(model);
  refresh_provider_runtime_fields(*this);
  return clamp_and_store(setup, core::parse_thinking_level(setup.thinking_level).value_or(core::ThinkingLevel::Off));
}

// Records the change only in a session with a stored row and at least one message, so trying out
// models in an empty chat writes no entries. The new model may clamp the thinking level too, so
// one call can append two entries, the model's first.
void DesktopRuntimeSession::set_model(std::string_view model_text) {
  const Remembered before(setup);
  apply_model(model_text);
  if (!session_row_exists(setup) || !has_message_entries(setup)) return;
  if (before.model_changed(setup)) append_model_change_entry(setup);
  if (before.thinking_changed(setup)) append_thinking_entry_for_current(setup);
}

// A stored row is enough here; messages are not required as in `set_model`. The comparison uses
// the clamped level: with medium set and a model that clamps high to medium, asking for high
// appends nothing.
void DesktopRuntimeSession::set_thinking(std::string_view thinking_text) {
  const Remembered before(setup);
  const auto level = apply_thinking(thinking_text);
  if (before.thinking_changed(setup) && session_row_exists(setup)) append_thinking_level_change_entry(setup, level);
}

// Applies both texts before the row is created, so a text that throws leaves neither a row nor an
// entry behind. Thinking follows the model because it must be clamped against the new one. The row
// is created even when nothing changed.
void DesktopRuntimeSession::set_explicit_config(const std::optional<std::string>& model_text,
                                                const std::optional<std::string>& thinking_text) {
  const Remembered before(setup);
  if (model_text) apply_model(*model_text);
  if (thinking_text) apply_thinking(*thinking_text);
  ensure_session_row_created();
  if (before.model_changed(setup)) append_model_change_entry(setup);
  if (before.thinking_changed(setup)) append_thinking_entry_for_current(setup);
}

// A blank provider or method drops the override. Otherwise both checks run before the override is
// stored, so a rejected choice leaves the earlier one in force.
void DesktopRuntimeSession::set_auth_choice(std::string_view provider_text, std::string_view method_text) {
  const auto provider = text::trim(provider_text);
  const auto method = text::trim(method_text);
  if (provider.empty() || method.empty()) {
    setup.auth_choice_override.reset();
  } else {
    if (login::normalize_provider_for_model_selection(setup.model.provider) !=
        login::normalize_provider_for_model_selection(provider)) {
      throw DesktopRuntimeError(fmt::format("Auth choice provider {} does not match selected model provider {}",
                                            provider, setup.model.provider));
    }
    if (!login::resolve_provider_runtime_auth_choice(provider, method)) {
      throw DesktopRuntimeError(fmt::format("Unknown auth choice for {}: {}", provider, method));
    }
    setup.auth_choice_override =
        session_bootstrap::SessionAuthChoiceOverride{std::string(provider), std::string(method)};
  }
  // The refresh reads the override set above, and normalization then works on the refreshed
  // fields.
  refresh_provider_runtime_fields(*this);
  session_bootstrap::normalize_setup_thinking(setup);
}

// Derives the provider, auth, credential, base URL and headers from the model, the settings and
// the auth override, and writes them as one set. It has to run after a change of the model or the
// override; until then these fields still describe the previous choice.
void refresh_provider_runtime_fields(DesktopRuntimeSession& session) {
  SessionRuntimeSetup& setup = session.setup;
  const auto settings = merged_settings(setup);
  std::optional<login::ResolvedProviderAuth> choice;
  if (const auto& over = setup.auth_choice_override) {
    choice = resolve_auth_choice_override_for_model(setup.model.provider, over->provider, over->choice_id);
  }
  auto config = build_runtime_config_with_settings(setup.model, settings, std::move(choice));
  setup.provider = config.provider;
  setup.auth = std::move(config.auth);
  setup.credential = std::move(config.api_key);
  setup.base_url = std::move(config.base_url);
  setup.extra_headers = std::move(config.headers);
  // Built last from the fields assigned above; any earlier it would get the previous credential
  // and base URL.
  setup.tool_context.web_search_runtime =
      tools::make_web_search_runtime(setup.provider, std::make_shared<const provider::Model>(setup.model),
                                     setup.credential, setup.base_url, setup.extra_headers, true);
}

// " Completed " gives "closed" and "Failed" gives "failed"; what is not listed, an empty text
// included, counts as "open".
std::string visible_task_status(std::string_view status) {
  const std::string folded = text::ascii_lower(text::trim(status));
  if (folded == "complete" || folded == "completed" || folded == "closed") return "closed";
  if (folded == "failed") return "failed";
  return "open";
}

// An empty list returns before a session row is created. A record whose id or title is blank after
// trimming is skipped, and the rest are still stored.
void DesktopRuntimeSession::sync_visible_task_records(const std::vector<DesktopVisibleTaskRecord>& records) {
  if (records.empty()) return;
  ensure_session_row_created();
  for (const auto& record : records) {
    const auto task_id = text::trim(record.task_id);
    const auto title = text::trim(record.title);
    if (task_id.empty() || title.empty()) continue;
    session::NewTask task{setup.session_id,
                          std::string(task_id),
                          std::string(title),
                          record.parent_task_id,
                          record.summary,
                          visible_task_status(record.status),
                          record.involved_participants};
    session::upsert_task(setup.conn, task);
  }
}

void DesktopRuntimeSession::set_dynamic_system_context(const std::optional<std::string>& context) {
  setup.system_prompt =
      with_dynamic_system_context(setup.system_prompt, setup.tool_context.cwd, saved_agent_persona, context);
}

void DesktopRuntimeSession::set_session_prompt_context(const std::optional<std::string>& context) {
  setup.system_prompt = with_session_context(setup.system_prompt, context);
}

void DesktopRuntimeSession::refresh_saved_agent_persona() {
  setup.system_prompt = with_saved_agent_persona(setup.system_prompt, setup.tool_context.cwd, saved_agent_persona);
}

void DesktopRuntimeSession::set_session_observation_runtime(
    std::shared_ptr<const tools::SessionObservationRuntime> runtime) {
  setup.tool_context.session_observation_runtime = std::move(runtime);
}

void DesktopRuntimeSession::set_scheduled_tasks_cloud_runtime(std::string api_base, std::string token) {
  set_scheduled_tasks_cloud_runtime_for_session(std::move(api_base), std::move(token), setup.session_id);
}

// The id is passed in rather than taken from the setup, so the tasks can be bound to another
// session than this one.
void DesktopRuntimeSession::set_scheduled_tasks_cloud_runtime_for_session(std::string api_base, std::string token,
                                                                          std::string session_id) {
  setup.tool_context.scheduled_tasks_runtime = scheduled_tasks::build_scheduled_tasks_runtime_for_session(
      std::move(api_base), std::move(token), std::move(session_id));
}

// The runtime is bound to the session id and folder of this moment. Retargeting the setup builds a
// new one without this runner, so set the runner after the id is final.
void DesktopRuntimeSession::set_task_operator_runner(std::shared_ptr<task_operator::ChildAgentRunner> runner) {
  if (!setup.sibling_conn) throw DesktopRuntimeError("Session DB connection is unavailable");
  setup.tool_context.task_operator_runtime = task_operator::build_task_operator_runtime_with_runner_and_store(
      std::move(runner), setup.tool_context.cwd, setup.session_id, kDesktopMaxLiveChildAgents, setup.sibling_conn);
}

bool session_row_exists(SessionRuntimeSetup& setup) {
  auto stmt = setup.conn.cached("SELECT 1 FROM sessions WHERE session_id = ?1");
  stmt.bind(1, setup.session_id);
  return stmt.step();
}

// Called before entries or tasks are written under the session id; it does nothing when the row is
// already there.
void DesktopRuntimeSession::ensure_session_row_created() {
  if (!session_row_exists(setup)) session::create_session_with_id(setup.conn, setup.session_id, setup.tool_context.cwd);
}

// Changes the id in memory and writes no session row. The task operator runtime was built with the
// old id, so it is made anew here.
void retarget_runtime_setup_session(SessionRuntimeSetup& setup, std::string session_id) {
  setup.session_id = std::move(session_id);
  if (!setup.sibling_conn) throw DesktopRuntimeError("Session DB connection is unavailable");
  setup.tool_context.task_operator_runtime =
      task_operator::build_task_operator_runtime(setup.tool_context.cwd, setup.session_id, setup.sibling_conn);
}

// The callback receives the session's current leaf as `parent`, which chains the new entry to the
// end of the active path.
void append_model_change_entry(SessionRuntimeSetup& setup) {
  session::append_entry_at_leaf(setup.conn, setup.session_id, [&](std::optional<session::EntryId> parent) {
    session::SessionEntry::ModelChange entry;
    entry.base = {session::EntryId::generate(), std::move(parent), core::time::Instant::now()};
    entry.provider = setup.model.provider;
    entry.model_id = setup.model.id;
    return session::SessionEntry(std::move(entry));
  });
}

void append_thinking_level_change_entry(SessionRuntimeSetup& setup, core::ThinkingLevel level) {
  session::append_entry_at_leaf(setup.conn, setup.session_id, [&](std::optional<session::EntryId> parent) {
    session::SessionEntry::ThinkingLevelChange entry;
    entry.base = {session::EntryId::generate(), std::move(parent), core::time::Instant::now()};
    entry.thinking_level = level;
    return session::SessionEntry(std::move(entry));
  });
}

}  // namespace tamsu::runtime::desktop
