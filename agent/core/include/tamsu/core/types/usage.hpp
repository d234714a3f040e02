#pragma once
// Token counts, prices and stop reasons of one model response.
//
// Plain values: every figure, the totals included, is stored exactly as the
// producer gave it; nothing here computes or checks anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tamsu::core::json {
class Value;
class Writer;
}  // namespace tamsu::core::json

namespace tamsu::core::types {

enum class StopReason { Stop, Length, ToolUse, Error, Aborted };

// Where the cache read/write figures of a `Usage` come from. `Unknown` is a
// value of its own and is written; only an absent source is left out.
enum class CacheMetricsSource { Unknown, Official, Estimated };

struct Cost {
  double input = 0.0;
  double output = 0.0;
  double cache_read = 0.0;
  double cache_write = 0.0;
  double total = 0.0;
  bool operator==(const Cost&) const = default;
};

struct Usage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t total_tokens = 0;
  Cost cost;
  std::optional<CacheMetricsSource> cache_metrics_source;
  bool operator==(const Usage&) const = default;
};

// "stop", "length", "toolUse", "error", "aborted".
std::string_view stop_reason_name(StopReason r);
// "unknown", "official", "estimated".
std::string_view cache_metrics_source_name(CacheMetricsSource s);

// Prices use the shortest round-trip number form ("0.0", "1.0", "0.0015").
// A price that is not finite is stored as a finite number so the record still
// reads back: NaN as 0.0, infinities as the largest finite double of their sign.
void write_json(json::Writer& w, const Cost& c);
void write_json(json::Writer& w, const Usage& u);
void write_json(json::Writer& w, StopReason r);
void write_json(json::Writer& w, CacheMetricsSource s);
std::string to_json_text(const Cost& c);
std::string to_json_text(const Usage& u);
nlohmann::json to_json_value(const Cost& c);
nlohmann::json to_json_value(const Usage& u);
nlohmann::json to_json_value(StopReason r);
nlohmann::json to_json_value(CacheMetricsSource s);

// Strict readers; throw json::ReadError.
Cost read_cost(const json::Value& v);
Usage read_usage(const json::Value& v);
StopReason read_stop_reason(const json::Value& v);
CacheMetricsSource read_cache_metrics_source(const json::Value& v);

}  // namespace tamsu::core::types
