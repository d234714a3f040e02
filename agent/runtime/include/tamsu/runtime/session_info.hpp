#pragma once
// The figures of one session that the session-info views show: where it is
// stored, its model, thinking level and permissions, its credential (with the
// GitHub Copilot details for that provider), its message counts and what its
// answers used. Collecting reads the store, the credential file and the
// Copilot cache and writes nothing; only resolving a credential the caller did
// not pass may renew an expiring OAuth token. Blocking: run it on the pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/monitor/record.hpp"
#include "tamsu/monitor/summary.hpp"
#include "tamsu/runtime/credentials/resolve.hpp"

namespace tamsu::session::sqlite {
class Connection;
}
namespace tamsu::tools {
enum class ToolExecutionPolicy : std::uint8_t;
}

namespace tamsu::runtime::session_info {

struct SessionInfoSummary {
  // The database's file, or "in-memory".
  std::string session_file;
  std::string session_id;
  // "{provider}/{model}".
  std::string model;
  std::string thinking;
  tools::ToolExecutionPolicy execution_mode{};
  // "tamsu auth.json", "environment" or "not configured".
  std::string auth_source;
  // "OAuth", "API key" or "not configured".
  std::string auth_method;
  // The credential's login, else its account id.
  std::optional<std::string> auth_account;
  std::optional<std::string> auth_authority;
  std::optional<std::string> copilot_authority;
  std::optional<std::string> copilot_login;
  std::optional<std::string> copilot_api;
  std::optional<std::uint64_t> copilot_cached_models;
  std::optional<std::int64_t> github_oauth_expires_at_ms;
  std::optional<std::int64_t> copilot_runtime_expires_at_ms;
  // Message counts, tokens, cost and the cache source of every stored entry.
  monitor::SessionMetricsSummary metrics;
  // Percent (0 to 100); none when nothing was read or written through the cache.
  std::optional<double> cache_read_hit_rate;
  std::optional<double> cache_utilization;
};

// Every stored entry of the session counts, on every branch; an entry that
// does not decode is skipped. Without `credential` the provider's credential
// is resolved now (in `store` when one is given). Only a failed read of the entries fails the call (with the
// store's error); what the credential or Copilot lookups cannot give stays empty.
SessionInfoSummary collect_session_info_summary(session::sqlite::Connection& conn, std::string_view session_id,
                                                std::string_view provider_id, std::string_view model_id,
                                                std::string_view thinking, tools::ToolExecutionPolicy execution_mode,
                                                std::optional<login::ResolvedProviderAuth> credential,
                                                const login::AuthStore* store = nullptr);

// The prompt-cache line of a session: its figures, and the latest request
// record when the caller found it to belong to the session's current model
// and context (none otherwise); the credential decides the source without one.
std::optional<std::string> cache_monitor_text(const SessionInfoSummary& summary,
                                              const std::optional<monitor::RequestCacheMetrics>& record,
                                              const std::optional<login::ResolvedProviderAuth>& auth);

}  // namespace tamsu::runtime::session_info
