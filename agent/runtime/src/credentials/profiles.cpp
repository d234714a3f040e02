/*
 * Keeps the stored logins of each provider: it adds and updates profiles, decides which one is in
 * force and summarizes them for listing. Functions that take an AuthStore work on that object in
 * memory; the others load the store or change it inside update_auth_store, with a callback that
 * returns false when it changed nothing. Provider names from callers are normalized before they
 * serve as map keys. A provider's selection is either an environment method or a stored method
 * with a profile id, so code that sets one side clears the other.
 */
#include "tamsu/runtime/credentials/profiles.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "credential_text.hpp"
#include "extras.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/credentials/resolve.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::runtime::login {

namespace {

// A string extra that is not blank, as stored.
std::optional<std::string> usable_extra(const nlohmann::json& extras, const char* key) {
  auto value = extra_string(extras, key);
  if (value && core::text::is_blank(*value)) return std::nullopt;
  return value;
}

// The method tag and the kind of entry must agree. Only the access token is looked at, so a
// profile whose token has expired still counts as usable.
bool is_usable_oauth(const AuthProfile& profile) {
  const auto* oauth = std::get_if<OAuthEntry>(&profile.entry);
  return profile.method == ProviderAuthMethod::OAuth && oauth && !core::text::is_blank(oauth->access);
}

// Writes method and id together so that they describe the same profile. Unlike activate, it leaves
// the environment choice and last_provider alone.
void select_profile(AuthStore& store, const std::string& provider, const AuthProfile& profile) {
  store.active_auth_methods[provider] = profile.method;
  store.active_auth_profiles[provider] = profile.id;
}

void clear_selection(AuthStore& store, const std::string& provider) {
  store.active_auth_methods.erase(provider);
  store.active_auth_profiles.erase(provider);
}

// The bookkeeping after a credential was stored: it becomes the provider's active one.
void activate(AuthStore& store, const std::string& provider, ProviderAuthMethod method, const std::string& id) {
  store.last_provider = provider;
  store.active_auth_methods[provider] = method;
  // active_auth_method_in_store looks at the environment choice first, so an entry left here would
  // hide the credential just stored.
  store.active_env_auth_methods.erase(provider);
  store.active_auth_profiles[provider] = id;
}

std::string new_profile_id(std::string_view provider, ProviderAuthMethod method) {
  return provider_storage_key(provider, method) + "-" + session::generate_uuid();
}

}  // namespace

// Only Anthropic and OpenAI have separate keys for the two methods; for other providers an API key
// and an OAuth login share the normalized name.
std::string provider_storage_key(std::string_view provider, ProviderAuthMethod method) {
  std::string p = normalize_provider_for_model_selection(provider);
  bool oauth = method == ProviderAuthMethod::OAuth;
  if (p == "anthropic") return oauth ? "anthropic-oauth" : "anthropic";
  if (p == "openai") return oauth ? "openai-codex" : "openai";
  return p;
}

// A profile marked ApiKey that holds an OAuth entry is unusable, and so is the reverse.
bool is_usable_profile(const AuthProfile& profile) {
  if (profile.method == ProviderAuthMethod::ApiKey) {
    const auto* key = std::get_if<ApiKeyEntry>(&profile.entry);
    return key && !core::text::is_blank(key->key);
  }
  return is_usable_oauth(profile);
}

// The last update counts first here, while profile_listing_time puts creation first. A profile
// created at 100 and updated at 900 has recency 900 but listing time 100. Without either time the
// result is 0, the oldest possible for real timestamps.
std::int64_t profile_recency(const AuthProfile& profile) {
  return profile.updated_at_ms.value_or(profile.created_at_ms.value_or(0));
}

std::int64_t profile_listing_time(const AuthProfile& profile) {
  return profile.created_at_ms.value_or(profile.updated_at_ms.value_or(0));
}

