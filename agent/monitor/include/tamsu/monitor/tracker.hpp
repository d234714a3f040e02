#pragma once
// Measuring one provider request for prompt-cache behaviour: the canonical
// cacheable prompt (tools, system prompt, conversation), five hashes, the
// first divergence from the previous committed request of the same session
// runtime, and the cache figures resolved from the response's usage.
//
// Everything here is computation in memory. The turn runner prepares under
// the tracker's lock before sending, and after a successful response
// resolves the usage, builds and appends the record, then commits.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/monitor/record.hpp"

namespace tamsu::provider {
struct CompletionRequest;
struct CollectedResponse;
}  // namespace tamsu::provider

namespace tamsu::monitor {

// The measured copy of a provider request. JSON form: an object with these
// eight keys (an absent max_tokens or thinking as null).
struct RequestMetricsSnapshot {
  std::string system_prompt;
  std::vector<nlohmann::json> provider_messages;
  std::vector<nlohmann::json> tool_definitions;
  std::vector<nlohmann::json> extra_tool_definitions;
  std::string model;
  std::optional<std::uint32_t> max_tokens;
  bool stream = true;
  std::optional<std::string> thinking;

  RequestMetricsSnapshot();
  RequestMetricsSnapshot(const RequestMetricsSnapshot&);
  RequestMetricsSnapshot(RequestMetricsSnapshot&&) noexcept;
  RequestMetricsSnapshot& operator=(const RequestMetricsSnapshot&);
  RequestMetricsSnapshot& operator=(RequestMetricsSnapshot&&) noexcept;
  ~RequestMetricsSnapshot();

  static RequestMetricsSnapshot of(const provider::CompletionRequest& request);
};

nlohmann::json to_json_value(const RequestMetricsSnapshot& snapshot);

// A request's cacheable prompt, shared read-only by the prepared request, the
// tracker and the next request's state: a long conversation's text (tens of
// megabytes) is held once, never copied to compare or keep it.
using CacheablePrompt = std::shared_ptr<const std::string>;

struct RequestMetricsState {
  std::optional<std::string> previous_request_hash;
  CacheablePrompt previous_cacheable_prompt;  // null when none
  std::uint64_t context_epoch = 0;
};

struct PreparedRequestMetrics {
  std::optional<std::uint64_t> first_divergence_byte;
  std::optional<std::uint64_t> first_divergence_token_estimate;
  std::optional<std::uint64_t> reused_prefix_bytes_estimate;
  std::optional<std::uint64_t> reused_prefix_tokens_estimate;
  std::string request_id;
  std::string stable_prefix_hash;
  std::string full_request_hash;
  std::string provider_messages_hash;
  std::string tool_defs_hash;
  std::string system_prompt_hash;
  CacheablePrompt cacheable_prompt;  // never null once prepared
  std::optional<std::string> previous_request_hash;
  std::uint64_t stable_prefix_bytes = 0;
  std::uint64_t prompt_bytes = 0;
  std::uint64_t message_count = 0;
  std::uint64_t tool_count = 0;
  std::uint64_t context_epoch = 0;
  // The prompts compare by their texts.
  bool operator==(const PreparedRequestMetrics& other) const;
};

// One per session runtime; the owner guards it with its lock.
class RequestMetricsTracker {
 public:
  RequestMetricsState state() const { return {previous_request_hash, previous_cacheable_prompt, context_epoch}; }
  // The prepared request becomes the one the next request is compared with.
  void commit(const PreparedRequestMetrics& prepared);
  // Forgets the previous request and starts a new context epoch.
  void reset_history();
  // A new context epoch (after a compaction); the previous request stays.
  void increment_context_epoch();

  std::optional<std::string> previous_request_hash;
  CacheablePrompt previous_cacheable_prompt;  // null when none
  std::uint64_t context_epoch = 0;
};

struct RequestMetricsIdentity {
  std::string session_id;
  std::string provider;
  std::string model;
  std::uint32_t turn_index = 0;
};

struct RequestMetricsFlags {
  bool system_prompt_mutated = false;
  bool context_rewritten = false;
  bool request_rewritten = false;
  bool post_compaction = false;
};

struct RequestMetricsTimings {
  std::optional<std::int64_t> first_stream_event_at_ms;
  std::optional<std::int64_t> first_text_delta_at_ms;
  std::optional<std::uint64_t> resume_latency_ms;
  std::int64_t request_started_at_ms = 0;
  std::int64_t finished_at_ms = 0;
  std::uint64_t total_latency_ms = 0;
  std::uint64_t tool_wait_ms = 0;
};

// `to_ms` − `from_ms` as the record's durations take it: saturating, and 0
// when the wall clock was set back in between.
std::uint64_t elapsed_ms(std::int64_t from_ms, std::int64_t to_ms);

// The usage counters of a collected response.
struct ResponseUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  CacheMetricsSource source = CacheMetricsSource::Unknown;

  static ResponseUsage of(const provider::CollectedResponse& response);
};

struct ResolvedCacheUsage {
  std::optional<std::uint64_t> provider_cache_read_tokens;
  std::optional<std::uint64_t> provider_cache_write_tokens;
  std::optional<std::uint64_t> estimated_cache_read_tokens;
  std::optional<std::uint64_t> estimated_cache_write_tokens;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t prompt_token_total = 0;
  bool warm_request = false;
  CacheMetricsSource cache_metrics_source = CacheMetricsSource::Unknown;
};

// The canonical JSON of [{"tools": ...}, {"system": ...}, {"messages": ...}],
// messages normalised so chat-completions and content-block requests compare alike.
std::string canonical_cacheable_prompt(const RequestMetricsSnapshot& snapshot);

PreparedRequestMetrics prepare_request_metrics(const RequestMetricsState& state,
                                               const RequestMetricsSnapshot& snapshot);
// The same of the request as it stands, without copying it into a snapshot.
PreparedRequestMetrics prepare_request_metrics(const RequestMetricsState& state,
                                               const provider::CompletionRequest& request);
// Hands each provider message of a request to `put`, in order, as its own value.
using ProviderMessages = std::function<void(const std::function<void(nlohmann::json)>& put)>;
// The same of `request` with the messages `messages` hands over in place of
// its own, each measured once as it comes, so the list need not exist whole.
PreparedRequestMetrics prepare_request_metrics(const RequestMetricsState& state,
                                               const provider::CompletionRequest& request,
                                               const ProviderMessages& messages);

ResolvedCacheUsage resolve_cache_usage(const PreparedRequestMetrics& prepared, const ResponseUsage& usage);

RequestCacheMetrics build_final_request_metrics(PreparedRequestMetrics prepared, const RequestMetricsIdentity& identity,
                                                const RequestMetricsFlags& flags, const RequestMetricsTimings& timings,
                                                const ResolvedCacheUsage& usage);

}  // namespace tamsu::monitor
