/*
 * Gathers what a session information view shows and derives the inputs of the cache monitor text.
 * The summary combines the connection's file name, the caller's model and mode, the credential in
 * use and token metrics replayed from the stored entries. Credential and Copilot lookups that fail
 * are logged at debug level and leave their fields unset or marked as not configured, so the rest
 * is still reported. The monitor text starts from that summary and lets the latest request record,
 * when there is one, refine it.
 */
#include "tamsu/runtime/session_info.hpp"

#include <fmt/format.h>

#include <spdlog/spdlog.h>
#include "tamsu/runtime/credentials/copilot_profile.hpp"

#include "tamsu/core/log.hpp"
#include "tamsu/session/entry.hpp"
#include "tamsu/session/sqlite.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/session/tree.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::runtime::session_info {

namespace {

constexpr std::string_view kNotConfigured = "not configured";

// A given store is the only place searched; the general lookup runs only without one. A failure
// becomes an empty result, which the summary shows as not configured.
std::optional<login::ResolvedProviderAuth> resolve_quietly(std::string_view provider_id,
                                                           const login::AuthStore* store) {
  try {
    if (store) return login::resolve_provider_auth_in_store(*store, provider_id);
    return login::resolve_provider_auth(provider_id);
  } catch (const std::exception& e) {
    core::log::module_logger("tamsu_runtime::session_info")
        ->debug("session info: no credential for {}: {}", provider_id, e.what());
    return std::nullopt;
  }
}

std::optional<double> percent(std::uint64_t part, std::uint64_t whole) {
  // No tokens at all gives no value, which keeps "nothing measured yet" apart from a true 0
  // percent.
  if (whole == 0) return std::nullopt;
  return static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

}  // namespace

SessionInfoSummary collect_session_info_summary(session::sqlite::Connection& conn, std::string_view session_id,
                                                std::string_view provider_id, std::string_view model_id,
                                                std::string_view thinking, tools::ToolExecutionPolicy execution_mode,
                                                std::optional<login::ResolvedProviderAuth> credential,
                                                const login::AuthStore* store) {
  SessionInfoSummary out;
  out.session_file = conn.filename();
  // An in-memory database has an empty file name.
  if (out.session_file.empty()) out.session_file = "in-memory";
  out.session_id = session_id;
  out.model = fmt::format("{}/{}", provider_id, model_id);
  out.thinking = thinking;
  out.execution_mode = execution_mode;

  // A credential passed in is used as it is; the lookup runs only when the caller has none.
  if (!credential) credential = resolve_quietly(provider_id, store);
  if (credential) {
    out.auth_source = credential->source == login::AuthSource::Environment ? "environment" : "tamsu auth.json";
    out.auth_method = login::auth_method_label(credential->method);
    // The login name is preferred, with the account id as fallback; the field stays empty when
    // neither is known.
    out.auth_account = credential->login ? credential->login : credential->account_id;
    out.auth_authority = credential->domain;
  } else {
    out.auth_source = kNotConfigured;
    out.auth_method = kNotConfigured;
  }

  if (provider_id == "github-copilot") {
    try {
      // The whole status is fetched before any field is assigned, so if this call throws, the
      // Copilot fields keep their defaults.
      const login::GithubCopilotStatus status = login::github_copilot_status();
      out.copilot_authority = status.domain;
      out.copilot_login = status.login;
      out.copilot_api = status.api_base_url;
      out.copilot_cached_models = status.cached_models.size();
      out.github_oauth_expires_at_ms = status.github_access_expires_at;
      out.copilot_runtime_expires_at_ms = status.copilot_expires_at;
    } catch (const std::exception& e) {
      core::log::module_logger("tamsu_runtime::session_info")->debug("session info: no Copilot status: {}", e.what());
    }
  }

  // From the connection's entry cache: a session detail built after every
  // turn parses only the entries appended since the last one.
  for (const session::EntryRef& stored : session::session_entries(conn, session_id)) {
    // A stored entry that yields no parsed value is skipped and does not count towards the
    // metrics.
    if (const auto* entry = stored->try_entry()) out.metrics.observe_entry(*entry);
  }
  const auto& m = out.metrics;
  // Both rates divide cache reads by a token total, but only the second total includes cache
  // writes. With 200 input, 600 read and 200 written tokens, the hit rate is 600 of 800, or 75
  // percent, and the utilization 600 of 1000, or 60 percent.
  out.cache_read_hit_rate = percent(m.cache_read_tokens, m.input_tokens + m.cache_read_tokens);
  out.cache_utilization = percent(m.cache_read_tokens, m.input_tokens + m.cache_read_tokens + m.cache_write_tokens);
  return out;
}

std::optional<std::string> cache_monitor_text(const SessionInfoSummary& summary,
                                              const std::optional<monitor::RequestCacheMetrics>& record,
                                              const std::optional<login::ResolvedProviderAuth>& auth) {
  monitor::CacheMonitorInputs inputs;
  inputs.average_hit_rate_pct = summary.cache_read_hit_rate;
  inputs.has_cache_figures = summary.metrics.cache_read_tokens > 0 || summary.metrics.cache_write_tokens > 0;
  if (record) {
    inputs.latest_hit_rate_pct = record->cache_read_hit_rate_pct;
    // Figures from either the session or the latest request are enough, so a request without cache
    // tokens does not hide those of earlier turns.
    inputs.has_cache_figures =
        inputs.has_cache_figures || record->cache_read_tokens > 0 || record->cache_write_tokens > 0;
    switch (record->cache_metrics_source) {
      case monitor::CacheMetricsSource::Official: inputs.source = monitor::CacheSourceSummary::Official; break;
      case monitor::CacheMetricsSource::Estimated: inputs.source = monitor::CacheSourceSummary::Estimated; break;
      // A record whose source is neither official nor estimated falls back on the source seen
      // across the session.
      default: inputs.source = summary.metrics.cache_source; break;
    }
  } else if (!auth) {
    inputs.source = summary.metrics.cache_source;
  } else {
    // With a credential but no request yet, the source is predicted from the login method: OAuth
    // counts as estimated, anything else as official.
    inputs.source = auth->method == login::ProviderAuthMethod::OAuth ? monitor::CacheSourceSummary::Estimated
                                                                     : monitor::CacheSourceSummary::Official;
  }
  return monitor::render_cache_monitor_text(inputs);
}

}  // namespace tamsu::runtime::session_info