std::optional<std::string> auth_entry_account_label(std::string_view provider, const AuthEntry& entry) {
  if (const auto* key = std::get_if<ApiKeyEntry>(&entry)) {
    std::string_view trimmed = core::text::trim(key->key);
    if (trimmed.empty()) return std::nullopt;
    // The last four characters, not bytes.
    std::size_t start = trimmed.size(), count = 0;
    // Walks back over UTF-8 bytes and counts only those that are not continuation bytes
    // (10xxxxxx), so the cut falls on the start of a character. For "abcdé12" it counts 2, 1, é
    // and d, steps over the second byte of é, and gives "dé12".
    while (start > 0 && count < 4) {
      --start;
      if ((static_cast<unsigned char>(trimmed[start]) & 0xC0) != 0x80) ++count;
    }
    return "ending in " + std::string(trimmed.substr(start));
  }
  const auto* oauth = std::get_if<OAuthEntry>(&entry);
  if (!oauth) return std::nullopt;
  // Copilot accounts are labelled by login alone; other providers prefer accountId and use login
  // when it is absent.
  if (normalize_provider_for_model_selection(provider) == "github-copilot") return extra_string(oauth->extras, "login");
  if (auto account = extra_string(oauth->extras, "accountId")) return account;
  return extra_string(oauth->extras, "login");
}

std::optional<std::string> auth_entry_authority(std::string_view provider, const AuthEntry& entry) {
  const auto* oauth = std::get_if<OAuthEntry>(&entry);
  if (!oauth || normalize_provider_for_model_selection(provider) != "github-copilot") return std::nullopt;
  return extra_string(oauth->extras, "domain");
}

// Gives upsert_oauth_profile a string to compare when it decides whether two logins are the same
// account. The prefixes keep the kinds apart: an account "x" never equals a login "x". Blank
// extras count as missing, and no result means the account is unknown, not that it is new.
std::optional<std::string> oauth_identity_from_entry(std::string_view provider, const AuthEntry& entry) {
  const auto* oauth = std::get_if<OAuthEntry>(&entry);
  if (!oauth) return std::nullopt;
  std::string p = normalize_provider_for_model_selection(provider);
  auto account = usable_extra(oauth->extras, "accountId");
  // A login extra is ignored for these two, so without an accountId the entry has no identity.
  if (p == "openai" || p == "anthropic") {
    if (account) return "account:" + *account;
    return std::nullopt;
  }
  auto login = usable_extra(oauth->extras, "login");
  if (p == "github-copilot") {
    auto domain = usable_extra(oauth->extras, "domain");
    // The same login on two domains makes two identities. An entry with only a domain does not
    // match one that has the domain and a login, because the whole strings are compared.
    if (domain && login) return "authority:" + *domain + "|login:" + *login;
    if (domain) return "authority:" + *domain;
    if (login) return "login:" + *login;
    return std::nullopt;
  }
  if (account) return "account:" + *account;
  if (login) return "login:" + *login;
  return std::nullopt;
}

// The pointer leads into the store and holds only until that provider's list changes. The profile
// may be unusable, so callers that need a working one check it with is_usable_profile.
const AuthProfile* stored_auth_profile_by_id(const AuthStore& store, std::string_view provider, std::string_view id) {
  auto it = store.profiles.find(normalize_provider_for_model_selection(provider));
  if (it == store.profiles.end()) return nullptr;
  for (const auto& profile : it->second) {
    if (profile.id == id) return &profile;
  }
  return nullptr;
}

std::optional<std::size_t> best_profile_index_for_method(const std::vector<AuthProfile>& profiles,
                                                         ProviderAuthMethod method,
                                                         std::optional<std::string_view> preferred) {
  // The preferred id is a wish, not a demand: if it is gone, unusable or of another method, the
  // search below decides.
  if (preferred) {
    for (std::size_t i = 0; i < profiles.size(); ++i) {
      const auto& p = profiles[i];
      if (p.id == *preferred && p.method == method && is_usable_profile(p)) return i;
    }
  }
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const auto& p = profiles[i];
    if (p.method != method || !is_usable_profile(p)) continue;
    // With >= a tie goes to the later entry: recencies 5, 9, 9 give index 2. Profiles without
    // timestamps all count as 0, so the last of them wins.
    if (!best || profile_recency(p) >= profile_recency(profiles[*best])) best = i;
  }
  return best;
}

