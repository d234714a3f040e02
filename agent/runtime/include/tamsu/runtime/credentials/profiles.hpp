#pragma once
// Stored profiles and the active selections: which profile of a provider is
// usable and best, the names and identities derived from a credential, the
// repair that keeps selections consistent, and the operations that store,
// select and remove credentials.
//
// Provider ids are normalised before they key anything. The pure functions
// work on a record; the others read the file anew, and every change is one
// `update_auth_store` (auth_store.hpp), so concurrent changes from several
// processes are all kept. Changes throw AuthStoreError.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/runtime/credentials/auth_store.hpp"

namespace tamsu::runtime::login {

// "anthropic-oauth" / "anthropic", "openai-codex" / "openai" (OAuth / API
// key); the normalised id for every other provider.
std::string provider_storage_key(std::string_view provider, ProviderAuthMethod method);

// Its entry is of the kind its method names and holds a non-blank key or access token.
bool is_usable_profile(const AuthProfile& profile);
// updated_at_ms, else created_at_ms, else 0 (picks the best profile).
std::int64_t profile_recency(const AuthProfile& profile);
// created_at_ms, else updated_at_ms, else 0 (orders lists).
std::int64_t profile_listing_time(const AuthProfile& profile);

std::optional<std::string> auth_entry_account_label(std::string_view provider, const AuthEntry& entry);
std::optional<std::string> auth_entry_authority(std::string_view provider, const AuthEntry& entry);
// Tells two sign-ins of one provider apart ("account:…", "authority:…|login:…", "login:…").
std::optional<std::string> oauth_identity_from_entry(std::string_view provider, const AuthEntry& entry);

// The first profile of the provider with exactly that id, usable or not.
const AuthProfile* stored_auth_profile_by_id(const AuthStore& store, std::string_view provider, std::string_view id);
// The preferred id when it names a usable profile of `method`; else the most
// recent usable one (the later in the list on a tie).
std::optional<std::size_t> best_profile_index_for_method(const std::vector<AuthProfile>& profiles,
                                                         ProviderAuthMethod method,
                                                         std::optional<std::string_view> preferred);
// OAuth, then API key: the methods with at least one usable profile.
std::vector<ProviderAuthMethod> stored_auth_methods_for_store(const AuthStore& store, std::string_view provider);
const AuthProfile* stored_auth_profile_for_method(const AuthStore& store, std::string_view provider,
                                                  ProviderAuthMethod method);
void repair_active_auth_selections(AuthStore& store);

// Put a credential into a loaded record (no file access, no selection change);
// return the id of the profile written.
std::string upsert_oauth_profile(AuthStore& store, std::string_view provider, std::string access, std::string refresh,
                                 std::int64_t expires, nlohmann::json extras);
std::string upsert_api_key_profile(AuthStore& store, std::string_view provider, std::string key);

// The active method of the provider in this record / in the file.
std::optional<ProviderAuthMethod> active_auth_method_in_store(const AuthStore& store, std::string_view provider);
std::optional<ProviderAuthMethod> active_auth_method(std::string_view provider);

struct StoredAuthProfileSummary {
  std::optional<std::int64_t> created_at_ms;
  std::optional<std::int64_t> updated_at_ms;
  std::string profile_id;
  std::optional<std::string> account_label;
  std::optional<std::string> authority;
  ProviderAuthMethod method = ProviderAuthMethod::ApiKey;
  bool active = false;
  bool operator==(const StoredAuthProfileSummary&) const = default;
};
// The usable profiles: active first, then latest listing time, then id.
std::vector<StoredAuthProfileSummary> stored_auth_profiles_in_store(const AuthStore& store, std::string_view provider);
std::vector<StoredAuthProfileSummary> stored_auth_profiles(std::string_view provider);

// Store the credential as a profile and make it the provider's active one
// (last provider, method, profile; the environment selection is dropped).
void save_api_key(std::string_view provider, std::string key);
void save_oauth_state(std::string_view provider, std::string access, std::string refresh, std::int64_t expires,
                      nlohmann::json extras);
// The same for a renewed credential of one known profile: that profile's
// entry is replaced, whoever else signed in meanwhile. When the profile is
// gone, this is save_oauth_state.
void save_oauth_state_for_profile(std::string_view provider, std::string_view profile_id, std::string access,
                                  std::string refresh, std::int64_t expires, nlohmann::json extras);

// Whether anything was removed / selected; nothing is written otherwise.
bool remove_auth(std::string_view provider);
bool remove_auth_profile(std::string_view provider, std::string_view profile_id);
bool set_active_auth_profile(std::string_view provider, std::string_view profile_id);
// "profile:<id>", or a choice of resolve_provider_auth_choice ("env:api-key", "env:oauth").
bool set_active_auth_choice(std::string_view provider, std::string_view choice);

}  // namespace tamsu::runtime::login
