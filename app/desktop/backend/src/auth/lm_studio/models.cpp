/*
 * Turns the JSON of `lms ls`, `lms ps` and LM Studio's local HTTP server into installed models,
 * loaded instances and lists of loaded ids. Layouts and key spellings differ between these
 * sources, so the readers walk nested objects and take the first usable value from an ordered list
 * of keys. Ids are reduced to a common form before they are compared, which lets a variant or
 * numbered instance match its model. Unreadable command output becomes an AuthError, while a
 * failed HTTP list comes back as a sentence, so that loaded_model_ids_for_base_url can try its
 * other sources before giving up.
 */
#include "tamsu/desktop/auth/lm_studio/models.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>
#include <variant>

#include "../web_get.hpp"
#include "tamsu/core/http/status.hpp"
#include "tamsu/core/json/scan.hpp"
#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/desktop/auth/lm_studio/runner.hpp"
#include "tamsu/desktop/auth/lm_studio/server.hpp"
#include "tamsu/desktop/auth/local_server/flow.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::auth::lm_studio {

namespace text = core::text;
using nlohmann::json;

namespace {

// Counted in bytes, and enforced by sanitize_model_arg on requested ids; ids read from listings
// get only the character check.
constexpr std::size_t kMaxIdBytes = 220;
constexpr std::string_view kIdPunctuation = "-./:@_";

bool valid_model_id(std::string_view s) { return local_server::is_model_text(s, kIdPunctuation); }

// Rethrows the JSON library's exception as AuthError, the one type callers catch, and names the
// command whose output was bad.
json parse_output(std::string_view output, std::string_view command) {
  try {
    return json::parse(text::trim(output));
  } catch (const json::exception& e) {
    throw AuthError(fmt::format("Unable to read `{}` output: {}. Try updating LM Studio CLI.", command, e.what()));
  }
}

// The members the model rules read, over an object of a parsed tree; a
// scanned listing's objects offer the same two reads (core/json/scan.hpp).
class TreeObject {
 public:
  explicit TreeObject(const json& object) : object_(object) {}
  std::optional<std::string> string(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  // Accepts JSON integers from zero up. Numbers written as strings are not read here, unlike in
  // u64_field.
  std::optional<std::uint64_t> unsigned_integer(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end()) return std::nullopt;
    // The unsigned test comes first so that a value above the signed 64-bit range is never read as
    // int64_t, where it would look negative.
    if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
      return it->get<std::uint64_t>();
    }
    return std::nullopt;
  }

 private:
  // Borrowed, so a wrapper must not outlive the tree it reads; here wrappers are temporaries used
  // within one call.
  const json& object_;
};

