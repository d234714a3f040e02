/*
 * Turns one model request into hashes, sizes and an estimate of how far its prompt repeats the
 * previous one, then joins these with token usage and timings into a final record. Preparing only
 * reads the history it is given. The tracker's history changes when `commit` stores the prepared
 * hash and prompt, or when `reset_history` drops them, so a request has to be committed before a
 * later one can be compared with it. Once usage is known, `resolve_cache_usage` settles the token
 * split and `build_final_request_metrics` assembles the record.
 */
#include "tamsu/monitor/tracker.hpp"

#include <uuid/uuid.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "tamsu/core/text/block_text.hpp"
#include "tamsu/core/text/digest.hpp"
#include "tamsu/monitor/canonical.hpp"
#include "tamsu/provider/events.hpp"
#include "tamsu/provider/provider.hpp"

namespace tamsu::monitor {

using nlohmann::json;

RequestMetricsSnapshot::RequestMetricsSnapshot() = default;
RequestMetricsSnapshot::RequestMetricsSnapshot(const RequestMetricsSnapshot&) = default;
// Being noexcept lets a std::vector of snapshots move its elements when it grows instead of
// copying them.
RequestMetricsSnapshot::RequestMetricsSnapshot(RequestMetricsSnapshot&&) noexcept = default;
RequestMetricsSnapshot& RequestMetricsSnapshot::operator=(const RequestMetricsSnapshot&) = default;
RequestMetricsSnapshot& RequestMetricsSnapshot::operator=(RequestMetricsSnapshot&&) noexcept = default;
RequestMetricsSnapshot::~RequestMetricsSnapshot() = default;

// Copies the whole message list, which is costly for a long conversation. The overloads of
// `prepare_request_metrics` that take the request itself avoid this copy.
RequestMetricsSnapshot RequestMetricsSnapshot::of(const provider::CompletionRequest& request) {
  RequestMetricsSnapshot s;
  s.system_prompt = request.system_prompt;
  s.provider_messages = request.messages;
  s.tool_definitions = request.tools;
  s.extra_tool_definitions = request.extra_tool_schemas;
  s.model = request.model;
  s.max_tokens = request.max_tokens;
  s.stream = request.stream;
  s.thinking = request.thinking;
  return s;
}

// RequestHasher writes this same object by hand, so a key added, renamed or removed here must
// change there too, at its sorted place. An unset optional is written as null, not left out.
json to_json_value(const RequestMetricsSnapshot& s) {
  return {{"system_prompt", s.system_prompt},
          {"provider_messages", s.provider_messages},
          {"tool_definitions", s.tool_definitions},
          {"extra_tool_definitions", s.extra_tool_definitions},
          {"model", s.model},
          {"max_tokens", s.max_tokens ? json(*s.max_tokens) : json(nullptr)},
          {"stream", s.stream},
          {"thinking", s.thinking ? json(*s.thinking) : json(nullptr)}};
}

// The values are matched by position, so their order must follow the one ResponseUsage expects.
ResponseUsage ResponseUsage::of(const provider::CollectedResponse& r) {
  return {r.input, r.output, r.cache_read, r.cache_write, r.cache_metrics_source};
}

namespace {

// Stays at the maximum instead of wrapping to 0, so an epoch can't fall back to a number used
// before.
std::uint64_t saturating_increment(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // A subtraction can overflow upwards only when `b` is negative and downwards only when it is
  // positive, so the sign of `b` picks the limit: the maximum minus -1 gives the maximum, the
  // minimum minus 1 gives the minimum.
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// A negative difference (the wall clock set back) counts as zero.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::uint64_t to_u64_saturating(double v) {
  // Written as a negated comparison so that NaN gives 0 as well; `v <= 0` would let it through to
  // the cast.
  if (!(v > 0)) return 0;
  // As a double this literal rounds to 2^64, so a value that gets past this line fits the cast
  // below. Casting a larger one would be undefined.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::string random_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the closing NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// What a measurement reads of a request, borrowed from a snapshot or from
// the request itself (a long conversation is then never copied to measure it).
// Its messages are a list, or handed over one by one when `each` is set.
struct Measured {
  // These are references, so a Measured must not outlive the snapshot or request it was made from.
  const std::string& system_prompt;
  const std::vector<json>& messages;
  const std::vector<json>& tools;
  const std::vector<json>& extra_tools;
  const std::string& model;
  std::optional<std::uint32_t> max_tokens;
  bool stream;
  const std::optional<std::string>& thinking;
  // Borrowed as well. When set, `messages` is not read at all.
  const ProviderMessages* each = nullptr;

  static Measured of(const RequestMetricsSnapshot& s) {
    return {s.system_prompt, s.provider_messages, s.tool_definitions, s.extra_tool_definitions,
            s.model,         s.max_tokens,        s.stream,           s.thinking};
  }
  static Measured of(const provider::CompletionRequest& r) {
    return {r.system_prompt, r.messages, r.tools, r.extra_tool_schemas, r.model, r.max_tokens, r.stream, r.thinking};
  }
};

// Hands each message to `put` as its own value: a list's are copied, those
// handed over one by one are moved on.
void for_each_message(const Measured& s, const std::function<void(json)>& put) {
  if (s.each != nullptr) {
    (*s.each)(put);
    return;
  }
  for (const auto& m : s.messages) put(m);
}

// Plain tools come first, then the extra ones. The order matters: this list opens the prompt and
// is hashed, so swapping the two would change `tool_defs_hash` and move the first divergence to
// near the start.
std::vector<json> tool_list(const Measured& s) {
  std::vector<json> tools = s.tools;
  tools.insert(tools.end(), s.extra_tools.begin(), s.extra_tools.end());
  return tools;
}

// The message in the prompt's form, its parts moved from it.
std::optional<json> canonical_message(json message) {
  // A message without a prompt form gives nullopt and is left out of the prompt, though
  // RequestHasher still hashes and counts it.
  if (!message.is_object()) return std::nullopt;
  auto role_it = message.find("role");
  if (role_it == message.end() || !role_it->is_string()) return std::nullopt;
  const std::string role = role_it->get_ref<const std::string&>();
  auto content = message.find("content");

  if (role == "assistant") {
    // Text and tool calls end up in one block list, text first: content "Hi" with one call gives a
    // text block followed by a tool_use block. An empty string adds no block.
    json blocks = json::array();
    if (content != message.end()) {
      if (content->is_string() && !content->get_ref<const std::string&>().empty()) {
        blocks.push_back({{"type", "text"}, {"text", std::move(*content)}});
      } else if (content->is_array()) {
        for (auto& block : *content) blocks.push_back(std::move(block));
      }
    }
    auto calls = message.find("tool_calls");
    if (calls != message.end() && calls->is_array()) {
      for (const auto& call : *calls) {
        // These defaults stand in for whatever a malformed call lacks, so it still yields a
        // tool_use block: an empty id, a null name and an empty input object.
        json id = "";
        json name = nullptr;
        std::string arguments = "{}";
        if (call.is_object()) {
          if (auto it = call.find("id"); it != call.end() && it->is_string()) id = *it;
          if (auto fn = call.find("function"); fn != call.end() && fn->is_object()) {
            if (auto n = fn->find("name"); n != fn->end()) name = *n;
            if (auto a = fn->find("arguments"); a != fn->end() && a->is_string()) arguments = a->get<std::string>();
          }
        }
        // With `false` as the third argument a parse error gives a discarded value instead of an
        // exception. Arguments cut off as `{"a":` thus become `{}`.
        json input = json::parse(arguments, nullptr, false);
        if (input.is_discarded()) input = json::object();
        blocks.push_back({{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}});
      }
    }
    // An assistant message with neither text nor calls has nothing to show in the prompt.
    if (blocks.empty()) return std::nullopt;
    return json{{"role", "assistant"}, {"content", std::move(blocks)}};
  }
  if (role == "user") {
    if (content == message.end()) return std::nullopt;
    if (content->is_string()) {
      // A plain string is wrapped in a text block, so it reads the same as a message that was
      // already given as a list with that one block.
      json block = {{"type", "text"}, {"text", std::move(*content)}};
      return json{{"role", "user"}, {"content", json::array({std::move(block)})}};
    }
    // Content of another type, usually a block list, goes through unchanged.
    return json{{"role", "user"}, {"content", std::move(*content)}};
  }
  // A tool result becomes a user message with one tool_result block. A missing id is written as
  // null, and missing or null content as an empty string.
  if (role == "tool") {
    auto id = message.find("tool_call_id");
    json tool_use_id = id == message.end() ? json(nullptr) : std::move(*id);
    json body = content == message.end() || content->is_null() ? json("") : std::move(*content);
    json block = {{"type", "tool_result"}, {"tool_use_id", std::move(tool_use_id)}, {"content", std::move(body)}};
    return json{{"role", "user"}, {"content", json::array({std::move(block)})}};
  }
  // Other roles, "system" among them, add nothing to the prompt's messages.
  return std::nullopt;
}

}  // namespace

// Compares the prompts by their text, since two equal prompts may sit behind different pointers.
// `request_id` takes part, so two separate preparations of the same request are not equal.
bool PreparedRequestMetrics::operator==(const PreparedRequestMetrics& o) const {
  // A null pointer becomes nullopt, which equals another null but not an empty text.
  auto text = [](const CacheablePrompt& p) { return p ? std::optional<std::string_view>(*p) : std::nullopt; };
  auto rest = [](const PreparedRequestMetrics& m) {
    // The fields are listed by hand: one added to the struct is ignored by the comparison until it
    // is added here.
    return std::tie(m.first_divergence_byte, m.first_divergence_token_estimate, m.reused_prefix_bytes_estimate,
                    m.reused_prefix_tokens_estimate, m.request_id, m.stable_prefix_hash, m.full_request_hash,
                    m.provider_messages_hash, m.tool_defs_hash, m.system_prompt_hash, m.previous_request_hash,
                    m.stable_prefix_bytes, m.prompt_bytes, m.message_count, m.tool_count, m.context_epoch);
  };
  return text(cacheable_prompt) == text(o.cacheable_prompt) && rest(*this) == rest(o);
}

// From 1000 to 1250 gives 250, from 1000 to 900 gives 0. The subtraction saturates first, so
// extreme times can't overflow before the sign is looked at.
std::uint64_t elapsed_ms(std::int64_t from_ms, std::int64_t to_ms) {
  return non_negative(saturating_sub(to_ms, from_ms));
}

// Shares the prompt text by pointer rather than copying it, and leaves the epoch alone.
void RequestMetricsTracker::commit(const PreparedRequestMetrics& prepared) {
  previous_request_hash = prepared.full_request_hash;
  previous_cacheable_prompt = prepared.cacheable_prompt;
}

// With no previous prompt, `prepare` leaves the divergence and reuse fields unset. The new epoch
// sets later records apart from those made before the reset.
void RequestMetricsTracker::reset_history() {
  previous_request_hash.reset();
  previous_cacheable_prompt.reset();
  context_epoch = saturating_increment(context_epoch);
}

// Unlike `reset_history`, this keeps the previous hash and prompt, so the next request can still
// be compared across the change of epoch.
void RequestMetricsTracker::increment_context_epoch() { context_epoch = saturating_increment(context_epoch); }

namespace {

// The canonical form of a list, without copying it into one JSON array first.
std::string canonical_list(const std::vector<json>& items) {
  // The punctuation must match what `write_canonical_json` would give for the whole array: no
  // white space, and `[]` for an empty list. Otherwise the hashes built on it would no longer be
  // those of the canonical form.
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    write_canonical_json(items[i], out);
  }
  out.push_back(']');
  return out;
}

// The canonical form of
//   [{"tools": [...]}, {"system": [{"text": ..., "type": "text"}]}, {"messages": [...]}]
// written message by message, so the conversation is never copied into one
// JSON value first.
class PromptWriter {
 public:
  PromptWriter(const Measured& s, const std::string& tool_defs)
      : head_("[{\"tools\":" + tool_defs + "},{\"system\":[") {
    // An empty system prompt leaves the list empty instead of adding a block with empty text.
    // Within the block "text" stands before "type" because canonical keys are sorted.
    if (!s.system_prompt.empty()) {
      head_ += "{\"text\":";
      write_canonical_json(s.system_prompt, head_);
      head_ += ",\"type\":\"text\"}";
    }
    // The head stops inside the open messages list, which `finish` closes.
    head_ += "]},{\"messages\":[";
  }