std::vector<ProviderAuthMethod> stored_auth_methods_for_store(const AuthStore& store, std::string_view provider) {
  std::vector<ProviderAuthMethod> out;
  auto it = store.profiles.find(normalize_provider_for_model_selection(provider));
  if (it == store.profiles.end()) return out;
  // Lists OAuth before ApiKey whatever the stored order, and only methods with at least one usable
  // profile.
  for (auto method : {ProviderAuthMethod::OAuth, ProviderAuthMethod::ApiKey}) {
    if (best_profile_index_for_method(it->second, method, std::nullopt)) out.push_back(method);
  }
  return out;
}

const AuthProfile* stored_auth_profile_for_method(const AuthStore& store, std::string_view provider,
                                                  ProviderAuthMethod method) {
  std::string p = normalize_provider_for_model_selection(provider);
  auto it = store.profiles.find(p);
  if (it == store.profiles.end()) return nullptr;
  std::optional<std::string_view> preferred;
  if (auto active = store.active_auth_profiles.find(p); active != store.active_auth_profiles.end()) {
    // A view into the store's own map, valid here because the store is not changed during the
    // call. If the active profile has another method, best_profile_index_for_method passes over
    // it.
    preferred = active->second;
  }
  auto index = best_profile_index_for_method(it->second, method, preferred);
  return index ? &it->second[*index] : nullptr;
}

// Brings the selections back in line with the profiles that exist, as remove_auth_profile needs
// after a deletion. For each provider it tries the environment choice, the active profile, the
// active method, then API keys before OAuth. If the active OAuth profile was deleted and another
// usable one remains, that one is selected even when a newer API key exists.
void repair_active_auth_selections(AuthStore& store) {
  // The names are copied out first because the loop erases from the selection maps, which must not
  // happen while iterating over them. All four maps count, so a selection without profiles is
  // found too.
  std::set<std::string> providers;
  for (const auto& [p, _] : store.profiles) providers.insert(p);
  for (const auto& [p, _] : store.active_auth_methods) providers.insert(p);
  for (const auto& [p, _] : store.active_env_auth_methods) providers.insert(p);
  for (const auto& [p, _] : store.active_auth_profiles) providers.insert(p);
  // Lets a provider without profiles go through the same steps; each search finds nothing and the
  // selection is cleared.
  static const std::vector<AuthProfile> kNone;
  for (const auto& provider : providers) {
    if (store.active_env_auth_methods.contains(provider)) {
      clear_selection(store, provider);
      continue;
    }
    auto list_it = store.profiles.find(provider);
    const auto& list = list_it == store.profiles.end() ? kNone : list_it->second;
    if (auto id = store.active_auth_profiles.find(provider); id != store.active_auth_profiles.end()) {
      auto found = std::find_if(list.begin(), list.end(),
                                [&](const AuthProfile& p) { return p.id == id->second && is_usable_profile(p); });
      if (found != list.end()) {
        // Rewrites the method from the profile, which corrects a stored method that disagrees with
        // the active id.
        select_profile(store, provider, *found);
        continue;
      }
    }
    if (auto method = store.active_auth_methods.find(provider); method != store.active_auth_methods.end()) {
      if (auto index = best_profile_index_for_method(list, method->second, std::nullopt)) {
        select_profile(store, provider, list[*index]);
        continue;
      }
    }
    auto index = best_profile_index_for_method(list, ProviderAuthMethod::ApiKey, std::nullopt);
    if (!index) index = best_profile_index_for_method(list, ProviderAuthMethod::OAuth, std::nullopt);
    if (index) {
      select_profile(store, provider, list[*index]);
    } else {
      clear_selection(store, provider);
    }
  }
  if (store.last_provider) store.last_provider = normalize_provider_for_model_selection(*store.last_provider);
}