// The key order is the priority. A missing, non-string or blank value moves on to the next key: a
// `displayName` of spaces with a `name` of ` A ` gives `A`.
template <class Object>
std::optional<std::string> first_text(const Object& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto value = object.string(key);
    if (!value) continue;
    std::string_view t = text::trim(*value);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// A missing or non-string type counts as chat; only the exact word `embedding`, in any case,
// excludes an object.
template <class Object>
bool is_chat_object(const Object& object) {
  auto type = object.string("type");
  return !(type && text::ascii_iequals(*type, "embedding"));
}

// A template, so that the quick scan and the full parse in parse_installed_models apply the same
// rules to an object.
template <class Object>
std::optional<DesktopLmStudioInstalledModel> installed_model_of(const Object& object) {
  if (!is_chat_object(object)) return std::nullopt;
  auto id = first_text(object, {"modelKey", "model_key", "key", "id", "identifier", "model", "name"});
  // Only the first non-blank id is judged: if it breaks the character rule the object is dropped,
  // even when a later key holds a usable one.
  if (!id || !valid_model_id(*id)) return std::nullopt;
  DesktopLmStudioInstalledModel model;
  model.id = *id;
  model.name = first_text(object, {"displayName", "display_name", "name", "label"}).value_or(*id);
  model.size = first_text(object, {"size", "fileSize", "file_size", "modelSize"});
  // A size given as text wins; byte counts are formatted only when there is none.
  if (!model.size) {
    for (const char* key : {"sizeBytes", "size_bytes", "fileSizeBytes", "file_size_bytes"}) {
      if (auto bytes = object.unsigned_integer(key)) {
        model.size = local_server::byte_size_text(*bytes);
        break;
      }
    }
  }
  model.path = first_text(object, {"path", "modelPath", "model_path", "filePath", "file_path"});
  // `type` comes last, so an object with no architecture but a type of `llm` shows `llm`.
  model.architecture = first_text(object, {"architecture", "arch", "modelArchitecture", "type"});
  return model;
}

// Ids are mostly ASCII: lowered without the Unicode tables then.
std::string lower_id(std::string_view id) {
  if (std::all_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return text::ascii_lower(id);
  }
  return text::to_lower_full(id);
}

void sort_unique(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Reduces the id before the checks and the duplicate search, so `org/name:2` and `org/name` leave
// one entry.
void add_loaded_id(std::optional<std::string> raw, std::vector<std::string>& ids) {
  if (!raw) return;
  std::string id = parsing::canonical_lm_studio_model_id(*raw);
  if (!valid_model_id(id) || parsing::is_lm_studio_embedding_model_id(id)) return;
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
}

// Joins the suffix as text before parsing, so a base path of `/v1` with `/models` gives
// `/v1/models`. The result has not been checked to be local yet; both endpoint functions do that
// afterwards.
tools::web::Url parse_base(std::string_view base_url, std::string_view suffix) {
  auto url = tools::web::Url::parse_whatwg(std::string(local_server::trimmed_base_url(base_url)) + std::string(suffix));
  if (!url) throw AuthError("LM Studio endpoint is not a valid URL.");
  return *url;
}

// The body of a list, or the sentence for why there is none.
asio::awaitable<std::variant<json, std::string>> fetch_list(std::string base_url, bool rest,
                                                            std::chrono::milliseconds limit) {
  const char* contact =
      rest ? "Unable to contact LM Studio REST model list: {}" : "Unable to contact LM Studio local server: {}";
  const char* status =
      rest ? "LM Studio REST model list returned an error: {}" : "LM Studio local server returned an error: {}";
  const char* read =
      rest ? "Unable to read LM Studio REST model list: {}" : "Unable to read LM Studio loaded models: {}";
  std::string url;
  try {
    // A malformed or refused address also becomes a sentence, so the caller handles it like a
    // failed request.
    url = (rest ? lm_studio_rest_models_endpoint(base_url) : lm_studio_models_endpoint(base_url)).text();
  } catch (const AuthError& e) {
    co_return std::string(e.what());
  }
  detail::WebGet get;
  get.url = url;
  get.limit = limit;
  auto answer = co_await detail::web_get(std::move(get));
  // The message is picked at run time by `rest`, and fmt checks format strings at compile time
  // unless they are wrapped in fmt::runtime.
  if (auto* error = std::get_if<std::string>(&answer)) co_return fmt::format(fmt::runtime(contact), *error);
  auto& got = std::get<detail::WebAnswer>(answer);
  if (got.status < 200 || got.status > 299) {
    co_return fmt::format(fmt::runtime(status), core::http::status_with_reason(got.status));
  }
  try {
    co_return json::parse(got.body);
  } catch (const json::exception& e) {
    co_return fmt::format(fmt::runtime(read), e.what());
  }
}

// `lms <verb> --json` run by `lms`.
asio::awaitable<RunCapture> run_lms_json(core::process::Command lms, std::string verb) {
  // Overwrites the arguments the command came with; only the rest of it is kept.
  lms.args = {verb, "--json"};
  // `lms ps` answers each readiness check quickly; `lms ls` may read many files.
  std::chrono::milliseconds limit = verb == "ps" ? kLookupLimit : kCommandLimit;
  co_return co_await run_command_capture(std::move(lms), "lms " + verb + " --json", limit);
}

// Asks for a command with no arguments because the overload above sets them.
asio::awaitable<RunCapture> run_lms_json(std::string verb) {
  std::vector<std::string> none;
  auto command = co_await lms_with(std::move(none));
  co_return co_await run_lms_json(std::move(command), std::move(verb));
}

}  // namespace

namespace parsing {

// Gate for model ids on their way to an `lms` command line. It returns the text chosen_model
// picks, not the raw input, and throws AuthError with a sentence for the broken rule.
std::string sanitize_model_arg(std::string_view model) {
  std::string_view t = local_server::chosen_model(model);
  if (t.size() > kMaxIdBytes) throw AuthError("Model id is too long.");
  if (!valid_model_id(t)) {
    throw AuthError("Model ids can only contain letters, numbers, slash, colon, dot, dash, underscore, or @.");
  }
  // The character rule allows dashes, so a leading one needs its own check; `lms` could take such
  // an id for an option.
  if (t.front() == '-') throw AuthError("Model ids cannot begin with '-'.");
  return std::string(t);
}

// Drops a numeric instance suffix, but only after an id with a slash: `org/name:2` becomes
// `org/name`, while `name:2` and `org/name:q4` stay whole. A bare trailing colon after such an id
// goes too, since all_of holds for an empty range.
std::string canonical_lm_studio_model_id(std::string_view id) {
  std::string_view t = text::trim(id);
  auto colon = t.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view before = t.substr(0, colon), after = t.substr(colon + 1);
    if (before.find('/') != std::string_view::npos && std::all_of(after.begin(), after.end(), text::is_ascii_digit)) {
      return std::string(before);
    }
  }
  return std::string(t);
}

// Drops the instance suffix first and then everything from the first `@`: `org/name@q4:2` becomes
// `org/name@q4`, then `org/name`. Without an `@`, find returns npos and substr keeps the whole
// text.
std::string lm_studio_model_match_key(std::string_view id) {
  std::string canonical = canonical_lm_studio_model_id(id);
  return canonical.substr(0, canonical.find('@'));
}

// Two variants of one model match each other, so unloading by model reaches all of its variants.
// Letter case counts.
bool lm_studio_model_ids_match(std::string_view a, std::string_view b) {
  return lm_studio_model_match_key(a) == lm_studio_model_match_key(b);
}

bool is_lm_studio_chat_model_object(const json& object) { return is_chat_object(TreeObject(object)); }

// Judges by name, for lists whose entries may lack a type. `embedding` and `embed-text` count
// anywhere in the id, but `embed-` only at its start, so `my-embed-x` passes as a chat model.
bool is_lm_studio_embedding_model_id(std::string_view id) {
  std::string lower = text::ascii_lower(text::trim(id));
  return lower.find("embedding") != std::string::npos || lower.find("embed-text") != std::string::npos ||
         lower.starts_with("text-embedding") || lower.starts_with("embed-") || lower.starts_with("nomic-embed");
}

std::optional<std::string> string_field(const json& object, std::initializer_list<const char*> keys) {
  return first_text(TreeObject(object), keys);
}

// Reads non-negative integers and decimal strings; a value it cannot use sends it on to the next
// key. `+4096` gives 4096, while `4k`, -1 and a number too large for 64 bits are passed over.
std::optional<std::uint64_t> u64_field(const json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
    if (it->is_string()) {
      std::string_view t = text::trim(it->get_ref<const std::string&>());
      // std::from_chars does not accept a leading plus sign.
      if (t.starts_with('+')) t.remove_prefix(1);
      if (t.empty() || !std::all_of(t.begin(), t.end(), text::is_ascii_digit)) continue;
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
      // An overflow sets ec, so the value is skipped rather than cut down.
      if (ec == std::errc() && end == t.data() + t.size()) return value;
    }
  }
  return std::nullopt;
}

