#pragma once
// The prompt-cache record of one provider request and the append-only file
// `request-metrics.jsonl` that holds one such record per line, written by
// every process that runs turns.
//
// JSON line: compact, the 45 keys in declaration order, every key present
// (an absent optional as null). Reading is lenient about key order, unknown
// keys and missing or null optionals, strict about required fields, types and
// repeated keys.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/core/types/usage.hpp"

namespace tamsu::core::json {
class Value;
}

namespace tamsu::monitor {

using core::types::CacheMetricsSource;

struct RequestCacheMetrics {
  std::string request_id;
  std::string session_id;
  std::string provider;
  std::string model;
  std::uint32_t turn_index = 0;
  std::uint64_t context_epoch = 0;
  std::string stable_prefix_hash;
  std::uint64_t stable_prefix_bytes = 0;
  std::string full_request_hash;
  std::string provider_messages_hash;
  std::string tool_defs_hash;
  std::string system_prompt_hash;
  std::optional<std::string> previous_request_hash;
  std::optional<std::uint64_t> first_divergence_byte;
  std::optional<std::uint64_t> first_divergence_token_estimate;
  std::optional<std::uint64_t> reused_prefix_bytes_estimate;
  std::optional<std::uint64_t> reused_prefix_tokens_estimate;
  std::uint64_t prompt_bytes = 0;
  std::uint64_t message_count = 0;
  std::uint64_t tool_count = 0;
  CacheMetricsSource cache_metrics_source = CacheMetricsSource::Unknown;
  std::optional<std::uint64_t> provider_cache_read_tokens;
  std::optional<std::uint64_t> provider_cache_write_tokens;
  std::optional<std::uint64_t> estimated_cache_read_tokens;
  std::optional<std::uint64_t> estimated_cache_write_tokens;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t prompt_token_total = 0;
  std::optional<double> cache_read_hit_rate_pct;
  std::optional<double> cache_effective_utilization_pct;
  bool warm_request = false;
  std::int64_t request_started_at_ms = 0;
  std::optional<std::int64_t> first_stream_event_at_ms;
  std::optional<std::int64_t> first_text_delta_at_ms;
  std::int64_t finished_at_ms = 0;
  std::optional<std::uint64_t> ttft_ms;
  std::uint64_t total_latency_ms = 0;
  std::uint64_t tool_wait_ms = 0;
  std::optional<std::uint64_t> resume_latency_ms;
  bool post_compaction = false;
  bool system_prompt_mutated = false;
  bool context_rewritten = false;
  bool request_rewritten = false;

  bool operator==(const RequestCacheMetrics&) const = default;
};

// The JSON line without its line feed.
std::string to_json_line(const RequestCacheMetrics& record);
// Throws core::json::ReadError.
RequestCacheMetrics read_request_cache_metrics(const core::json::Value& value);
RequestCacheMetrics parse_request_cache_metrics(std::string_view line);

// Appends the record as one line, creating the file and its folders when
// missing. The whole line goes to the file in a single append. Throws
// core::TamsuError (Io) on failure.
void append_request_metrics_jsonl(const std::filesystem::path& path, const RequestCacheMetrics& record);

// The last complete record of the session in file order; none when the file
// does not exist. Lines that do not read as a record (torn, not UTF-8, any
// other content) are skipped. Throws core::TamsuError (Io) when the file
// cannot be opened or read.
std::optional<RequestCacheMetrics> latest_request_metrics_for_session(const std::filesystem::path& path,
                                                                      std::string_view session_id);

}  // namespace tamsu::monitor
