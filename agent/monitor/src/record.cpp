/*
 * Writes and reads the per-request records of the metrics file. On the way out a record becomes
 * one line of JSON, gets its line feed and is appended under a process-wide mutex; on the way back
 * the file is scanned from the start, split into lines and parsed through a table of keys to find
 * the last match for a session. The writer's key list and the reader's table describe the same
 * format and have to change together. File failures surface as TamsuError, while a line that
 * cannot be parsed costs only that line.
 */
#include "tamsu/monitor/record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::monitor {

namespace json = core::json;
using core::IoError;
using core::TamsuError;

namespace {

// Writes the key even when the value is absent, with null in its place, so the set and order of
// keys do not depend on the record. The callback runs only for a present value.
template <class T, class F>
void optional_field(json::Writer& w, std::string_view key, const std::optional<T>& v, F&& write) {
  w.key(key);
  if (v) {
    write(*v);
  } else {
    w.null();
  }
}

}  // namespace

std::string to_json_line(const RequestCacheMetrics& r) {
  std::string out;
  json::Writer w(out);
  // Callbacks for optional_field, which hands over the bare value; they hold w by reference and
  // are used only within this function.
  auto u64 = [&](std::uint64_t v) { w.u64(v); };
  auto i64 = [&](std::int64_t v) { w.i64(v); };
  auto f64 = [&](double v) { w.f64(v); };
  auto str = [&](const std::string& v) { w.string(v); };
  w.begin_object();
  w.key("request_id").string(r.request_id);
  w.key("session_id").string(r.session_id);
  w.key("provider").string(r.provider);
  w.key("model").string(r.model);
  w.key("turn_index").u64(r.turn_index);
  w.key("context_epoch").u64(r.context_epoch);
  w.key("stable_prefix_hash").string(r.stable_prefix_hash);
  w.key("stable_prefix_bytes").u64(r.stable_prefix_bytes);
  w.key("full_request_hash").string(r.full_request_hash);
  w.key("provider_messages_hash").string(r.provider_messages_hash);
  w.key("tool_defs_hash").string(r.tool_defs_hash);
  w.key("system_prompt_hash").string(r.system_prompt_hash);
  optional_field(w, "previous_request_hash", r.previous_request_hash, str);
  optional_field(w, "first_divergence_byte", r.first_divergence_byte, u64);
  optional_field(w, "first_divergence_token_estimate", r.first_divergence_token_estimate, u64);
  optional_field(w, "reused_prefix_bytes_estimate", r.reused_prefix_bytes_estimate, u64);
  optional_field(w, "reused_prefix_tokens_estimate", r.reused_prefix_tokens_estimate, u64);
  w.key("prompt_bytes").u64(r.prompt_bytes);
  w.key("message_count").u64(r.message_count);
  w.key("tool_count").u64(r.tool_count);
  // The enum goes out as text rather than as its number, so reordering the enumerators does not
  // change what the file means.
  w.key("cache_metrics_source").string(core::types::cache_metrics_source_name(r.cache_metrics_source));
  optional_field(w, "provider_cache_read_tokens", r.provider_cache_read_tokens, u64);
  optional_field(w, "provider_cache_write_tokens", r.provider_cache_write_tokens, u64);
  optional_field(w, "estimated_cache_read_tokens", r.estimated_cache_read_tokens, u64);
  optional_field(w, "estimated_cache_write_tokens", r.estimated_cache_write_tokens, u64);
  w.key("cache_read_tokens").u64(r.cache_read_tokens);
  w.key("cache_write_tokens").u64(r.cache_write_tokens);
  w.key("input_tokens").u64(r.input_tokens);
  w.key("output_tokens").u64(r.output_tokens);
  w.key("prompt_token_total").u64(r.prompt_token_total);
  optional_field(w, "cache_read_hit_rate_pct", r.cache_read_hit_rate_pct, f64);
  optional_field(w, "cache_effective_utilization_pct", r.cache_effective_utilization_pct, f64);
  w.key("warm_request").boolean(r.warm_request);
  w.key("request_started_at_ms").i64(r.request_started_at_ms);
  optional_field(w, "first_stream_event_at_ms", r.first_stream_event_at_ms, i64);
  optional_field(w, "first_text_delta_at_ms", r.first_text_delta_at_ms, i64);
  w.key("finished_at_ms").i64(r.finished_at_ms);
  optional_field(w, "ttft_ms", r.ttft_ms, u64);
  w.key("total_latency_ms").u64(r.total_latency_ms);
  w.key("tool_wait_ms").u64(r.tool_wait_ms);
  optional_field(w, "resume_latency_ms", r.resume_latency_ms, u64);
  w.key("post_compaction").boolean(r.post_compaction);
  w.key("system_prompt_mutated").boolean(r.system_prompt_mutated);
  w.key("context_rewritten").boolean(r.context_rewritten);
  w.key("request_rewritten").boolean(r.request_rewritten);
  w.end_object();
  return out;
}