// Looks in the object, then in its `config`, then in that one's `config`, until a length turns up
// or the chain ends. The outermost value wins.
std::optional<std::uint64_t> context_length_field(const json& object) {
  const json* at = &object;
  while (true) {
    if (auto n = u64_field(*at, {"contextLength", "context_length", "n_ctx"})) return n;
    auto config = at->find("config");
    if (config == at->end() || !config->is_object()) return std::nullopt;
    at = &*config;
  }
}

void collect_installed_models(const json& value, std::vector<DesktopLmStudioInstalledModel>& models) {
  local_server::walk_objects(value, [&](const json& object) {
    if (auto model = installed_model_of(TreeObject(object))) models.push_back(std::move(*model));
  });
}

// Tries the quick scan first and builds a full tree only if that fails; bad output raises
// AuthError from the second step.
std::vector<DesktopLmStudioInstalledModel> parse_installed_models(std::string_view output) {
  std::vector<DesktopLmStudioInstalledModel> found;
  auto visit = [&](const core::json::ScannedObject& object) {
    if (auto model = installed_model_of(object)) found.push_back(std::move(*model));
  };
  // `found` is not cleared before the fallback. A model the scan had already delivered would come
  // again from the tree, and the duplicate filter below drops the repeat.
  if (!core::json::scan_objects(text::trim(output), visit)) {
    json value = parse_output(output, "lms ls --json");
    collect_installed_models(value, found);
  }
  // The first record of an id wins; then ordered by the lower-case id.
  std::unordered_set<std::string_view> seen;
  seen.reserve(found.size());
  std::vector<std::pair<std::string, std::size_t>> keyed;
  keyed.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    // The set holds views into the ids in `found`, so `found` must stay unchanged until this loop
    // is done; the records are moved out only afterwards.
    if (!seen.insert(found[i].id).second) continue;
    // Pairs the lowered id with its index, so each id is lowered once instead of at every
    // comparison.
    keyed.emplace_back(lower_id(found[i].id), i);
  }
  // Stable, so ids that differ only in letter case keep their listing order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DesktopLmStudioInstalledModel> models;
  models.reserve(keyed.size());
  for (const auto& entry : keyed) models.push_back(std::move(found[entry.second]));
  return models;
}

