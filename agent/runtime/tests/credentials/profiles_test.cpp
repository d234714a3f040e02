// Stored profiles: upserts, the best profile, the selection repair, the
// active method, listing, and the operations that store, select and remove.

#include "tamsu/runtime/credentials/profiles.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "support/credential_fixture.hpp"

namespace tamsu::runtime::login {
namespace {

using testing::CredentialTest;

// Times are absent unless given. `created` comes before `updated`, so a single number sets the
// creation time.
AuthProfile api_key(std::string id, std::string key, std::optional<std::int64_t> created = std::nullopt,
                    std::optional<std::int64_t> updated = std::nullopt) {
  return AuthProfile{std::move(id), ProviderAuthMethod::ApiKey, created, updated, ApiKeyEntry{std::move(key)}};
}

// Has no creation time; a test that cares about recency passes `updated`, which comes after the
// extras.
AuthProfile oauth(std::string id, std::string access, nlohmann::json extras = nlohmann::json::object(),
                  std::optional<std::int64_t> updated = std::nullopt) {
  return AuthProfile{std::move(id), ProviderAuthMethod::OAuth, std::nullopt, updated,
                     OAuthEntry{std::move(access), "refresh", 1, std::move(extras)}};
}

// Accepts the lower-case form of 36 characters with the version digit 4 at index 14.
bool is_uuid_v4(std::string_view s) {
  // The length is tested first, since s[14] must exist before it is read.
  if (s.size() != 36 || s[14] != '4') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Catches both a missing dash and a dash in the wrong place.
    if (dash != (s[i] == '-')) return false;
    // The cast is needed because the character functions are undefined for negative char values.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

TEST(ProfileNames, StorageKeysLabelsAndIdentities) {
  // The storage key depends on the sign-in method as well as the provider: Anthropic keeps its
  // OAuth profiles apart, while an API key saved for openai-codex is filed under "openai".
  EXPECT_EQ(provider_storage_key("anthropic", ProviderAuthMethod::OAuth), "anthropic-oauth");
  EXPECT_EQ(provider_storage_key("anthropic", ProviderAuthMethod::ApiKey), "anthropic");
  EXPECT_EQ(provider_storage_key("openai-codex", ProviderAuthMethod::OAuth), "openai-codex");
  EXPECT_EQ(provider_storage_key("openai-codex", ProviderAuthMethod::ApiKey), "openai");
  EXPECT_EQ(provider_storage_key("github-copilot", ProviderAuthMethod::OAuth), "github-copilot");

  // The label shows the last four characters of the trimmed key, or all of a shorter one.
  EXPECT_EQ(auth_entry_account_label("groq", ApiKeyEntry{"  gsk-abcdef  "}), "ending in cdef");
  EXPECT_EQ(auth_entry_account_label("groq", ApiKeyEntry{"ab"}), "ending in ab");
  // Four characters in seven bytes. Counting bytes would keep just the last two letters and could
  // cut one in half.
  EXPECT_EQ(auth_entry_account_label("groq", ApiKeyEntry{"x\xC3\xA9\xC3\xA9\xC3\xA9"}),
            "ending in x\xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_EQ(auth_entry_account_label("groq", ApiKeyEntry{"   "}), std::nullopt);
  // Carries all three fields at once, so the checks below show that the provider decides which of
  // them is used.
  OAuthEntry both{"a", "r", 1, {{"accountId", "acct"}, {"login", "octo"}, {"domain", "ghe.io"}}};
  EXPECT_EQ(auth_entry_account_label("openai", both), "acct");
  EXPECT_EQ(auth_entry_account_label("github-copilot", both), "octo");
  EXPECT_EQ(auth_entry_authority("github-copilot", both), "ghe.io");
  EXPECT_EQ(auth_entry_authority("openai", both), std::nullopt);

  struct IdentityCase {
    const char* provider;
    nlohmann::json extras;
    std::optional<std::string> identity;
  };
  // An account id comes before a login, as the last case shows. Anthropic does not use a login,
  // blank or non-text values are skipped, and " octo " keeps its blanks. Copilot joins domain and
  // login, so the same login on two domains gives two identities.
  const IdentityCase cases[] = {
      {"openai-codex", {{"accountId", "acct"}}, "account:acct"},
      {"anthropic", {{"login", "me"}}, std::nullopt},
      {"anthropic", {{"accountId", "  "}}, std::nullopt},
      {"github-copilot", {{"domain", "github.com"}, {"login", "octo"}}, "authority:github.com|login:octo"},
      {"github-copilot", {{"domain", "github.com"}, {"login", 5}}, "authority:github.com"},
      {"github-copilot", {{"login", " octo "}}, "login: octo "},
      {"google", {{"login", "me"}}, "login:me"},
      {"google", {{"accountId", "a"}, {"login", "me"}}, "account:a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oauth_identity_from_entry(c.provider, OAuthEntry{"a", "r", 1, c.extras}), c.identity)
        << c.provider << " " << c.extras.dump();
  }
  // API keys have no OAuth identity.
  EXPECT_EQ(oauth_identity_from_entry("openai", ApiKeyEntry{"k"}), std::nullopt);
}

TEST(BestProfile, PreferredUsableIdElseMostRecentLaterOnTies) {
  // "a" and "b" tie at 5. "blank" is the newest key but unusable, and "o" is newer still but of
  // the other method.
  std::vector<AuthProfile> list = {api_key("a", "k1", 5), api_key("b", "k2", 5), api_key("blank", " ", 99),
                                   oauth("o", "tok", {}, 100)};
  EXPECT_EQ(best_profile_index_for_method(list, ProviderAuthMethod::ApiKey, std::nullopt), 1u);
  EXPECT_EQ(best_profile_index_for_method(list, ProviderAuthMethod::ApiKey, "a"), 0u);
  // A preferred id is a wish only: when it is blank, or of the other method as in the next check,
  // the choice falls back to the most recent usable profile.
  EXPECT_EQ(best_profile_index_for_method(list, ProviderAuthMethod::ApiKey, "blank"), 1u);
  EXPECT_EQ(best_profile_index_for_method(list, ProviderAuthMethod::ApiKey, "o"), 1u);
  // Profiles without times tie as well, so the later one wins again.
  std::vector<AuthProfile> untimed = {api_key("a", "k1"), api_key("b", "k2")};
  EXPECT_EQ(best_profile_index_for_method(untimed, ProviderAuthMethod::ApiKey, std::nullopt), 1u);
  // A profile whose entry is of the other kind is never usable.
  AuthProfile mismatched{"m", ProviderAuthMethod::OAuth, 1, 1, ApiKeyEntry{"k"}};
  EXPECT_EQ(best_profile_index_for_method({mismatched}, ProviderAuthMethod::OAuth, std::nullopt), std::nullopt);
}

TEST(SelectionRepair, KeepsSelectionsConsistent) {
  // One store holds an independent case per provider, so a single repair has to settle them all
  // without mixing them up.
  AuthStore store;
  // An unusable selected profile with a selected method: the best of that method.
  store.profiles["groq"] = {api_key("blank", ""), api_key("good", "k", 1)};
  store.active_auth_profiles["groq"] = "blank";
  store.active_auth_methods["groq"] = ProviderAuthMethod::ApiKey;
  // Both kinds and no selection: the API key.
  store.profiles["anthropic"] = {oauth("o", "tok", {}, 50), api_key("k", "sk", 1)};
  // An environment selection drops the stored selection.
  store.profiles["xai"] = {api_key("x", "xk")};
  store.active_auth_profiles["xai"] = "x";
  store.active_auth_methods["xai"] = ProviderAuthMethod::ApiKey;
  store.active_env_auth_methods["xai"] = ProviderAuthMethod::ApiKey;
  // A method without any profile is dropped.
  store.active_auth_methods["google"] = ProviderAuthMethod::ApiKey;
  store.last_provider = "openai-codex";
  // Works on the store in memory; the checks below look at the same object.
  repair_active_auth_selections(store);

  EXPECT_EQ(store.active_auth_profiles["groq"], "good");
  // The OAuth profile is newer, 50 against 1, but between two methods the API key goes first and
  // recency does not count.
  EXPECT_EQ(store.active_auth_profiles["anthropic"], "k");
  EXPECT_EQ(store.active_auth_methods["anthropic"], ProviderAuthMethod::ApiKey);
  EXPECT_FALSE(store.active_auth_profiles.contains("xai"));
  EXPECT_FALSE(store.active_auth_methods.contains("xai"));
  // The environment selection itself survives the repair; just the stored selection beside it is
  // dropped.
  EXPECT_EQ(store.active_env_auth_methods["xai"], ProviderAuthMethod::ApiKey);
  EXPECT_FALSE(store.active_auth_methods.contains("google"));
  // The last provider is moved to the name its profiles are filed under.
  EXPECT_EQ(store.last_provider, "openai");
  // Answered from the environment selection, as the stored one is gone.
  EXPECT_EQ(active_auth_method_in_store(store, "xai"), ProviderAuthMethod::ApiKey);
  EXPECT_EQ(active_auth_method_in_store(store, "groq"), ProviderAuthMethod::ApiKey);
  EXPECT_EQ(active_auth_method_in_store(store, "google"), std::nullopt);
}

TEST(Upsert, ApiKeysMatchExactlyAndIdsCarryTheStorageKey) {
  AuthStore store;
  std::string first = upsert_api_key_profile(store, "openai", "sk-1");
  // A copy, to compare with after the second upsert.
  auto created = store.profiles["openai"][0].created_at_ms;
  // Times are in milliseconds; without the pause both upserts could fall into the same one and the
  // strict comparison below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  // Both provider names lead to the "openai" list for API keys, so the same key finds the same
  // profile and just renews its update time.
  EXPECT_EQ(upsert_api_key_profile(store, "openai-codex", "sk-1"), first);
  ASSERT_EQ(store.profiles["openai"].size(), 1u);
  EXPECT_EQ(store.profiles["openai"][0].created_at_ms, created);
  EXPECT_GT(*store.profiles["openai"][0].updated_at_ms, *created);
  // Keys are compared without trimming or folding case, so "sk-1 " and "SK-1" each add a profile,
  // three in all.
  EXPECT_NE(upsert_api_key_profile(store, "openai", "sk-1 "), first);
  upsert_api_key_profile(store, "openai", "SK-1");
  EXPECT_EQ(store.profiles["openai"].size(), 3u);
  ASSERT_EQ(first.rfind("openai-", 0), 0u);
  // An id is a key name, a dash and a UUID; "openai-" has 7 characters.
  EXPECT_TRUE(is_uuid_v4(first.substr(7))) << first;

  std::string codex = upsert_oauth_profile(store, "openai-codex", "at", "rt", 5, {{"accountId", "acct"}});
  ASSERT_EQ(codex.rfind("openai-codex-", 0), 0u);
  EXPECT_TRUE(is_uuid_v4(codex.substr(13))) << codex;
  // The id starts with "openai-codex-", 13 characters, yet the profile is filed in the "openai"
  // list next to the API keys.
  EXPECT_EQ(store.profiles["openai"].back().id, codex);
}

TEST(Upsert, OAuthMatchesByIdentityElseByTheUsableProfiles) {
  AuthStore store;
  // Different account ids are different identities, so the second call adds a profile.
  std::string a = upsert_oauth_profile(store, "anthropic", "t1", "r1", 1, {{"accountId", "A"}});
  std::string b = upsert_oauth_profile(store, "anthropic", "t2", "r2", 2, {{"accountId", "B"}});
  EXPECT_NE(a, b);
  auto created = store.profiles["anthropic"][0].created_at_ms;
  // Account A is found again although B was stored later. The whole entry is replaced, extras
  // included, while id and creation time stay.
  EXPECT_EQ(upsert_oauth_profile(store, "anthropic", "t3", "r3", 3, {{"accountId", "A"}, {"n", 1}}), a);
  // Refers into the stored list, so it must not be used after an upsert that may add a profile and
  // move the elements.
  const auto& updated = std::get<OAuthEntry>(store.profiles["anthropic"][0].entry);
  EXPECT_EQ(updated.access, "t3");
  EXPECT_EQ(updated.extras, (nlohmann::json{{"accountId", "A"}, {"n", 1}}));
  EXPECT_EQ(store.profiles["anthropic"][0].created_at_ms, created);

  // No identity: two usable profiles and no usable active one make a third.
  EXPECT_EQ(store.profiles["anthropic"].size(), 2u);
  // The earlier upserts selected nothing: upserting alone does not make a profile active.
  std::string c = upsert_oauth_profile(store, "anthropic", "t4", "r4", 4, nlohmann::json::object());
  EXPECT_EQ(store.profiles["anthropic"].size(), 3u);
  // ... while a usable active profile takes it.
  store.active_auth_profiles["anthropic"] = b;
  // Null extras are accepted and stored as an empty object, as the next line checks.
  EXPECT_EQ(upsert_oauth_profile(store, "anthropic", "t5", "r5", 5, nullptr), b);
  EXPECT_EQ(std::get<OAuthEntry>(store.profiles["anthropic"][1].entry).extras, nlohmann::json::object());

  // The only usable profile takes it; a blank one is found by identity only.
  AuthStore single;
  single.profiles["google"] = {oauth("blank", " ", {{"login", "me"}}), oauth("only", "tok")};
  // "blank" has no usable token and does not count, which leaves a single candidate.
  EXPECT_EQ(upsert_oauth_profile(single, "google", "new", "r", 1, nlohmann::json::object()), "only");
  EXPECT_EQ(upsert_oauth_profile(single, "google", "new", "r", 1, {{"login", "me"}}), "blank");

  // Copilot sign-ins to another domain or as another login are new profiles.
  AuthStore copilot;
  auto one = upsert_oauth_profile(copilot, "github-copilot", "g1", "r", 1, {{"domain", "github.com"}, {"login", "me"}});
  auto two = upsert_oauth_profile(copilot, "github-copilot", "g2", "r", 1, {{"domain", "ghe.io"}, {"login", "me"}});
  auto three =
      upsert_oauth_profile(copilot, "github-copilot", "g3", "r", 1, {{"domain", "github.com"}, {"login", "you"}});
  // The set drops equal ids, so three elements mean that all three differ.
  EXPECT_EQ(std::set<std::string>({one, two, three}).size(), 3u);
}

class StoredProfilesTest : public CredentialTest {};

TEST_F(StoredProfilesTest, SavingMakesTheProfileActive) {
  // The save functions go through the auth file and also select the profile, which the plain
  // upserts do not.
  save_api_key("openai-codex", "sk-1");
  // A snapshot: it has to be loaded again after each later save or selection.
  AuthStore store = load_auth();
  ASSERT_EQ(store.profiles["openai"].size(), 1u);
  EXPECT_EQ(store.active_auth_methods["openai"], ProviderAuthMethod::ApiKey);
  EXPECT_EQ(store.active_auth_profiles["openai"], store.profiles["openai"][0].id);
  EXPECT_EQ(store.last_provider, "openai");

  EXPECT_FALSE(set_active_auth_choice("openai", "env:api-key"));  // no variable set
  set_env("OPENAI_API_KEY", "sk-env");
  // Accepted now that the variable is set. Choosing the environment clears the stored selection,
  // so the two do not compete.
  ASSERT_TRUE(set_active_auth_choice("openai", "env:api-key"));
  store = load_auth();
  EXPECT_EQ(store.active_env_auth_methods["openai"], ProviderAuthMethod::ApiKey);
  EXPECT_FALSE(store.active_auth_profiles.contains("openai"));
  EXPECT_EQ(active_auth_method("openai"), ProviderAuthMethod::ApiKey);

  // Saving a sign-in takes the selection back from the environment, although the variable is still
  // set.
  save_oauth_state("openai", "at", "rt", 10, {{"accountId", "acct"}});
  store = load_auth();
  EXPECT_FALSE(store.active_env_auth_methods.contains("openai"));
  EXPECT_EQ(store.active_auth_methods["openai"], ProviderAuthMethod::OAuth);
  EXPECT_EQ(active_auth_method("openai"), ProviderAuthMethod::OAuth);
}

TEST_F(StoredProfilesTest, ListingPutsTheActiveFirstThenNewestThenId) {
  // "a" has just an update time and "b" just a creation time, both 7, so either serves as the age
  // and the tie is settled by id. "old" has the lowest time but is active.
  write_auth(R"({"active_auth_profiles": {"groq": "old"},
    "profiles": {"groq": [
      {"id": "old", "method": "api_key", "created_at_ms": 1, "type": "api_key", "key": "k-old"},
      {"id": "b", "method": "api_key", "created_at_ms": 7, "type": "api_key", "key": "k-b"},
      {"id": "a", "method": "api_key", "updated_at_ms": 7, "type": "api_key", "key": "k-a"},
      {"id": "blank", "method": "api_key", "created_at_ms": 9, "type": "api_key", "key": " "}]}})");
  auto listed = stored_auth_profiles("groq");
  // "blank" has the newest time but no usable key, so it is not listed.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].profile_id, "old");
  EXPECT_TRUE(listed[0].active);
  EXPECT_EQ(listed[1].profile_id, "a");
  EXPECT_EQ(listed[2].profile_id, "b");
  EXPECT_EQ(listed[2].account_label, "ending in k-b");
}

TEST_F(StoredProfilesTest, RemovalsAndSelections) {
  // Nothing stored means nothing to remove: the call reports false and does not create the file.
  EXPECT_FALSE(remove_auth("groq"));
  EXPECT_FALSE(std::filesystem::exists(auth_file()));  // nothing written

  // No profile here, just a provider setting, which is enough for the removal to succeed and must
  // go with it.
  write_auth(R"({"provider_configs": {"github-copilot": {"domain": "ghe.io"}}})");
  EXPECT_TRUE(remove_auth("github-copilot"));
  EXPECT_TRUE(load_auth().provider_configs.empty());

  save_api_key("groq", "k1");
  save_api_key("groq", "k2");
  // A copy, so the ids remain available after the profiles are removed.
  auto ids = load_auth().profiles["groq"];
  ASSERT_EQ(ids.size(), 2u);
  // A choice with an empty id and an unknown id are both refused.
  EXPECT_FALSE(set_active_auth_choice("groq", "profile:"));
  EXPECT_FALSE(set_active_auth_profile("groq", "missing"));
  // The second save left its own profile active. Selecting the first makes the removal below one
  // of the active profile.
  EXPECT_TRUE(set_active_auth_profile("groq", ids[0].id));
  EXPECT_EQ(load_auth().active_auth_profiles["groq"], ids[0].id);

  EXPECT_FALSE(remove_auth_profile("groq", "missing"));
  EXPECT_TRUE(remove_auth_profile("groq", ids[0].id));
  // The selection passes to the profile that is left.
  EXPECT_EQ(load_auth().active_auth_profiles["groq"], ids[1].id);
  EXPECT_TRUE(remove_auth_profile("groq", ids[1].id));
  AuthStore store = load_auth();
  // With the last profile gone, the empty list and the last provider are dropped too.
  EXPECT_FALSE(store.profiles.contains("groq"));
  EXPECT_FALSE(store.last_provider.has_value());
}

}  // namespace
}  // namespace tamsu::runtime::login