// Updates the profile that belongs to this login or appends a new one, and returns its id. It does
// not select the profile; the save functions call activate for that.
std::string upsert_oauth_profile(AuthStore& store, std::string_view provider, std::string access, std::string refresh,
                                 std::int64_t expires, nlohmann::json extras) {
  std::string p = normalize_provider_for_model_selection(provider);
  std::optional<std::string> active;
  if (auto it = store.active_auth_profiles.find(p); it != store.active_auth_profiles.end()) active = it->second;
  if (!extras.is_object()) extras = nlohmann::json::object();
  AuthEntry entry = OAuthEntry{std::move(access), std::move(refresh), expires, std::move(extras)};
  auto& list = store.profiles[p];
  // Taken before entry is moved into a profile.
  auto identity = oauth_identity_from_entry(p, entry);

  AuthProfile* target = nullptr;
  // A known identity matches only the same identity. A second account therefore gets its own
  // profile even if just one is stored, and a matching profile is reused even when its access
  // token is blank.
  if (identity) {
    for (auto& profile : list) {
      if (profile.method == ProviderAuthMethod::OAuth && oauth_identity_from_entry(p, profile.entry) == identity) {
        target = &profile;
        break;
      }
    }
  } else {
    // Without an identity the active usable OAuth profile is taken as the one meant, or else the
    // only usable one. With two usable profiles and neither active there is no telling which is
    // meant, so a new profile is added.
    for (auto& profile : list) {
      if (active && profile.id == *active && is_usable_oauth(profile)) {
        target = &profile;
        break;
      }
    }
    if (!target && std::count_if(list.begin(), list.end(), is_usable_oauth) == 1) {
      target = &*std::find_if(list.begin(), list.end(), is_usable_oauth);
    }
  }
  std::int64_t now = core::now_ms();
  if (target) {
    // Replaces tokens and extras as a whole, so an extra missing from the new login is lost. The
    // id and creation time stay, and selections that name the id remain valid.
    target->entry = std::move(entry);
    target->updated_at_ms = now;
    return target->id;
  }
  std::string id = new_profile_id(p, ProviderAuthMethod::OAuth);
  list.push_back(AuthProfile{id, ProviderAuthMethod::OAuth, now, now, std::move(entry)});
  return id;
}

std::string upsert_api_key_profile(AuthStore& store, std::string_view provider, std::string key) {
  std::string p = normalize_provider_for_model_selection(provider);
  auto& list = store.profiles[p];
  std::int64_t now = core::now_ms();
  for (auto& profile : list) {
    const auto* stored = std::get_if<ApiKeyEntry>(&profile.entry);
    // Keys are compared exactly, without trimming. Saving a known key again only renews its update
    // time and returns the existing id, so no duplicate appears.
    if (profile.method == ProviderAuthMethod::ApiKey && stored && stored->key == key) {
      profile.updated_at_ms = now;
      return profile.id;
    }
  }
  std::string id = new_profile_id(p, ProviderAuthMethod::ApiKey);
  list.push_back(AuthProfile{id, ProviderAuthMethod::ApiKey, now, now, ApiKeyEntry{std::move(key)}});
  return id;
}

// Only reads: a stale selection is passed over, not repaired. The order matches
// repair_active_auth_selections, so both settle on the same method for the same store.
std::optional<ProviderAuthMethod> active_auth_method_in_store(const AuthStore& store, std::string_view provider) {
  std::string p = normalize_provider_for_model_selection(provider);
  if (auto env = store.active_env_auth_methods.find(p); env != store.active_env_auth_methods.end()) {
    // Returned without checking that the environment still supplies a credential.
    return env->second;
  }
  if (auto id = store.active_auth_profiles.find(p); id != store.active_auth_profiles.end()) {
    if (const auto* profile = stored_auth_profile_by_id(store, p, id->second); profile && is_usable_profile(*profile)) {
      return profile->method;
    }
  }
  if (auto method = store.active_auth_methods.find(p); method != store.active_auth_methods.end()) {
    if (stored_auth_profile_for_method(store, p, method->second)) return method->second;
  }
  auto methods = stored_auth_methods_for_store(store, p);
  if (methods.empty()) return std::nullopt;
  // When both methods have usable profiles and nothing selects one, the API key wins.
  return methods.size() == 1 ? methods.front() : ProviderAuthMethod::ApiKey;
}

