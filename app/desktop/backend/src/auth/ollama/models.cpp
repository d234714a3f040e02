/*
 * Lists, loads, stops, pulls and deletes Ollama models over the server's HTTP API. Model names are
 * validated before a request is built, and embedding models are refused or filtered out because
 * only chat models are handled here. Names are compared in a canonical form with an explicit tag,
 * so "abc" and "abc:latest" count as the same model. Changes go through send_model_request, which
 * turns transport errors and non-2xx answers into AuthError, while the running list reports its
 * failures as a value.
 */
#include "tamsu/desktop/auth/ollama/models.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <variant>

#include "../web_get.hpp"
#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/desktop/auth/local_server/flow.hpp"
#include "tamsu/desktop/auth/ollama/parsing.hpp"

namespace tamsu::desktop::auth::ollama {

namespace text = core::text;
using nlohmann::json;

namespace {

// Twenty minutes, because loading or pulling a large model can take long before the single answer
// arrives.
constexpr std::chrono::seconds kModelRequestLimit{1200};
constexpr std::chrono::seconds kDeleteLimit{60};

// The punctuation allowed in names besides ASCII letters and digits; '/' separates a namespace and
// ':' a tag.
constexpr std::string_view kNamePunctuation = ".-_/:";

bool valid_model_text(std::string_view s) { return local_server::is_model_text(s, kNamePunctuation); }

// A non-object, a missing key, a value that is not a string and a blank string all give no value,
// so callers need no separate empty check.
std::optional<std::string> trimmed_string_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string t(text::trim(it->get<std::string>()));
  if (t.empty()) return std::nullopt;
  return t;
}

// Text sizes win over numeric ones and are passed on as written. A number is taken as bytes and
// formatted, so {"size": 1536} gives "1.50 KB".
std::optional<std::string> size_text(const json& object) {
  if (auto s = parsing::string_field(object, {"size", "fileSize", "file_size", "modelSize"})) return s;
  for (const char* key : {"size", "sizeBytes", "size_bytes", "fileSizeBytes", "file_size_bytes"}) {
    auto it = object.find(key);
    if (it != object.end() && it->is_number_unsigned()) return local_server::byte_size_text(it->get<std::uint64_t>());
    // The JSON library stores signed and unsigned integers as different types, so both are
    // handled. A negative number is passed over and the next key tried.
    if (it != object.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      return local_server::byte_size_text(static_cast<std::uint64_t>(it->get<std::int64_t>()));
    }
  }
  return std::nullopt;
}

// Sorting ignores case but the duplicate test does not, so neighbours that differ only in case are
// both kept. The sort is stable, so of two neighbours with the same key the one that came first in
// the input stays.
template <class T, class Key>
void sort_and_dedupe(std::vector<T>& items, Key key) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const T& a, const T& b) { return text::to_lower_full(key(a)) < text::to_lower_full(key(b)); });
  std::vector<T> kept;
  for (auto& item : items) {
    // Compares with the last kept item, because the earlier elements of `items` may already have
    // been moved from.
    if (!kept.empty() && key(kept.back()) == key(item)) continue;
    kept.push_back(std::move(item));
  }
  items = std::move(kept);
}

// Gives ensure_server_running the port from the URL; an address that cannot be parsed yields no
// port.
std::optional<std::uint32_t> written_port(const std::string& base_url) {
  auto url = tools::web::Url::parse_whatwg(base_url);
  if (!url) return std::nullopt;
  return url->port();
}

// `path` is a view held by a coroutine, so its text must live until the request has been built;
// the callers here pass string literals.
asio::awaitable<DesktopOllamaCommandResult> send_model_request(std::string base_url, std::string method,
                                                               std::string_view path, json body, std::string label,
                                                               std::chrono::milliseconds limit) {
  auto endpoint = ollama_api_endpoint(base_url, path);
  detail::WebGet request;
  request.url = endpoint.text();
  request.method = std::move(method);
  request.body = body.dump();
  request.limit = limit;
  // 16 << 20 is 16777216 bytes, or 16 MiB.
  request.max_body = 16u << 20;
  auto answer = co_await detail::web_get(std::move(request));
  // The string alternative means no HTTP answer was obtained; an answer with an error status is
  // handled further down.
  if (auto* error = std::get_if<std::string>(&answer))
    throw AuthError(fmt::format("Unable to run `{}`: {}", label, *error));
  auto& got = std::get<detail::WebAnswer>(answer);
  // Cleaned before the status check, because the error message quotes the body too.
  std::string cleaned = parsing::clean_command_output(got.body);
  if (got.status < 200 || got.status > 299) throw AuthError(fmt::format("`{}` failed: {}", label, cleaned));
  // The HTTP status takes the place of an exit code, so success here is 200 to 299 and not 0.
  co_return DesktopOllamaCommandResult{label, got.status, cleaned, ""};
}

