/*
 * Gives a record's members to a visitor one after another, through one describe overload per
 * record type. The RecordOf constraint picks the overload from the record's type. A member that is
 * itself a record, or a list of them, is passed on whole: the writer in records.cpp finds that its
 * type is Described and calls describe again, so nesting is followed by the writer and not by
 * these lists. The order of the calls matters, because that writer fills an ordered_json, which
 * keeps keys as they were inserted.
 */
#pragma once
// Each record the sign-in view and the local servers' commands answer with,
// its fields said once: the JSON key and the member, in the order the page
// reads them. The JSON writer (records.cpp) walks these lists, so a key, its
// order and its null form live in one place. A visitor is called as
// `v(key, member)`; the member's type says how it is written.

#include "tamsu/core/json/field_list.hpp"
#include "tamsu/desktop/auth/attempts.hpp"
#include "tamsu/desktop/auth/lm_studio/catalog.hpp"
#include "tamsu/desktop/auth/lm_studio/environment.hpp"
#include "tamsu/desktop/auth/lm_studio/models.hpp"
#include "tamsu/desktop/auth/lm_studio/server.hpp"
#include "tamsu/desktop/auth/local_server/flow.hpp"
#include "tamsu/desktop/auth/ollama/catalog.hpp"
#include "tamsu/desktop/auth/ollama/models.hpp"
#include "tamsu/desktop/auth/ollama/server.hpp"
#include "tamsu/desktop/auth/options.hpp"
#include "tamsu/desktop/auth/provider_snapshot.hpp"
#include "tamsu/desktop/auth/providers.hpp"
#include "tamsu/desktop/auth/state.hpp"