RequestCacheMetrics read_request_cache_metrics(const json::Value& v) {
  RequestCacheMetrics r;
  // Each helper returns a setter holding a reference to one field of r, so r has to stay in place
  // until read_struct has returned. The setter may outlive the helper's parameter, because the
  // captured reference is bound to the field itself.
  auto text = [](std::string& to) { return [&to](const json::Value& x) { to = json::read_string(x); }; };
  auto u64 = [](std::uint64_t& to) { return [&to](const json::Value& x) { to = json::read_u64(x); }; };
  auto i64 = [](std::int64_t& to) { return [&to](const json::Value& x) { to = json::read_i64(x); }; };
  auto boolean = [](bool& to) { return [&to](const json::Value& x) { to = json::read_bool(x); }; };
  auto opt_u64 = [](std::optional<std::uint64_t>& to) {
    return [&to](const json::Value& x) { to = json::read_optional(x, json::read_u64); };
  };
  auto opt_i64 = [](std::optional<std::int64_t>& to) {
    return [&to](const json::Value& x) { to = json::read_optional(x, json::read_i64); };
  };
  auto opt_f64 = [](std::optional<double>& to) {
    return [&to](const json::Value& x) { to = json::read_optional(x, json::read_f64); };
  };
  using json::Optional;
  using json::Required;
  // The Optional entries are the std::optional members; a missing key leaves them empty. Adding a
  // new key as Required would make lines written before it fail to read, and
  // latest_request_metrics_for_session would then pass over them without notice. Renaming a
  // required key here but not in to_json_line has the same effect on new lines.
  json::read_struct(
      v, "RequestCacheMetrics",
      {
          {"request_id", Required, text(r.request_id)},
          {"session_id", Required, text(r.session_id)},
          {"provider", Required, text(r.provider)},
          {"model", Required, text(r.model)},
          {"turn_index", Required, [&](const json::Value& x) { r.turn_index = json::read_u32(x); }},
          {"context_epoch", Required, u64(r.context_epoch)},
          {"stable_prefix_hash", Required, text(r.stable_prefix_hash)},
          {"stable_prefix_bytes", Required, u64(r.stable_prefix_bytes)},
          {"full_request_hash", Required, text(r.full_request_hash)},
          {"provider_messages_hash", Required, text(r.provider_messages_hash)},
          {"tool_defs_hash", Required, text(r.tool_defs_hash)},
          {"system_prompt_hash", Required, text(r.system_prompt_hash)},
          {"previous_request_hash", Optional,
           [&](const json::Value& x) { r.previous_request_hash = json::read_optional(x, json::read_string); }},
          {"first_divergence_byte", Optional, opt_u64(r.first_divergence_byte)},
          {"first_divergence_token_estimate", Optional, opt_u64(r.first_divergence_token_estimate)},
          {"reused_prefix_bytes_estimate", Optional, opt_u64(r.reused_prefix_bytes_estimate)},
          {"reused_prefix_tokens_estimate", Optional, opt_u64(r.reused_prefix_tokens_estimate)},
          {"prompt_bytes", Required, u64(r.prompt_bytes)},
          {"message_count", Required, u64(r.message_count)},
          {"tool_count", Required, u64(r.tool_count)},
          {"cache_metrics_source", Required,
           [&](const json::Value& x) { r.cache_metrics_source = core::types::read_cache_metrics_source(x); }},
          {"provider_cache_read_tokens", Optional, opt_u64(r.provider_cache_read_tokens)},
          {"provider_cache_write_tokens", Optional, opt_u64(r.provider_cache_write_tokens)},
          {"estimated_cache_read_tokens", Optional, opt_u64(r.estimated_cache_read_tokens)},
          {"estimated_cache_write_tokens", Optional, opt_u64(r.estimated_cache_write_tokens)},
          {"cache_read_tokens", Required, u64(r.cache_read_tokens)},
          {"cache_write_tokens", Required, u64(r.cache_write_tokens)},
          {"input_tokens", Required, u64(r.input_tokens)},
          {"output_tokens", Required, u64(r.output_tokens)},
          {"prompt_token_total", Required, u64(r.prompt_token_total)},
          {"cache_read_hit_rate_pct", Optional, opt_f64(r.cache_read_hit_rate_pct)},
          {"cache_effective_utilization_pct", Optional, opt_f64(r.cache_effective_utilization_pct)},
          {"warm_request", Required, boolean(r.warm_request)},
          {"request_started_at_ms", Required, i64(r.request_started_at_ms)},
          {"first_stream_event_at_ms", Optional, opt_i64(r.first_stream_event_at_ms)},
          {"first_text_delta_at_ms", Optional, opt_i64(r.first_text_delta_at_ms)},
          {"finished_at_ms", Required, i64(r.finished_at_ms)},
          {"ttft_ms", Optional, opt_u64(r.ttft_ms)},
          {"total_latency_ms", Required, u64(r.total_latency_ms)},
          {"tool_wait_ms", Required, u64(r.tool_wait_ms)},
          {"resume_latency_ms", Optional, opt_u64(r.resume_latency_ms)},
          {"post_compaction", Required, boolean(r.post_compaction)},
          {"system_prompt_mutated", Required, boolean(r.system_prompt_mutated)},
          {"context_rewritten", Required, boolean(r.context_rewritten)},
          {"request_rewritten", Required, boolean(r.request_rewritten)},
      });
  return r;
}