// With an empty prompt Ollama generates no text and only applies `keep_alive`: a duration loads
// the model and keeps it for that long, 0 unloads it. Turning streaming off gives one JSON answer
// instead of a series.
json generate_body(json keep_alive, const std::string& model) {
  json body = json::object();
  body["keep_alive"] = std::move(keep_alive);
  body["model"] = model;
  body["prompt"] = "";
  body["stream"] = false;
  return body;
}

asio::awaitable<DesktopOllamaCommandResult> stop_ollama_model_command(std::string base_url, std::string model) {
  std::string label = "POST /api/generate stop " + model;
  co_return co_await send_model_request(base_url, "POST", "/api/generate", generate_body(0, model), label,
                                        kModelRequestLimit);
}

}  // namespace

namespace parsing {

// Trims the name and throws if it is blank, too long or contains other characters. The result is
// then usable in request bodies, labels and URL paths.
std::string sanitize_model_arg(std::string_view model) {
  std::string_view t = local_server::chosen_model(model);
  if (!valid_model_text(t)) {
    throw AuthError("Model names may only contain letters, numbers, '.', '-', '_', '/', and ':'.");
  }
  return std::string(t);
}

// Adds the embedding check to sanitize_model_arg; the load, stop, pull and delete commands all go
// through it.
std::string sanitize_chat_model_arg(std::string_view model) {
  std::string valid = sanitize_model_arg(model);
  if (is_embedding_model_id(valid)) {
    throw AuthError(
        fmt::format("`{}` is an embedding model and cannot be used for chat. Choose a chat model instead.", valid));
  }
  return valid;
}

// "embed" may occur anywhere in the family, but "bert" must be the whole name.
bool is_embedding_family(std::string_view family) {
  std::string lower = text::ascii_lower(text::trim(family));
  return lower.find("embed") != std::string::npos || lower == "bert";
}

bool is_embedding_model_id(std::string_view id) {
  std::string lower = text::ascii_lower(text::trim(id));
  auto slash = lower.rfind('/');
  // Only the part after the last slash is judged: "library/bge-m3" is tested as "bge-m3" and
  // matches, while "embed-team/abc" is tested as "abc" and does not.
  std::string_view last =
      slash == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(slash + 1);
  for (const char* part : {"embedding", "embed-text", "-embed"}) {
    if (last.find(part) != std::string_view::npos) return true;
  }
  // Matched at the start only, since short pieces such as "bge-" could occur inside the name of a
  // chat model.
  for (const char* prefix : {"text-embedding", "embed-", "nomic-embed", "mxbai-embed", "all-minilm", "bge-", "bge_",
                             "paraphrase-", "snowflake-arctic-embed"}) {
    if (last.starts_with(prefix)) return true;
  }
  return false;
}

// Adds the tag Ollama assumes when none is given: "abc" becomes "abc:latest" and "abc:8b" stays.
// Blank input gives an empty string, not a bare tag.
std::string canonical_ollama_model_id(std::string_view name) {
  std::string t(text::trim(name));
  if (t.empty() || t.find(':') != std::string::npos) return t;
  return t + ":latest";
}

// The order of `keys` is the priority: the first key with a non-blank string wins.
std::optional<std::string> string_field(const json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto value = trimmed_string_member(object, key)) return value;
  }
  return std::nullopt;
}

// Rejects an object if its name, its family or any entry in its family list points to an embedding
// model. An object without a name can pass, so callers check for an id themselves.
bool is_ollama_chat_model_object(const json& object) {
  if (is_embedding_model_id(string_field(object, {"model", "name", "id"}).value_or(""))) return false;
  auto details = object.find("details");
  if (details != object.end() && details->is_object()) {
    if (auto family = trimmed_string_member(*details, "family"); family && is_embedding_family(*family)) return false;
    auto families = details->find("families");
    if (families != details->end() && families->is_array()) {
      for (const auto& f : *families) {
        if (f.is_string() && is_embedding_family(f.get<std::string>())) return false;
      }
    }
  }
  return true;
}