// Separates the name of an instance from the model it runs: modelKey `org/name@q4` with identifier
// `chat` gives model_key `org/name` and identifier `chat`. Without an identifier the raw model
// text stands in for it.
void collect_loaded_model_instances(const json& value, std::vector<LmStudioLoadedModelInstance>& instances) {
  local_server::walk_objects(value, [&](const json& object) {
    if (!is_lm_studio_chat_model_object(object)) return;
    auto raw = string_field(object, {"modelKey", "model_key", "indexedModelIdentifier", "path", "key", "model"});
    if (!raw) return;
    LmStudioLoadedModelInstance instance;
    instance.identifier = string_field(object, {"identifier", "id"}).value_or(*raw);
    instance.model_key = lm_studio_model_match_key(*raw);
    // Both values must pass, because identifiers from here end up as arguments of `lms unload`.
    if (!valid_model_id(instance.model_key) || !valid_model_id(instance.identifier)) return;
    instance.loaded_context_length = context_length_field(object);
    instance.max_context_length = u64_field(
        object, {"maxContextLength", "max_context_length", "max_context", "maxContextTokens", "max_context_tokens"});
    instances.push_back(std::move(instance));
  });
}

std::vector<LmStudioLoadedModelInstance> parse_loaded_model_instances(std::string_view output) {
  json value = parse_output(output, "lms ps --json");
  std::vector<LmStudioLoadedModelInstance> instances;
  collect_loaded_model_instances(value, instances);
  // Sorting brings equal identifiers together for std::unique, and stability makes the first
  // record of each one survive. Two instances of one model under different identifiers both stay.
  std::stable_sort(instances.begin(), instances.end(),
                   [](const auto& a, const auto& b) { return a.identifier < b.identifier; });
  instances.erase(std::unique(instances.begin(), instances.end(),
                              [](const auto& a, const auto& b) { return a.identifier == b.identifier; }),
                  instances.end());
  return instances;
}