std::optional<ProviderAuthMethod> active_auth_method(std::string_view provider) {
  return active_auth_method_in_store(load_auth(), provider);
}

std::vector<StoredAuthProfileSummary> stored_auth_profiles_in_store(const AuthStore& store, std::string_view provider) {
  std::string p = normalize_provider_for_model_selection(provider);
  std::vector<StoredAuthProfileSummary> out;
  auto it = store.profiles.find(p);
  if (it == store.profiles.end()) return out;
  auto active = store.active_auth_profiles.find(p);
  for (const auto& profile : it->second) {
    // Unusable profiles are left out, so the list can be empty although profiles are stored.
    if (!is_usable_profile(profile)) continue;
    out.push_back(StoredAuthProfileSummary{profile.created_at_ms, profile.updated_at_ms, profile.id,
                                           auth_entry_account_label(p, profile.entry),
                                           auth_entry_authority(p, profile.entry), profile.method,
                                           active != store.active_auth_profiles.end() && active->second == profile.id});
  }
  // Active profile first, then the newest by creation, then by id. Creation time keeps a profile
  // in its place when its token is renewed, and the id makes the order of equal times independent
  // of the order in the store.
  std::stable_sort(out.begin(), out.end(), [](const StoredAuthProfileSummary& a, const StoredAuthProfileSummary& b) {
    if (a.active != b.active) return a.active;
    auto ta = a.created_at_ms.value_or(a.updated_at_ms.value_or(0));
    auto tb = b.created_at_ms.value_or(b.updated_at_ms.value_or(0));
    if (ta != tb) return ta > tb;
    return a.profile_id < b.profile_id;
  });
  return out;
}

std::vector<StoredAuthProfileSummary> stored_auth_profiles(std::string_view provider) {
  return stored_auth_profiles_in_store(load_auth(), provider);
}

void save_api_key(std::string_view provider, std::string key) {
  std::string p = normalize_provider_for_model_selection(provider);
  update_auth_store([&](AuthStore& store) {
    // Moves the captured key away, so the callback can do its work only once; a second run would
    // store a moved-from string.
    std::string id = upsert_api_key_profile(store, p, std::move(key));
    activate(store, p, ProviderAuthMethod::ApiKey, id);
    return true;
  });
}

void save_oauth_state(std::string_view provider, std::string access, std::string refresh, std::int64_t expires,
                      nlohmann::json extras) {
  std::string p = normalize_provider_for_model_selection(provider);
  update_auth_store([&](AuthStore& store) {
    // Profile and selection change within one update, and activate needs the id that the upsert
    // returns. The captured tokens are moved out here, so this callback too works for a single
    // run.
    std::string id = upsert_oauth_profile(store, p, std::move(access), std::move(refresh), expires, std::move(extras));
    activate(store, p, ProviderAuthMethod::OAuth, id);
    return true;
  });
}