  void message(json m) {
    std::optional<json> canonical = canonical_message(std::move(m));
    // Returning before the comma is written means a skipped message leaves no stray separator,
    // even when it is the first one.
    if (!canonical) return;
    std::string& block = text_.tail();
    if (!first_) block.push_back(',');
    first_ = false;
    write_canonical_json(*canonical, block);
  }

  // The three brackets close the messages list, the object around it and the outer list.
  std::string finish() { return text_.join(head_, "]}]"); }

 private:
  std::string head_;
  core::text::BlockText text_;
  bool first_ = true;
};

// `tool_defs` must be the canonical form of the joined tool list, as in `prepare`, or the two
// would build different texts for one request.
std::string cacheable_prompt(const Measured& s, const std::string& tool_defs) {
  PromptWriter prompt(s, tool_defs);
  for_each_message(s, [&](json m) { prompt.message(std::move(m)); });
  return prompt.finish();
}

// SHA-256 as 64 lowercase hexadecimal digits.
std::string hex_of(const core::text::Sha256& hash) { return core::text::lower_hex(hash.finish()); }

// The hashes of the canonical forms of the messages list and of
// `to_json_value(s)`, fed as they are written: the whole request's canonical
// text is its members' in key order, the messages by far the largest part,
// each written once into a buffer of one message for both hashes.
class RequestHasher {
 public:
  explicit RequestHasher(const Measured& s) {
    // Sorted key order puts extra_tool_definitions, max_tokens and model before the messages, and
    // stream, system_prompt, thinking and tool_definitions after them. This constructor writes the
    // first group and `finish` the second.
    piece_ = "{\"extra_tool_definitions\":" + canonical_list(s.extra_tools) + ",\"max_tokens\":";
    write_canonical_json(s.max_tokens ? json(*s.max_tokens) : json(nullptr), piece_);
    piece_ += ",\"model\":";
    write_canonical_json(s.model, piece_);
    piece_ += ",\"provider_messages\":";
    // Only the full hash gets this part; the hash of the messages starts at their opening bracket.
    full_.update(piece_);
  }