namespace tamsu::desktop::auth {

using core::json::RecordOf;

// The sign-in view -----------------------------------------------------------

template <class V, RecordOf<DesktopAuthAttemptSnapshot> R>
void describe(V& v, R& r) {
  // The visitor comes by non-const reference because it may gather state: JsonWriter builds its
  // object across these calls and gives it up afterwards. R is deduced, so the same list serves
  // the const records that the writer passes.
  v("id", r.id);
  v("provider", r.provider);
  v("status", r.status);
  v("message", r.message);
  v("authUrl", r.auth_url);
  v("browserOpened", r.browser_opened);
  v("verificationUrl", r.verification_url);
  v("userCode", r.user_code);
  v("canPasteCallback", r.can_paste_callback);
  v("completed", r.completed);
  v("succeeded", r.succeeded);
  v("error", r.error);
}

template <class V, RecordOf<DesktopAuthOption> R>
void describe(V& v, R& r) {
  v("value", r.value);
  v("profileId", r.profile_id);
  v("method", r.method);
  v("source", r.source);
  v("label", r.label);
  v("detail", r.detail);
  v("active", r.active);
  v("accountLabel", r.account_label);
  v("authority", r.authority);
  v("configuredAtMs", r.configured_at_ms);
  v("updatedAtMs", r.updated_at_ms);
}

// The order here is the page's and differs from the order in which build_auth_provider fills the
// members. Moving a call moves the key in the JSON; renaming a member on the C++ side leaves the
// JSON as it is.
template <class V, RecordOf<DesktopAuthProvider> R>
void describe(V& v, R& r) {
  v("id", r.id);
  v("label", r.label);
  v("statusSummary", r.status_summary);
  v("loginHint", r.login_hint);
  v("envVar", r.env_var);
  v("helpUrl", r.help_url);
  v("supportsOauth", r.supports_oauth);
  v("supportsApiKey", r.supports_api_key);
  v("configured", r.configured);
  v("authority", r.authority);
  // This and preferredModel can be absent. The call is made all the same, so the key appears with
  // null instead of being left out.
  v("baseUrl", r.base_url);
  v("preferredModel", r.preferred_model);
  // A list of DesktopAuthOption: the writer runs the option list above for each element, and a
  // provider without options gives an empty array.
  v("options", r.options);
  v("local", r.local);
  v("methodTitle", r.method_title);
  v("methodDetail", r.method_detail);
  v("modelNameHints", r.model_name_hints);
  v("modelHintRank", r.model_hint_rank);
  v("modelPreferences", r.model_preferences);
}

template <class V, RecordOf<DesktopAuthState> R>
void describe(V& v, R& r) {
  v("authPath", r.auth_path);
  // Can be true while no entry in providers is configured: build_auth_state also counts a provider
  // that exists in the settings alone and has no row.
  v("hasAnyAuth", r.has_any_auth);
  v("providers", r.providers);
}

// The credential snapshot for cloud runs: one of three payloads ------------

template <class V, RecordOf<provider_snapshot::ApiKeyPayload> R>
void describe(V& v, R& r) {
  v("apiKey", r.api_key);
  v("model", r.model);
}

// Shares accessToken, apiMode and model with the Codex payload below, which adds accountId. The
// API key payload has neither accessToken nor apiMode.
template <class V, RecordOf<provider_snapshot::AnthropicOAuthPayload> R>
void describe(V& v, R& r) {
  v("accessToken", r.access_token);
  v("apiMode", r.api_mode);
  v("model", r.model);
}

template <class V, RecordOf<provider_snapshot::CodexOAuthPayload> R>
void describe(V& v, R& r) {
  v("accessToken", r.access_token);
  v("accountId", r.account_id);
  v("apiMode", r.api_mode);
  v("model", r.model);
}

template <class V, RecordOf<provider_snapshot::CloudAuthSnapshot> R>
void describe(V& v, R& r) {
  v("authChoice", r.auth_choice);
  // The writer visits the choice and writes the payload it holds, with no tag saying which one
  // that is. A reader has to go by authChoice and provider beside it, or by keys such as apiKey
  // and accountId.
  v("payload", r.payload);
  v("provider", r.provider);
}

// Both local servers ---------------------------------------------------------

template <class V, RecordOf<local_server::CommandResult> R>
void describe(V& v, R& r) {
  v("command", r.command);
  v("statusCode", r.status_code);
  // The C library may define stdout and stderr as macros, so the members end in _text; the keys
  // are string literals, which macros leave alone.
  v("stdout", r.stdout_text);
  v("stderr", r.stderr_text);
}

// Ollama ---------------------------------------------------------------------

template <class V, RecordOf<ollama::DesktopOllamaServerStatus> R>
void describe(V& v, R& r) {
  v("running", r.running);
  v("detail", r.detail);
  v("version", r.version);
}

template <class V, RecordOf<ollama::DesktopOllamaEnvironment> R>
void describe(V& v, R& r) {
  v("appPath", r.app_path);
  v("appVersion", r.app_version);
  v("cliPath", r.cli_path);
  v("cliVersion", r.cli_version);
  v("cliSource", r.cli_source);
  v("notes", r.notes);
}

template <class V, RecordOf<ollama::DesktopOllamaInstalledModel> R>
void describe(V& v, R& r) {
  v("id", r.id);
  v("name", r.name);
  v("size", r.size);
  v("family", r.family);
  v("parameterSize", r.parameter_size);
  v("quantization", r.quantization);
  v("modifiedAt", r.modified_at);
}

template <class V, RecordOf<ollama::DesktopOllamaCatalogVariant> R>
void describe(V& v, R& r) {
  v("id", r.id);
  v("name", r.name);
  v("url", r.url);
  v("size", r.size);
  v("context", r.context);
  v("input", r.input);
}

// Not the same shape as the LM Studio catalogue model further down: that one has updated, but no
// description, pulls or tags. Code that reads both must not expect those keys in each.
template <class V, RecordOf<ollama::DesktopOllamaCatalogModel> R>
void describe(V& v, R& r) {
  v("id", r.id);
  v("name", r.name);
  v("url", r.url);
  v("description", r.description);
  v("sizes", r.sizes);
  v("pulls", r.pulls);
  v("tags", r.tags);
  v("variants", r.variants);
}

// LM Studio ------------------------------------------------------------------

template <class V, RecordOf<lm_studio::DesktopLmStudioServerStatus> R>
void describe(V& v, R& r) {
  v("running", r.running);
  v("detail", r.detail);
}

template <class V, RecordOf<lm_studio::DesktopLmStudioEnvironment> R>
void describe(V& v, R& r) {
  v("appPath", r.app_path);
  v("appVersion", r.app_version);
  v("homePath", r.home_path);
  v("binPath", r.bin_path);
  v("cliPath", r.cli_path);
  v("cliVersion", r.cli_version);
  v("cliSource", r.cli_source);
  v("cliInShellPath", r.cli_in_shell_path);
  v("shellConfigPaths", r.shell_config_paths);
  v("notes", r.notes);
}

template <class V, RecordOf<lm_studio::DesktopLmStudioInstalledModel> R>
void describe(V& v, R& r) {
  v("id", r.id);
  v("name", r.name);
  v("size", r.size);
  v("path", r.path);
  v("architecture", r.architecture);
}

template <class V, RecordOf<lm_studio::DesktopLmStudioCatalogVariant> R>
void describe(V& v, R& r) {
  v("id", r.id);
  v("name", r.name);
  v("url", r.url);
  v("size", r.size);
}

template <class V, RecordOf<lm_studio::DesktopLmStudioCatalogModel> R>
void describe(V& v, R& r) {
  v("id", r.id);
  v("name", r.name);
  v("url", r.url);
  v("sizes", r.sizes);
  v("updated", r.updated);
  v("variants", r.variants);
}

// A type with a field list.
struct AnyFieldVisitor {
  // Takes any key and member and does nothing, so the concept below asks whether a type has a list
  // and not whether a certain writer can handle its members.
  template <class... Args>
  void operator()(Args&&...) {}
};
// Holds when the call to describe resolves for a T; the body of the list is not checked. The
// writer has a plain and a constrained overload, and this concept makes it take the constrained
// one for records. A type without a list, such as std::string, goes to the plain overload and is
// handed to ordered_json as it is.
template <class T>
concept Described = requires(AnyFieldVisitor& visit, T& record) {
  describe(visit, record);
};

}  // namespace tamsu::desktop::auth