// Wants the model rather than the instance, so `identifier` is the last key tried.
void collect_model_ids(const json& value, std::vector<std::string>& ids) {
  local_server::walk_objects(value, [&](const json& object) {
    if (!is_lm_studio_chat_model_object(object)) return;
    add_loaded_id(string_field(object, {"modelKey", "model_key", "indexedModelIdentifier", "path", "key", "id", "model",
                                        "identifier"}),
                  ids);
  });
}

std::vector<std::string> parse_model_ids(std::string_view output) {
  json value = parse_output(output, "lms ps --json");
  std::vector<std::string> ids;
  collect_model_ids(value, ids);
  sort_unique(ids);
  return ids;
}

// This list can also hold models that are not loaded, so an object counts only with a non-empty
// `loaded_instances` array.
void collect_rest_loaded_llm_model_ids(const json& value, std::vector<std::string>& ids) {
  local_server::walk_objects(value, [&](const json& object) {
    auto loaded = object.find("loaded_instances");
    if (loaded == object.end() || !loaded->is_array() || loaded->empty()) return;
    if (!is_lm_studio_chat_model_object(object)) return;
    add_loaded_id(
        string_field(object, {"key", "modelKey", "model_key", "indexedModelIdentifier", "path", "id", "model"}), ids);
  });
}

// Searches the tree for objects that name the model and returns the largest maximum among them, or
// nothing. An object that matches and has a maximum answers for its whole subtree. For two
// matching array entries with 4096 and 8192 the result is 8192.
std::optional<std::uint64_t> model_max_context_length_from_value(const json& value, std::string_view model) {
  // A missing value never beats a present one, so an unreported maximum does not turn into 0.
  auto larger = [](std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::optional<std::uint64_t>(std::max(*a, *b));
  };
  if (value.is_array()) {
    std::optional<std::uint64_t> best;
    for (const auto& element : value) best = larger(best, model_max_context_length_from_value(element, model));
    return best;
  }
  if (!value.is_object()) return std::nullopt;
  if (is_lm_studio_chat_model_object(value)) {
    bool refers = false;
    for (const char* key : {"modelKey", "model_key", "indexedModelIdentifier", "path", "key", "id", "model",
                            "identifier", "selectedVariant", "selected_variant"}) {
      auto it = value.find(key);
      if (it != value.end() && it->is_string() && lm_studio_model_ids_match(it->get_ref<const std::string&>(), model)) {
        refers = true;
        break;
      }
    }
    // The requested id may appear only among the entry's variants; one matching string there is
    // enough.
    if (!refers) {
      auto variants = value.find("variants");
      if (variants != value.end() && variants->is_array()) {
        for (const auto& v : *variants) {
          if (v.is_string() && lm_studio_model_ids_match(v.get_ref<const std::string&>(), model)) refers = true;
        }
      }
    }
    // A match without a usable maximum falls through to the members, where a nested object has to
    // name the model itself to count.
    if (refers) {
      if (auto max = u64_field(value, {"maxContextLength", "max_context_length", "max_context", "maxContextTokens",
                                       "max_context_tokens"})) {
        return max;
      }
    }
  }
  std::optional<std::uint64_t> best;
  for (const auto& [key, member] : value.items()) {
    if (member.is_array() || member.is_object())
      best = larger(best, model_max_context_length_from_value(member, model));
  }
  return best;
}

// Returns the text between the marker and the first closing div after it, so a nested div cuts it
// short. Nothing comes back when either end is absent.
std::optional<std::string> extract_after(std::string_view in, std::string_view marker) {
  auto at = in.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = in.substr(at + marker.size());
  auto end = rest.find("</div>");
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, end));
}

}  // namespace parsing