// Appends to `ids`, keeping what is there and skipping names already present. Objects without a
// model, name or id string are ignored.
void collect_ollama_model_ids(const json& value, std::vector<std::string>& ids) {
  local_server::walk_objects(value, [&](const json& object) {
    if (!is_ollama_chat_model_object(object)) return;
    auto id = string_field(object, {"model", "name", "id"});
    if (!id) return;
    std::string canonical = canonical_ollama_model_id(*id);
    // The canonical form is checked because the added tag counts towards the length: an untagged
    // name of 215 bytes grows to 222 and is over the limit of 220.
    if (!valid_model_text(canonical) || std::find(ids.begin(), ids.end(), canonical) != ids.end()) return;
    ids.push_back(std::move(canonical));
  });
}

// Applies the same filters as collect_ollama_model_ids but keeps duplicates, which installed_of
// removes after sorting.
void collect_installed_models(const json& value, std::vector<DesktopOllamaInstalledModel>& models) {
  local_server::walk_objects(value, [&](const json& object) {
    if (!is_ollama_chat_model_object(object)) return;
    auto id = string_field(object, {"model", "name", "id"});
    if (!id) return;
    std::string canonical = canonical_ollama_model_id(*id);
    if (!valid_model_text(canonical)) return;
    DesktopOllamaInstalledModel model;
    model.id = canonical;
    model.name = canonical;
    model.size = size_text(object);
    // Details are optional; without them the family, parameter size and quantization stay empty.
    auto details = object.find("details");
    if (details != object.end() && details->is_object()) {
      model.family = trimmed_string_member(*details, "family");
      model.parameter_size = trimmed_string_member(*details, "parameter_size");
      model.quantization = trimmed_string_member(*details, "quantization_level");
    }
    model.modified_at = trimmed_string_member(object, "modified_at");
    models.push_back(std::move(model));
  });
}

std::vector<std::string> filter_running_model_ids_to_installed(
    std::vector<std::string> running, const std::vector<DesktopOllamaInstalledModel>& installed) {
  std::set<std::string> known;
  // Both sides are made canonical, so a running "abc" matches an installed "abc:latest". The ids
  // kept retain the spelling they came with.
  for (const auto& m : installed) known.insert(canonical_ollama_model_id(m.id));
  std::vector<std::string> kept;
  for (auto& id : running) {
    if (known.count(canonical_ollama_model_id(id))) kept.push_back(std::move(id));
  }
  sort_and_dedupe(kept, [](const std::string& s) -> const std::string& { return s; });
  return kept;
}

}  // namespace parsing

namespace {

constexpr const char* kInstalledLabel = "Ollama installed model list";

// Sorting by id brings equal ids next to each other, which the duplicate check relies on.
std::vector<DesktopOllamaInstalledModel> installed_of(const json& tags) {
  std::vector<DesktopOllamaInstalledModel> models;
  parsing::collect_installed_models(tags, models);
  sort_and_dedupe(models, [](const DesktopOllamaInstalledModel& m) -> const std::string& { return m.id; });
  return models;
}

}  // namespace

asio::awaitable<std::vector<DesktopOllamaInstalledModel>> installed_models_for_base_url(
    std::string base_url, std::optional<std::chrono::milliseconds> limit) {
  auto endpoint = ollama_api_endpoint(base_url, "/api/tags");
  auto answer = co_await get_ollama_json(endpoint, kInstalledLabel, limit);
  co_return installed_of(answer);
}

