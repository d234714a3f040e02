/*
 * Converts token usage, cost, stop reason and cache metrics source to JSON and back. Usage
 * contains a Cost object and may contain a source, so its functions call the ones for those types.
 * The enums travel as names taken from two tables that serve both directions. Prices are made
 * finite on the way out, in the text form and in the tree form alike, so that the number reader
 * can take them in again.
 */
#include "tamsu/core/types/usage.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"

namespace tamsu::core::types {

namespace {

// Must follow the numeric order of the StopReason enumerators, starting at 0 without gaps. The
// name is found by enumerator value, and the reader casts the position back into the enum.
constexpr std::array<std::string_view, 5> kStopReasons = {"stop", "length", "toolUse", "error", "aborted"};
// Bound to CacheMetricsSource in the same way.
constexpr std::array<std::string_view, 3> kCacheSources = {"unknown", "official", "estimated"};

// A stored assistant message must read back, and the reader takes numbers only.
double storable_price(double d) {
  // JSON has no notation for NaN or infinity. NaN has no sign or size to preserve, so it becomes
  // zero.
  if (std::isnan(d)) return 0.0;
  // Keeps the sign: negative infinity becomes about -1.8e308. The lower end is -max() because
  // min() is the smallest positive normal double, not the most negative one.
  if (std::isinf(d)) return d > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
  return d;
}

}  // namespace

// Requires r to be one of the five enumerators, as the index is not checked. The view refers to a
// string literal and stays valid for the whole run.
std::string_view stop_reason_name(StopReason r) { return kStopReasons[static_cast<std::size_t>(r)]; }

std::string_view cache_metrics_source_name(CacheMetricsSource s) { return kCacheSources[static_cast<std::size_t>(s)]; }

// Each price is adjusted by itself and the total is not recomputed. With input NaN, output 1.5 and
// total NaN, the stored values are 0, 1.5 and 0, so the total need not equal the sum of the parts.
void write_json(json::Writer& w, const Cost& c) {
  w.begin_object();
  w.key("input").f64(storable_price(c.input));
  w.key("output").f64(storable_price(c.output));
  w.key("cache_read").f64(storable_price(c.cache_read));
  w.key("cache_write").f64(storable_price(c.cache_write));
  w.key("total").f64(storable_price(c.total));
  w.end_object();
}

void write_json(json::Writer& w, const Usage& u) {
  w.begin_object();
  w.key("input").u64(u.input);
  w.key("output").u64(u.output);
  w.key("cache_read").u64(u.cache_read);
  w.key("cache_write").u64(u.cache_write);
  w.key("total_tokens").u64(u.total_tokens);
  w.key("cost");
  write_json(w, u.cost);
  // An unset source leaves the key out, which is different from a source that is set to "unknown".
  if (u.cache_metrics_source) {
    w.key("cache_metrics_source");
    write_json(w, *u.cache_metrics_source);
  }
  w.end_object();
}

// Emits just the string; the key has to be written first, as the Usage writer does for the source.
void write_json(json::Writer& w, StopReason r) { w.string(stop_reason_name(r)); }
void write_json(json::Writer& w, CacheMetricsSource s) { w.string(cache_metrics_source_name(s)); }

std::string to_json_text(const Cost& c) {
  std::string out;
  json::Writer w(out);
  write_json(w, c);
  return out;
}

std::string to_json_text(const Usage& u) {
  std::string out;
  json::Writer w(out);
  write_json(w, u);
  return out;
}

// Applies storable_price as the text writer does. Without it, nlohmann::json would hold a NaN and
// print it as null, which is not a number when read back.
nlohmann::json to_json_value(const Cost& c) {
  nlohmann::json t = nlohmann::json::object();
  t["input"] = storable_price(c.input);
  t["output"] = storable_price(c.output);
  t["cache_read"] = storable_price(c.cache_read);
  t["cache_write"] = storable_price(c.cache_write);
  t["total"] = storable_price(c.total);
  return t;
}

nlohmann::json to_json_value(const Usage& u) {
  nlohmann::json t = nlohmann::json::object();
  t["input"] = u.input;
  t["output"] = u.output;
  t["cache_read"] = u.cache_read;
  t["cache_write"] = u.cache_write;
  t["total_tokens"] = u.total_tokens;
  t["cost"] = to_json_value(u.cost);
  // Same condition as in write_json, so both forms agree on when the key exists.
  if (u.cache_metrics_source) t["cache_metrics_source"] = to_json_value(*u.cache_metrics_source);
  return t;
}

nlohmann::json to_json_value(StopReason r) { return std::string(stop_reason_name(r)); }
nlohmann::json to_json_value(CacheMetricsSource s) { return std::string(cache_metrics_source_name(s)); }

Cost read_cost(const json::Value& v) {
  Cost c;
  json::read_struct(
      v, "Cost",
      {
          {"input", json::Required, [&](const json::Value& x) { c.input = json::read_f64(x); }},
          {"output", json::Required, [&](const json::Value& x) { c.output = json::read_f64(x); }},
          {"cache_read", json::Required, [&](const json::Value& x) { c.cache_read = json::read_f64(x); }},
          {"cache_write", json::Required, [&](const json::Value& x) { c.cache_write = json::read_f64(x); }},
          {"total", json::Required, [&](const json::Value& x) { c.total = json::read_f64(x); }},
      });
  return c;
}

// Takes total_tokens as stored and does not compare it with the other counts. Only
// cache_metrics_source may be missing.
Usage read_usage(const json::Value& v) {
  Usage u;
  json::read_struct(
      v, "Usage",
      {
          {"input", json::Required, [&](const json::Value& x) { u.input = json::read_u64(x); }},
          {"output", json::Required, [&](const json::Value& x) { u.output = json::read_u64(x); }},
          {"cache_read", json::Required, [&](const json::Value& x) { u.cache_read = json::read_u64(x); }},
          {"cache_write", json::Required, [&](const json::Value& x) { u.cache_write = json::read_u64(x); }},
          {"total_tokens", json::Required, [&](const json::Value& x) { u.total_tokens = json::read_u64(x); }},
          {"cost", json::Required, [&](const json::Value& x) { u.cost = read_cost(x); }},
          {"cache_metrics_source", json::Optional,
           [&](const json::Value& x) { u.cache_metrics_source = json::read_optional(x, read_cache_metrics_source); }},
      });
  return u;
}

// The position in the table becomes the enum value: "toolUse" is at 2 and gives the enumerator
// with value 2.
StopReason read_stop_reason(const json::Value& v) {
  return static_cast<StopReason>(json::read_enum(v, kStopReasons, "enum StopReason"));
}

// Uses the same mapping, so "estimated" at position 2 gives the enumerator with value 2.
CacheMetricsSource read_cache_metrics_source(const json::Value& v) {
  return static_cast<CacheMetricsSource>(json::read_enum(v, kCacheSources, "enum CacheMetricsSource"));
}

}  // namespace tamsu::core::types