tools::web::Url lm_studio_models_endpoint(std::string_view base_url) {
  return validate_lm_studio_local_url(parse_base(base_url, "/models"));
}

// with_path replaces the base's own path, so a base ending in `/v1` leads to `/api/v1/models`. The
// local check runs last, on the address that will really be asked.
tools::web::Url lm_studio_rest_models_endpoint(std::string_view base_url) {
  auto url = parse_base(base_url, "");
  auto rest = url.with_path("/api/v1/models");
  if (!rest) throw AuthError("LM Studio endpoint is not a valid URL.");
  return validate_lm_studio_local_url(*rest);
}

asio::awaitable<std::vector<LmStudioLoadedModelInstance>> fetch_lms_ps_instances() {
  auto capture = co_await run_lms_json("ps");
  co_return parsing::parse_loaded_model_instances(capture.raw_stdout);
}

// Merges the ids from the server and from `lms ps`. An empty list means a source answered with
// nothing loaded; text comes back only when no source answered.
asio::awaitable<IdsOrFailure> loaded_model_ids_for_base_url(std::string base_url, std::chrono::milliseconds limit) {
  std::vector<std::string> ids, failures;
  bool answered = false;
  auto rest = co_await fetch_list(base_url, true, limit);
  if (auto* body = std::get_if<json>(&rest)) {
    std::vector<std::string> found;
    parsing::collect_rest_loaded_llm_model_ids(*body, found);
    ids.insert(ids.end(), found.begin(), found.end());
    answered = true;
  } else {
    // Asked only after the REST list has failed, because this list has no loaded marker that is
    // read here.
    auto openai = co_await fetch_list(base_url, false, limit);
    if (auto* body = std::get_if<json>(&openai)) {
      auto data = body->find("data");
      // A body of another shape adds no ids but still counts as an answer. Calling find on a
      // non-object is allowed and returns end().
      if (body->is_object() && data != body->end() && data->is_array()) {
        for (const auto& entry : *data) {
          if (!entry.is_object()) continue;
          auto id = entry.find("id");
          if (id == entry.end() || !id->is_string()) continue;
          std::string_view t = text::trim(id->get_ref<const std::string&>());
          // Only the id is read from these entries, so embedding models are recognised by name.
          if (t.empty() || parsing::is_lm_studio_embedding_model_id(t)) continue;
          ids.push_back(parsing::canonical_lm_studio_model_id(t));
        }
      }
      answered = true;
    } else {
      failures.push_back(std::get<std::string>(rest) + " " + std::get<std::string>(openai));
    }
  }
  // Without LM Studio there is no `lms`: asked every time the models are listed, so no exception for it.
  auto find = [] { return find_lms_command(); };
  std::optional<core::process::Command> lms = co_await tools::run_blocking_as_thrown(std::move(find));
  // A missing `lms` is only noted; the note shows up only if the server did not answer either.
  if (!lms) {
    failures.push_back(kLmsNotFound);
  } else {
    try {
      // Runs even when the server has answered, so the result is the union of both.
      auto capture = co_await run_lms_json(std::move(*lms), "ps");
      auto found = parsing::parse_model_ids(capture.raw_stdout);
      ids.insert(ids.end(), found.begin(), found.end());
      answered = true;
    } catch (const AuthError& e) {
      failures.push_back(e.what());
    }
  }
  // One answer is enough: failures gathered from the other sources are then dropped.
  if (!answered) {
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : " ") + f;
    co_return joined;
  }
  // The server and `lms ps` can name the same model, so duplicates are removed after merging.
  sort_unique(ids);
  co_return ids;
}

asio::awaitable<std::vector<DesktopLmStudioInstalledModel>> desktop_lm_studio_installed_models() {
  auto capture = co_await run_lms_json("ls");
  co_return parsing::parse_installed_models(capture.raw_stdout);
}

}  // namespace tamsu::desktop::auth::lm_studio