// Writes tokens to a profile the caller already knows, without comparing identities, and makes
// that profile the active one.
void save_oauth_state_for_profile(std::string_view provider, std::string_view profile_id, std::string access,
                                  std::string refresh, std::int64_t expires, nlohmann::json extras) {
  std::string p = normalize_provider_for_model_selection(provider);
  update_auth_store([&](AuthStore& store) {
    if (!extras.is_object()) extras = nlohmann::json::object();
    std::string id;
    AuthProfile* found = nullptr;
    if (auto list = store.profiles.find(p); list != store.profiles.end()) {
      for (auto& profile : list->second) {
        if (profile.id == profile_id && profile.method == ProviderAuthMethod::OAuth) found = &profile;
        if (found) break;
      }
    }
    if (found) {
      found->entry = OAuthEntry{std::move(access), std::move(refresh), expires, std::move(extras)};
      found->updated_at_ms = core::now_ms();
      id = found->id;
    } else {
      // Reached when the profile has been removed or is not an OAuth one. The tokens then go
      // through the usual matching, so they may land under an id other than profile_id.
      id = upsert_oauth_profile(store, p, std::move(access), std::move(refresh), expires, std::move(extras));
    }
    activate(store, p, ProviderAuthMethod::OAuth, id);
    return true;
  });
}

bool remove_auth(std::string_view provider) {
  std::string p = normalize_provider_for_model_selection(provider);
  return update_auth_store([&](AuthStore& store) {
    bool removed = store.profiles.erase(p) > 0;
    // The erase stands left of || on purpose: with `removed` first, a true value would skip the
    // erase and leave the entry behind. The next line follows the same pattern.
    removed = store.active_env_auth_methods.erase(p) > 0 || removed;
    if (p == "github-copilot") removed = store.provider_configs.erase(p) > 0 || removed;
    // With nothing erased, the selection and last_provider stay untouched.
    if (!removed) return false;
    clear_selection(store, p);
    if (store.last_provider == p) store.last_provider.reset();
    return true;
  });
}

bool remove_auth_profile(std::string_view provider, std::string_view profile_id) {
  std::string p = normalize_provider_for_model_selection(provider);
  return update_auth_store([&](AuthStore& store) {
    auto it = store.profiles.find(p);
    if (it == store.profiles.end()) return false;
    auto& list = it->second;
    auto kept = std::remove_if(list.begin(), list.end(), [&](const AuthProfile& x) { return x.id == profile_id; });
    if (kept == list.end()) return false;
    list.erase(kept, list.end());
    // `list` refers into the erased map entry, so it must not be used after this line.
    if (list.empty()) store.profiles.erase(it);
    // Goes over all providers, not just this one, so stale selections elsewhere are put right in
    // the same update.
    repair_active_auth_selections(store);
    // Has to follow the repair, which normalizes last_provider and so makes it comparable with p.
    if (store.last_provider == p && !store.profiles.contains(p)) store.last_provider.reset();
    return true;
  });
}

bool set_active_auth_profile(std::string_view provider, std::string_view profile_id) {
  std::string p = normalize_provider_for_model_selection(provider);
  return update_auth_store([&](AuthStore& store) {
    const auto* profile = stored_auth_profile_by_id(store, p, profile_id);
    // An unknown or unusable profile is refused before anything is written, so the former
    // selection stays in force.
    if (!profile || !is_usable_profile(*profile)) return false;
    store.active_auth_profiles[p] = profile->id;
    store.active_auth_methods[p] = profile->method;
    store.active_env_auth_methods.erase(p);
    store.last_provider = p;
    return true;
  });
}

bool set_active_auth_choice(std::string_view provider, std::string_view choice) {
  constexpr std::string_view kProfile = "profile:";
  // substr shortens to the text available, so a choice under eight characters simply fails the
  // comparison. "profile:abc" selects the profile with id "abc".
  if (choice.substr(0, kProfile.size()) == kProfile) {
    return set_active_auth_profile(provider, choice.substr(kProfile.size()));
  }
  std::string p = normalize_provider_for_model_selection(provider);
  // Resolved before the store is opened for update, so an unknown choice changes nothing.
  auto resolved = resolve_provider_auth_choice(p, choice);
  if (!resolved) return false;
  return update_auth_store([&](AuthStore& store) {
    // Drops the stored selection and keeps the profiles; choosing one of them later erases the
    // environment method again.
    clear_selection(store, p);
    store.active_env_auth_methods[p] = resolved->method;
    store.last_provider = p;
    return true;
  });
}

}  // namespace tamsu::runtime::login
