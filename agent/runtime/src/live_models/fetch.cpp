// Live model-list requests: one short GET per provider, all at once.

#include <algorithm>
#include <atomic>
#include <memory>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tamsu/core/http/status.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/copilot_profile.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/credentials/sources.hpp"
#include "tamsu/runtime/live_models.hpp"
#include "tamsu/runtime/model_resolution.hpp"
#include "tamsu/runtime/provider_config.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::runtime::live_models {

namespace {

using core::http::HttpRequest;
using core::settings::Settings;
using nlohmann::json;
using Ids = std::vector<std::string>;

// The exchange runs on the blocking pool; its failure comes back as a value so
// the pool's generic "background task failed" never replaces the reason, and
// an endpoint nobody listens on (the usual local server) costs no unwinding.
using Fetched = std::variant<json, std::string>;

Fetched get_json(const ModelListClient& client, HttpRequest request) {
  // The token below belongs to this call and nothing here cancels it, so the time limit is what
  // the exchange has to end it early.
  request.total_timeout = client.total_timeout;
  const core::CancellationToken cancel;
  auto sent = client.http.send(std::move(request), cancel);
  if (!sent) return sent.error().message();
  auto& response = sent.response();
  if (response.status() < 200 || response.status() > 299) {
    // list_failure_sentence reads the "HTTP " prefix and the three digits after it, so this format
    // and that parser must change together.
    return "HTTP " + core::http::status_with_reason(response.status());
  }
  std::string body;
  auto append = [&body](std::string_view data) {
    body.append(data);
    return true;
  };
  if (auto failed = response.read_body(append)) return failed->message();
  // With exceptions off, malformed input gives a discarded value instead of a throw.
  json parsed = json::parse(body, nullptr, false);
  // The explicit std::string picks the error alternative, since a bare literal converts to json as
  // well. list_failure_sentence compares this exact text.
  if (parsed.is_discarded()) return std::string("response is not JSON");
  return parsed;
}

// Takes a factory instead of a client, so the client is built inside the job, on the pool, and a
// throw while building it also becomes an error value. The job owns the factory and the request,
// and so does not depend on the caller's locals.
template <class MakeClient>
asio::awaitable<Fetched> fetch_json(MakeClient make_client, HttpRequest request) {
  auto job = [make_client = std::move(make_client), request = std::move(request)]() -> Fetched {
    try {
      return get_json(make_client(), request);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  co_return co_await tools::run_blocking(std::move(job));
}

// The ids of the answer's array member's elements (none when it is not an
// array), or why there was no answer.
ListedIds ids_of(Fetched fetched, const char* member) {
  // An error passes through as text, while a body without the expected array gives an empty list;
  // fetch_shared reports the two differently.
  if (auto* error = std::get_if<std::string>(&fetched)) return std::move(*error);
  const json& body = std::get<json>(fetched);
  Ids ids;
  const auto list = body.is_object() ? body.find(member) : body.end();
  if (list == body.end() || !list->is_array()) return ids;
  for (const auto& element : *list) {
    if (auto id = model_id_from_json_object(element)) ids.push_back(std::move(*id));
  }
  return ids;
}

// A model without a methods array counts as unable to generate, which keeps entries of unknown
// ability out of the list.
bool can_generate_content(const json& model) {
  if (!model.is_object()) return false;
  const auto methods = model.find("supportedGenerationMethods");
  if (methods == model.end() || !methods->is_array()) return false;
  return std::any_of(methods->begin(), methods->end(), [](const json& method) {
    return method.is_string() && core::text::ascii_iequals(method.get_ref<const std::string&>(), "generateContent");
  });
}

HttpRequest get_request(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// What one pool job works out for a provider before the request is built; an empty `auth` means no
// credential was resolved.
struct ProviderPlan {
  std::optional<login::ResolvedProviderAuth> auth;
  std::optional<std::string> override_base_url;
};

// None when no list is asked for (no credential where one is needed, a sign-in the list would refuse).
asio::awaitable<std::optional<ListedIds>> fetch_raw_for_provider(std::shared_ptr<const Settings> settings,
                                                                 std::string provider, LiveModelOrigins origins) {
  // An unknown provider is handled like one without a list: it is asked only if the settings give
  // it a base URL.
  const login::ProviderMeta* meta = login::find_provider(provider);
  const login::ModelList list = meta ? meta->model_list : login::ModelList::None;
  if (list == login::ModelList::CopilotCache) {
    auto cached_job = [] { return login::github_copilot_cached_models(); };
    Ids cached = co_await tools::run_blocking(std::move(cached_job));
    co_return ListedIds(std::move(cached));
  }
  // Both lookups run together on the blocking pool, so the coroutine's own thread does not wait
  // for them. The job shares ownership of the settings.
  auto plan_job = [settings, provider] {
    return ProviderPlan{resolve_provider_auth_with_settings(*settings, provider),
                        provider_override_base_url(*settings, provider)};
  };
  ProviderPlan plan = co_await tools::run_blocking(std::move(plan_job));
  const std::string credential = plan.auth ? plan.auth->credential : std::string();
  const auto& override_url = plan.override_base_url;

  std::optional<std::string> compatible_base;
  switch (list) {
    case login::ModelList::OpenAiCompatible: {
      // A subscription's sign-in token (ChatGPT's) is not an API key; the public list would refuse it.
      const bool api_key_or_none = !plan.auth || plan.auth->method == login::ProviderAuthMethod::ApiKey;
      if (!override_url && !api_key_or_none) co_return std::nullopt;
      // `meta` cannot be null here, because a null one yields ModelList::None above. The override
      // replaces both the origin and the models path, so it must already hold any version part;
      // "/models" is added later.
      compatible_base = override_url.value_or(origins.api_origin(provider) + std::string(meta->models_path));
      break;
    }
    case login::ModelList::LocalServer:
      compatible_base = override_url.value_or(origins.local_base_url(provider));
      break;
    case login::ModelList::Google:
      // Google and Anthropic use their own headers and paths, so they return through their own
      // fetchers; without a credential no request is made.
      if (!plan.auth) co_return std::nullopt;
      co_return co_await fetch_google_model_ids(credential, origins.api_origin(provider));
    case login::ModelList::Anthropic:
      if (!plan.auth) co_return std::nullopt;
      co_return co_await fetch_anthropic_model_ids(credential, plan.auth->method, origins.api_origin(provider));
    case login::ModelList::None:
    // The Copilot cache has returned above, so in practice this serves ModelList::None, where an
    // override URL is the one way to get a list.
    case login::ModelList::CopilotCache: compatible_base = override_url; break;
  }
  if (!compatible_base) co_return std::nullopt;
  co_return co_await fetch_openai_compatible_model_ids(*compatible_base, credential, origins.loopback_limit);
}

// The per-provider answer on settings already shared by a concurrent fetch.
asio::awaitable<ProviderLiveModels> fetch_shared(std::shared_ptr<const Settings> settings, std::string provider,
                                                 LiveModelOrigins origins) {
  // Ends in one of three states: model_ids set, failure set, or neither when no list was asked for
  // or something threw. The answer keeps the provider name as given, not the normalized one,
  // because authenticated_model_choices matches answers by that name.
  ProviderLiveModels answer{provider, std::nullopt};
  try {
    const std::string normalized = login::normalize_provider_for_model_selection(provider);
    std::optional<ListedIds> raw = co_await fetch_raw_for_provider(settings, normalized, std::move(origins));
    if (raw) {
      if (auto* reason = std::get_if<std::string>(&*raw)) {
        answer.failure = list_failure_sentence(*reason, login::is_local_openai_provider(normalized));
      } else {
        // An answer whose ids are all filtered out counts as a failure, so model_ids is never an
        // empty list here.
        Ids cleaned = sanitize_model_ids_for_provider(*settings, normalized, std::get<Ids>(std::move(*raw)));
        if (cleaned.empty())
          answer.failure = std::string(kNoListedModels);
        else
          answer.model_ids = std::move(cleaned);
      }
    }
  } catch (...) {
    // A list that cannot be had is absent; the caller keeps the catalogue.
  }
  co_return answer;
}

}  // namespace

// Turns the reason strings of get_json into sentences for the user. "HTTP 503 Service Unavailable"
// gives the code "503" and the general sentence with that number, while 401, 403 and 429 have
// their own.
std::string list_failure_sentence(std::string_view reason, bool local) {
  if (reason.starts_with("HTTP ")) {
    std::string_view code = reason.substr(5, 3);
    if (code == "401" || code == "403") return "The provider refused the saved key.";
    if (code == "429") return "The provider is limiting requests; try again in a moment.";
    // The code is shown only when it is three digits, so no stray text from a malformed reason
    // reaches the sentence.
    if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return "The provider answered with an error (HTTP " + std::string(code) + ").";
    return "The provider answered with an error.";
  }
  // Whatever is left, such as a failed connection, a timeout or an exception's text, counts as no
  // answer, and only the advice differs between local and remote.
  if (reason == "response is not JSON") return "The provider's answer was not a model list.";
  return local ? "The local server does not answer; start it first."
               : "The provider could not be reached; check the network.";
}

// An origin given by the caller wins over the provider table; a provider found in neither gives an
// empty string.
std::string LiveModelOrigins::api_origin(std::string_view provider) const {
  if (auto given = api.find(provider); given != api.end()) return given->second;
  const auto* meta = login::find_provider(provider);
  return meta ? std::string(meta->api_origin) : std::string();
}

// Same order as api_origin: the caller's entry first, then the built-in address, then an empty
// string.
std::string LiveModelOrigins::local_base_url(std::string_view provider) const {
  if (auto given = local.find(provider); given != local.end()) return given->second;
  return login::local_openai_provider_base_url(provider).value_or("");
}

ModelListClient live_model_client() { return ModelListClient{core::http::HttpClient(), kRemoteListTimeout}; }

// The caller's limit applies to loopback addresses alone; any other host gets the remote limit,
// whatever was passed in.
ModelListClient openai_compatible_model_client(std::string_view base_url, std::chrono::milliseconds loopback_limit) {
  const auto limit = login::is_loopback_base_url(base_url) ? loopback_limit : kRemoteListTimeout;
  return ModelListClient{core::http::HttpClient(), limit};
}

asio::awaitable<ListedIds> fetch_openai_compatible_model_ids(std::string base_url, std::string credential,
                                                             std::chrono::milliseconds loopback_limit) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  HttpRequest request = get_request(base_url + "/models");
  request.headers.add("Accept", "application/json");
  // A blank credential sends no Authorization header at all, which is how a local server without a
  // key is asked.
  if (!core::text::trim(credential).empty()) request.headers.add("Authorization", "Bearer " + credential);
  // The factory copies the address and the limit because it runs later, on a pool thread.
  auto make_client = [base_url, loopback_limit] { return openai_compatible_model_client(base_url, loopback_limit); };
  Fetched fetched = co_await fetch_json(std::move(make_client), std::move(request));
  co_return ids_of(std::move(fetched), "data");
}

asio::awaitable<ListedIds> fetch_anthropic_model_ids(std::string credential, login::ProviderAuthMethod method,
                                                     std::string origin) {
  HttpRequest request = get_request(origin + "/v1/models");
  request.headers.add("anthropic-version", "2023-06-01");
  request.headers.add("accept", "application/json");
  request.headers.add("anthropic-dangerous-direct-browser-access", "true");
  // The credential goes into exactly one header: a bearer token for an OAuth sign-in, x-api-key
  // for any other method.
  if (method == login::ProviderAuthMethod::OAuth) {
    request.headers.add("Authorization", "Bearer " + credential);
    request.headers.add("anthropic-beta", "oauth-2025-04-20");
    request.headers.add("user-agent", "claude-cli/2.1.75");
    request.headers.add("x-app", "cli");
  } else {
    request.headers.add("x-api-key", credential);
  }
  auto make_client = [] { return live_model_client(); };
  Fetched fetched = co_await fetch_json(std::move(make_client), std::move(request));
  co_return ids_of(std::move(fetched), "data");
}

asio::awaitable<ListedIds> fetch_google_model_ids(std::string credential, std::string origin) {
  HttpRequest request = get_request(origin + "/v1beta/models");
  // The key travels in a header, so it does not become part of the URL.
  if (!credential.empty()) request.headers.add("x-goog-api-key", credential);
  auto make_client = [] { return live_model_client(); };
  Fetched fetched = co_await fetch_json(std::move(make_client), std::move(request));
  if (auto* error = std::get_if<std::string>(&fetched)) co_return std::move(*error);
  const json& body = std::get<json>(fetched);
  Ids ids;
  const auto models = body.is_object() ? body.find("models") : body.end();
  if (models == body.end() || !models->is_array()) co_return ids;
  // ids_of is not used here because each model must first pass the generateContent test. Names
  // such as "models/gemini-pro" lose their prefix in model_id_from_json_object.
  for (const auto& model : *models) {
    if (!can_generate_content(model)) continue;
    if (auto id = model_id_from_json_object(model)) ids.push_back(std::move(*id));
  }
  co_return ids;
}

// The single-provider entry point; moving the settings into a shared constant lets the pool jobs
// hold them without further copies.
asio::awaitable<ProviderLiveModels> fetch_live_model_ids_for_provider_with_settings(Settings settings,
                                                                                    std::string provider,
                                                                                    LiveModelOrigins origins) {
  auto shared = std::make_shared<const Settings>(std::move(settings));
  co_return co_await fetch_shared(std::move(shared), std::move(provider), std::move(origins));
}

// Fetches the lists of all signed-in providers at once and returns one answer per provider, in the
// order the providers were listed. If the providers themselves cannot be listed, the result is
// empty rather than an exception.
asio::awaitable<std::vector<ProviderLiveModels>> fetch_authenticated_provider_model_ids(Settings settings,
                                                                                        LiveModelOrigins origins) {
  auto shared = std::make_shared<const Settings>(std::move(settings));
  auto list_job = [shared] { return login::authenticated_providers_for_settings(*shared); };
  std::vector<std::string> providers;
  try {
    providers = co_await tools::run_blocking(std::move(list_job));
  } catch (...) {
    co_return std::vector<ProviderLiveModels>{};
  }
  // Needed before the gathering below: with no fetches the counter would never be decremented,
  // nothing would be sent and the wait would not end.
  if (providers.empty()) co_return std::vector<ProviderLiveModels>{};

  // Every provider's fetch is started before any is awaited; the last one to
  // finish wakes the gatherer.
  using Done = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  // Shared by the gatherer and each completion handler, so it lives until the last of them lets
  // go. The answers are sized up front, which lets each fetch write its own slot without a lock.
  struct Gather {
    std::vector<ProviderLiveModels> answers;
    std::atomic<std::size_t> left;
    Done done;
    Gather(const asio::any_io_executor& executor, std::size_t count) : answers(count), left(count), done(executor, 1) {}
  };
  const auto executor = co_await asio::this_coro::executor;
  auto gather = std::make_shared<Gather>(executor, providers.size());
  for (std::size_t i = 0; i < providers.size(); ++i) {
    // Set before the fetch starts, so a slot whose fetch ends with an exception still names its
    // provider.
    gather->answers[i].provider = providers[i];
    auto finished = [gather, i](std::exception_ptr error, ProviderLiveModels answer) {
      if (!error) gather->answers[i] = std::move(answer);
      // fetch_sub returns the value before the decrement, so with three providers the handlers see
      // 3, 2 and 1, and only the last one sends. The slot must be written first, or the gatherer
      // could read it unfinished.
      if (gather->left.fetch_sub(1) == 1) gather->done.try_send(asio::error_code{}, true);
    };
    asio::co_spawn(executor, fetch_shared(shared, providers[i], origins), std::move(finished));
  }
  // The channel has room for one message, so a send that comes before this wait is kept and not
  // lost.
  co_await gather->done.async_receive(asio::use_awaitable);
  co_return std::move(gather->answers);
}

}  // namespace tamsu::runtime::live_models