  void message(const json& m) {
    // Replaces the text of the previous message. The first one brings the opening bracket with it,
    // later ones a comma.
    piece_.assign(count_ ? "," : "[");
    write_canonical_json(m, piece_);
    full_.update(piece_);
    messages_.update(piece_);
    ++count_;
  }

  std::uint64_t count() const { return count_; }

  // The hashes of the messages list and of the whole request.
  std::pair<std::string, std::string> finish(const Measured& s, const std::string& system) {
    // Without messages the opening bracket was never written, so both brackets are due here. This
    // has to run after the last `message` call.
    piece_.assign(count_ == 0 ? "[]" : "]");
    full_.update(piece_);
    messages_.update(piece_);
    piece_ = ",\"stream\":";
    piece_ += s.stream ? "true" : "false";
    // `system` is already canonical JSON, with its quotes and escapes, so it is inserted as it is.
    piece_ += ",\"system_prompt\":" + system + ",\"thinking\":";
    write_canonical_json(s.thinking ? json(*s.thinking) : json(nullptr), piece_);
    piece_ += ",\"tool_definitions\":" + canonical_list(s.tools) + "}";
    full_.update(piece_);
    return {hex_of(messages_), hex_of(full_)};
  }

 private:
  core::text::Sha256 full_, messages_;
  std::string piece_;
  std::uint64_t count_ = 0;
};

PreparedRequestMetrics prepare(const RequestMetricsState& state, const Measured& s) {
  const std::string tool_defs = canonical_list(tool_list(s));
  // Used for the request hash, the stable prefix and its own hash. What gets hashed is therefore
  // the quoted and escaped JSON string, not the raw prompt.
  const std::string system = canonical_json_from_serializable(s.system_prompt);
  // One pass over the messages feeds the hashes and the prompt, so messages
  // handed over one by one need not outlive their turn.
  RequestHasher hasher(s);
  PromptWriter prompt(s, tool_defs);
  for_each_message(s, [&](json m) {
    // The hasher only reads the message, so it must come before the prompt writer, which moves the
    // parts out.
    hasher.message(m);
    prompt.message(std::move(m));
  });
  auto [messages_hash, full_hash] = hasher.finish(s, system);
  std::string cacheable = prompt.finish();
  // Leaves the messages out, so its hash holds while the conversation grows. Its layout differs
  // from the start of the cacheable prompt, so its size is not an offset into that text.
  const std::string stable = "{\"system_prompt\":" + system + ",\"tools\":" + tool_defs + "}";

  PreparedRequestMetrics p;
  p.full_request_hash = std::move(full_hash);
  p.stable_prefix_hash = core::text::sha256_hex(stable);
  p.provider_messages_hash = std::move(messages_hash);
  p.tool_defs_hash = core::text::sha256_hex(tool_defs);
  p.system_prompt_hash = core::text::sha256_hex(system);
  p.previous_request_hash = state.previous_request_hash;

  // Without a previous prompt the divergence and reuse fields stay unset, which differs from a
  // reuse of 0 bytes.
  if (state.previous_cacheable_prompt != nullptr) {
    const std::string& previous = *state.previous_cacheable_prompt;
    // `std::mismatch` reads the second range as far as the first one goes, so the first is cut to
    // the shorter length. If messages were only added, the texts part at the bracket closing the
    // old list: a previous prompt of 1000 bytes then shares 997.
    auto mismatch = std::mismatch(previous.begin(), previous.begin() + std::min(previous.size(), cacheable.size()),
                                  cacheable.begin());
    auto shared = static_cast<std::uint64_t>(mismatch.first - previous.begin());
    // The sizes count too: a text that is merely the beginning of the other has diverged, at its
    // own end. For identical prompts the divergence stays unset while the reuse covers the whole
    // text.
    const bool identical = previous.size() == cacheable.size() && shared == previous.size();
    if (!identical) {
      p.first_divergence_byte = shared;
      p.first_divergence_token_estimate = estimate_tokens_from_bytes_for_model(shared, s.model);
    }
    p.reused_prefix_bytes_estimate = shared;
    p.reused_prefix_tokens_estimate = estimate_tokens_from_bytes_for_model(shared, s.model);
  }
  p.request_id = random_uuid();
  p.stable_prefix_bytes = stable.size();
  // Read before the text is moved away below.
  p.prompt_bytes = cacheable.size();
  // Counts the messages handed over, including those the prompt leaves out.
  p.message_count = hasher.count();
  p.tool_count = s.tools.size() + s.extra_tools.size();
  p.context_epoch = state.context_epoch;
  p.cacheable_prompt = std::make_shared<const std::string>(std::move(cacheable));
  return p;
}

}  // namespace

std::string canonical_cacheable_prompt(const RequestMetricsSnapshot& s) {
  const Measured m = Measured::of(s);
  return cacheable_prompt(m, canonical_list(tool_list(m)));
}

PreparedRequestMetrics prepare_request_metrics(const RequestMetricsState& state, const RequestMetricsSnapshot& s) {
  return prepare(state, Measured::of(s));
}

PreparedRequestMetrics prepare_request_metrics(const RequestMetricsState& state,
                                               const provider::CompletionRequest& request) {
  return prepare(state, Measured::of(request));
}

PreparedRequestMetrics prepare_request_metrics(const RequestMetricsState& state,
                                               const provider::CompletionRequest& request,
                                               const ProviderMessages& messages) {
  Measured m = Measured::of(request);
  // `messages` is used only during this call; the list in `request` is ignored, even if it isn't
  // empty.
  m.each = &messages;
  return prepare(state, m);
}

ResolvedCacheUsage resolve_cache_usage(const PreparedRequestMetrics& prepared, const ResponseUsage& usage) {
  const std::uint64_t i = usage.input, o = usage.output, r = usage.cache_read, w = usage.cache_write;
  // The three parts are added up, so `input` is taken as the tokens neither read from nor written
  // to the cache. With 100 input, 300 read and 100 written the total is 500.
  const std::uint64_t t = saturating_add(saturating_add(i, r), w);
  ResolvedCacheUsage out;
  // The reported numbers are kept in their own fields even when an estimate replaces them below.
  out.provider_cache_read_tokens = r;
  out.provider_cache_write_tokens = w;
  out.output_tokens = o;
  out.prompt_token_total = t;
  if (usage.source != CacheMetricsSource::Estimated) {
    out.input_tokens = i;
    out.cache_read_tokens = r;
    out.cache_write_tokens = w;
    out.cache_metrics_source = usage.source;
  } else {
    std::uint64_t e = 0;
    const std::uint64_t reused = prepared.reused_prefix_bytes_estimate.value_or(0);
    // A missing history, an empty total or an empty prompt leaves the estimate at 0 and avoids a
    // division by zero.
    if (t != 0 && reused != 0 && prepared.prompt_bytes != 0) {
      // Applies the share of reused bytes to the tokens: 800 of 1000 bytes with 500 tokens gives
      // 400 read and 100 input. With 9999 of 10000 bytes and 100 tokens, 99.99 rounds to 100 and
      // is held at 99.
      double ratio = static_cast<double>(reused) / static_cast<double>(prepared.prompt_bytes);
      std::uint64_t x = to_u64_saturating(std::round(ratio * static_cast<double>(t)));
      // A partial reuse never claims the whole prompt.
      e = x >= t && reused < prepared.prompt_bytes ? t - 1 : std::min(x, t);
    }
    out.estimated_cache_read_tokens = e;
    out.estimated_cache_write_tokens = 0;
    out.cache_read_tokens = e;
    out.cache_write_tokens = 0;
    // Whatever is not estimated as read counts as input, including any writes reported, so input
    // and read still add up to the total.
    out.input_tokens = t - e;
    out.cache_metrics_source = CacheMetricsSource::Estimated;
  }
  out.warm_request = out.cache_read_tokens > 0;
  return out;
}

// Takes `p` by value so that its strings can be moved into the record. The prompt text itself is
// not carried over, only its size and hashes.
RequestCacheMetrics build_final_request_metrics(PreparedRequestMetrics p, const RequestMetricsIdentity& identity,
                                                const RequestMetricsFlags& flags, const RequestMetricsTimings& timings,
                                                const ResolvedCacheUsage& usage) {
  RequestCacheMetrics m;
  m.request_id = std::move(p.request_id);
  m.session_id = identity.session_id;
  m.provider = identity.provider;
  m.model = identity.model;
  m.turn_index = identity.turn_index;
  m.context_epoch = p.context_epoch;
  m.stable_prefix_hash = std::move(p.stable_prefix_hash);
  m.stable_prefix_bytes = p.stable_prefix_bytes;
  m.full_request_hash = std::move(p.full_request_hash);
  m.provider_messages_hash = std::move(p.provider_messages_hash);
  m.tool_defs_hash = std::move(p.tool_defs_hash);
  m.system_prompt_hash = std::move(p.system_prompt_hash);
  m.previous_request_hash = std::move(p.previous_request_hash);
  m.first_divergence_byte = p.first_divergence_byte;
  m.first_divergence_token_estimate = p.first_divergence_token_estimate;
  m.reused_prefix_bytes_estimate = p.reused_prefix_bytes_estimate;
  m.reused_prefix_tokens_estimate = p.reused_prefix_tokens_estimate;
  m.prompt_bytes = p.prompt_bytes;
  m.message_count = p.message_count;
  m.tool_count = p.tool_count;

  m.cache_metrics_source = usage.cache_metrics_source;
  m.provider_cache_read_tokens = usage.provider_cache_read_tokens;
  m.provider_cache_write_tokens = usage.provider_cache_write_tokens;
  m.estimated_cache_read_tokens = usage.estimated_cache_read_tokens;
  m.estimated_cache_write_tokens = usage.estimated_cache_write_tokens;
  m.cache_read_tokens = usage.cache_read_tokens;
  m.cache_write_tokens = usage.cache_write_tokens;
  m.input_tokens = usage.input_tokens;
  m.output_tokens = usage.output_tokens;
  m.prompt_token_total = usage.prompt_token_total;
  m.warm_request = usage.warm_request;

  const double read = static_cast<double>(usage.cache_read_tokens);
  const double hit_base = static_cast<double>(usage.input_tokens) + read;
  // The hit rate leaves cache writes out, the utilization below includes them. With 100 input, 300
  // read and 100 written they are 75 and 60 percent. A base of zero leaves the field unset.
  if (hit_base != 0) m.cache_read_hit_rate_pct = read * 100.0 / hit_base;
  const double use_base = hit_base + static_cast<double>(usage.cache_write_tokens);
  if (use_base != 0) m.cache_effective_utilization_pct = read * 100.0 / use_base;

  m.request_started_at_ms = timings.request_started_at_ms;
  m.first_stream_event_at_ms = timings.first_stream_event_at_ms;
  m.first_text_delta_at_ms = timings.first_text_delta_at_ms;
  m.finished_at_ms = timings.finished_at_ms;
  // The latencies are taken over as measured by the caller; only `ttft_ms` is worked out here.
  m.total_latency_ms = timings.total_latency_ms;
  m.tool_wait_ms = timings.tool_wait_ms;
  m.resume_latency_ms = timings.resume_latency_ms;
  // A response without any text delta has no time to first text, so the field stays unset rather
  // than 0.
  if (timings.first_text_delta_at_ms) {
    m.ttft_ms = non_negative(saturating_sub(*timings.first_text_delta_at_ms, timings.request_started_at_ms));
  }

  m.post_compaction = flags.post_compaction;
  m.system_prompt_mutated = flags.system_prompt_mutated;
  m.context_rewritten = flags.context_rewritten;
  m.request_rewritten = flags.request_rewritten;
  return m;
}

}  // namespace tamsu::monitor