RequestCacheMetrics parse_request_cache_metrics(std::string_view line) {
  return read_request_cache_metrics(json::parse(line));
}

namespace {

// One mutex serves all paths in the process. As a function-local static it is created on first
// use, and that initialisation is thread safe. It orders threads only; separate processes rely on
// the append mode of the descriptor.
std::mutex& file_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

void append_request_metrics_jsonl(const std::filesystem::path& path, const RequestCacheMetrics& record) {
  std::string line = to_json_line(record);
  // The line feed joins the buffer before writing, so a record and its terminator are handed over
  // together; a separate write would let another process's record slip between them.
  line.push_back('\n');
  std::lock_guard guard(file_lock());
  // A bare file name such as request-metrics.jsonl has no parent, and there is then no folder to
  // create.
  if (path.has_parent_path()) {
    std::error_code ec;
    core::fs::create_private_directories(path.parent_path(), ec);
    if (ec) throw TamsuError::io(IoError::from_error_code(ec));
  }
  // The records name the user's sessions and models: a new file is the owner's only.
  core::UniqueFd fd = core::fs::open_private_file(path, O_WRONLY | O_APPEND);
  if (fd.get() < 0) throw TamsuError::io(IoError::from_errno(errno));
  // One write per line: appends of other processes land before or after it, never inside.
  try {
    core::fs::write_all(fd.get(), line);
    fd.close();  // can report a deferred write error
  } catch (const IoError& e) {
    throw TamsuError::io(e);
  }
}

// Scans the whole file forward and keeps the latest match, so the cost grows with the file while
// memory stays near the longest line plus one record. It does not take file_lock(): an append may
// be in progress, and a final fragment cut inside the JSON object fails to parse and is skipped.
std::optional<RequestCacheMetrics> latest_request_metrics_for_session(const std::filesystem::path& path,
                                                                      std::string_view session_id) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    // No file means that there are no records to find; any other failure to open, such as missing
    // permission, is thrown.
    if (errno == ENOENT) return std::nullopt;
    throw TamsuError::io(IoError::from_errno(errno));
  }
  core::UniqueFd fd(raw);
  std::optional<RequestCacheMetrics> latest;
  auto consider = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A torn line or one that is not UTF-8 is a damaged record, not a damaged file.
    if (line.empty() || !core::text::is_valid_utf8(line)) return;
    // The catch covers everything derived from std::exception, so a line of another shape or
    // without a required key is passed over and the scan goes on.
    try {
      RequestCacheMetrics record = parse_request_cache_metrics(line);
      // The comparison has to wait for the full parse; a later match replaces the earlier one,
      // which makes the result the last in file order.
      if (record.session_id == session_id) latest = std::move(record);
    } catch (const std::exception&) {
    }
  };
  // Holds the start of a line whose line feed has not been read yet; it may grow over several
  // chunks when a line is longer than the buffer.
  std::string pending;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw TamsuError::io(IoError::from_errno(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // With the chunks ab LF cd and e LF, the first pass considers ab and leaves cd in pending; the
    // second appends e and considers cde.
    for (std::size_t lf = chunk.find('\n'); lf != std::string_view::npos; lf = chunk.find('\n', start)) {
      if (pending.empty()) {
        consider(chunk.substr(start, lf - start));
      } else {
        pending.append(chunk.substr(start, lf - start));
        consider(pending);
        pending.clear();
      }
      start = lf + 1;
    }
    pending.append(chunk.substr(start));
  }
  // The last line may lack its line feed: it counts if it is a complete record, and an empty
  // remainder is dropped by consider.
  consider(pending);
  return latest;
}

}  // namespace tamsu::monitor