// Asks for the running models first and then for the installed ones, and returns only ids found in
// both. If either request fails, its message is returned instead of a partial list.
asio::awaitable<IdsOrFailure> running_model_ids_for_base_url(std::string base_url,
                                                             std::optional<std::chrono::milliseconds> limit) {
  auto ps_endpoint = ollama_api_endpoint(base_url, "/api/ps");
  auto ps = co_await read_ollama_json(ps_endpoint, "Ollama running model list", limit);
  if (auto* failure = std::get_if<std::string>(&ps)) co_return std::move(*failure);
  std::vector<std::string> running;
  parsing::collect_ollama_model_ids(std::get<json>(ps), running);
  auto tags_endpoint = ollama_api_endpoint(base_url, "/api/tags");
  auto tags = co_await read_ollama_json(tags_endpoint, kInstalledLabel, limit);
  if (auto* failure = std::get_if<std::string>(&tags)) co_return std::move(*failure);
  co_return parsing::filter_running_model_ids_to_installed(std::move(running), installed_of(std::get<json>(tags)));
}

asio::awaitable<DesktopOllamaCommandResult> desktop_ollama_load_model(std::string base_url, std::string model) {
  // Validated first, so a bad name throws before a server is started for it.
  std::string valid = parsing::sanitize_chat_model_arg(model);
  co_await ensure_server_running(written_port(base_url));
  // Asks Ollama to keep the model in memory for 30 minutes after this request.
  co_return co_await send_model_request(base_url, "POST", "/api/generate", generate_body("30m", valid),
                                        "POST /api/generate load " + valid, kModelRequestLimit);
}

// Does not call ensure_server_running, unlike load, pull and delete: with no server up, there is
// no loaded model to stop.
asio::awaitable<DesktopOllamaCommandResult> desktop_ollama_stop_model(std::string base_url, std::string model) {
  std::string valid = parsing::sanitize_chat_model_arg(model);
  co_return co_await stop_ollama_model_command(base_url, valid);
}

asio::awaitable<DesktopOllamaCommandResult> desktop_ollama_pull_model(std::string base_url, std::string model) {
  std::string valid = parsing::sanitize_chat_model_arg(model);
  co_await ensure_server_running(written_port(base_url));
  json body = json::object();
  body["model"] = valid;
  // Without streaming the answer comes only once the pull has ended, so kModelRequestLimit has to
  // cover the whole download.
  body["stream"] = false;
  co_return co_await send_model_request(base_url, "POST", "/api/pull", std::move(body), "POST /api/pull " + valid,
                                        kModelRequestLimit);
}

// Unloads the model if it is running, then deletes it, and reports both steps as one result.
asio::awaitable<DesktopOllamaCommandResult> desktop_ollama_delete_model(std::string base_url, std::string model) {
  std::string valid = parsing::sanitize_chat_model_arg(model);
  co_await ensure_server_running(written_port(base_url));
  std::optional<DesktopOllamaCommandResult> stopped;
  const std::string target = parsing::canonical_ollama_model_id(valid);
  auto listing = running_model_ids_for_base_url(base_url);
  for (const auto& id : ids_or_throw(co_await std::move(listing))) {
    // Compared in canonical form, so deleting "abc" also stops a running "abc:latest".
    if (parsing::canonical_ollama_model_id(id) == target) {
      // If stopping fails this throws, and the delete request is not sent.
      stopped = co_await stop_ollama_model_command(base_url, valid);
      break;
    }
  }
  json body = json::object();
  body["model"] = valid;
  auto deleted = co_await send_model_request(base_url, "DELETE", "/api/delete", std::move(body),
                                             "DELETE /api/delete " + valid, kDeleteLimit);
  DesktopOllamaCommandResult combined;
  // Joined like a shell line when two requests were made; otherwise it is the delete label alone.
  combined.command = stopped ? stopped->command + " && " + deleted.command : deleted.command;
  // Fixed sentences replace the API's answers, so the reader sees what happened and not raw JSON.
  combined.stdout_text = stopped ? fmt::format("Stopped running copy of {}.\nDeleted {} from Ollama.", valid, valid)
                                 : fmt::format("Deleted {} from Ollama.", valid);
  std::vector<std::string> errors;
  if (stopped && !text::is_blank(stopped->stderr_text)) errors.emplace_back(text::trim(stopped->stderr_text));
  if (!text::is_blank(deleted.stderr_text)) errors.emplace_back(text::trim(deleted.stderr_text));
  for (std::size_t i = 0; i < errors.size(); ++i) combined.stderr_text += (i ? "\n" : "") + errors[i];
  // The status is that of the delete, as a failed stop would already have thrown.
  combined.status_code = deleted.status_code;
  co_return combined;
}

}  // namespace tamsu::desktop::auth::ollama
