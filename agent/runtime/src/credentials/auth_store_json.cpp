// The JSON form of `auth.json`: read strictly with the core record reader,
// written in the file's field order with the core writer.

#include <array>

#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"

namespace tamsu::runtime::login {

namespace {

namespace json = core::json;
using json::ReadError;
using json::Value;

// The order is shared by three places: the numeric form of type, the switch in read_entry, and
// write_entry_fields, which indexes this array with the variant's own index. It has to match the
// order of the alternatives in AuthEntry.
constexpr std::array<std::string_view, 3> kEntryTypes{"api_key", "oauth", "provider_config"};
// read_method treats position 0 as OAuth, so the order here decides its result.
constexpr std::array<std::string_view, 2> kMethodNames{"o_auth", "api_key"};
// A profile's own keys; everything else in its object belongs to its entry.
constexpr std::array<std::string_view, 4> kProfileKeys{"id", "method", "created_at_ms", "updated_at_ms"};
// Position 0 is the tag, so read_oauth_entry finds the name of field i at i + 1.
constexpr std::array<std::string_view, 4> kOAuthKeys{"type", "access", "refresh", "expires"};

template <std::size_t N>
bool is_one_of(std::string_view key, const std::array<std::string_view, N>& keys) {
  for (auto k : keys) {
    if (k == key) return true;
  }
  return false;
}

[[noreturn]] void fail_duplicate(const json::Member& m) {
  throw ReadError(ReadError::Kind::DuplicateField, "duplicate field `" + m.key + "`", m.key_position);
}

ProviderAuthMethod read_method(const Value& v) {
  return json::read_enum(v, kMethodNames, "enum ProviderAuthMethod") == 0 ? ProviderAuthMethod::OAuth
                                                                          : ProviderAuthMethod::ApiKey;
}

std::optional<std::int64_t> read_optional_time(const Value& v) { return json::read_optional(v, json::read_i64); }

// The variant named by "type": a name, or its index (0, 1, 2).
std::size_t read_entry_type(const Value& v) {
  if (!v.is_object()) return json::read_tag(v, "type", kEntryTypes, "internally tagged enum AuthEntry");
  const json::Member* tag = nullptr;
  // The scan does not stop at the first match, so that a second type member is reported as a
  // duplicate.
  for (const auto& m : v.members()) {
    if (m.key != "type") continue;
    if (tag) fail_duplicate(m);
    tag = &m;
  }
  if (!tag) throw ReadError(ReadError::Kind::MissingField, "missing field `type`", v.position());
  const Value& t = tag->value;
  if (t.kind() == Value::Kind::PosInt) {
    // The range is checked on the unsigned value before the cast: 2 selects provider_config, 3 is
    // refused.
    if (t.as_pos_int() < kEntryTypes.size()) return static_cast<std::size_t>(t.as_pos_int());
    json::fail_invalid_value(t, "variant index 0 <= i < 3");
  }
  if (!t.is_string()) json::fail_invalid_type(t, "variant identifier");
  for (std::size_t i = 0; i < kEntryTypes.size(); ++i) {
    if (kEntryTypes[i] == t.as_string()) return i;
  }
  json::fail_unknown_variant(t.as_string(), kEntryTypes, t.position());
}

// Reads members by name and keeps unknown ones in extras, from where write_entry_fields writes
// them. Inside a profile the entry shares its object with the profile's keys; those are skipped
// here because read_profile has already taken them.
OAuthEntry read_oauth_entry(const Value& v, bool in_profile) {
  OAuthEntry entry;
  bool seen[3] = {false, false, false};
  for (const auto& m : v.members()) {
    if (m.key == "type" || (in_profile && is_one_of(m.key, kProfileKeys))) continue;
    int field = m.key == "access" ? 0 : m.key == "refresh" ? 1 : m.key == "expires" ? 2 : -1;
    if (field < 0) {
      // Unknown keys have no slot in `seen`, so the extras themselves show a repeat.
      if (entry.extras->contains(m.key)) fail_duplicate(m);
      (*entry.extras)[m.key] = json::read_tree(m.value);
      continue;
    }
    if (seen[field]) fail_duplicate(m);
    seen[field] = true;
    if (field == 0) entry.access = json::read_string(m.value);
    if (field == 1) entry.refresh = json::read_string(m.value);
    if (field == 2) entry.expires = json::read_i64(m.value);
  }
  for (int field = 0; field < 3; ++field) {
    if (!seen[field]) {
      // With refresh absent, field is 1 and the message names kOAuthKeys[2].
      throw ReadError(ReadError::Kind::MissingField,
                      "missing field `" + std::string(kOAuthKeys[static_cast<std::size_t>(field) + 1]) + "`",
                      v.position());
    }
  }
  return entry;
}

// Picks the variant first, then reads its fields from the same value. The type member has been
// used up by the first step, hence skip_key.
AuthEntry read_entry(const Value& v, bool in_profile) {
  std::size_t variant = read_entry_type(v);
  json::StructOptions options{.skip_key = "type", .positional = true, .positional_offset = 1};
  switch (variant) {
    case 0: {
      ApiKeyEntry entry;
      json::read_struct(v, "ApiKey",
                        {{"key", json::Required, [&](const Value& x) { entry.key = json::read_string(x); }}}, options);
      return entry;
    }
    case 1:
      // Extras are keyed by member name, so this variant has no positional form, unlike the other
      // two.
      if (!v.is_object()) json::fail_invalid_type(v, "struct variant AuthEntry::OAuth");
      return read_oauth_entry(v, in_profile);
    default: {
      ProviderConfigEntry entry;
      json::read_struct(v, "ProviderConfig",
                        {{"domain", json::Required, [&](const Value& x) { entry.domain = json::read_string(x); }}},
                        options);
      return entry;
    }
  }
}

// Makes two passes over one object: the first takes the profile's own keys and passes over the
// rest, the second lets read_entry take the credential. A key unknown to the profile is therefore
// no error in the first pass, and for an OAuth entry it ends up in extras.
AuthProfile read_profile(const Value& v) {
  if (!v.is_object()) json::fail_invalid_type(v, "struct AuthProfile");
  AuthProfile profile;
  bool seen[4] = {false, false, false, false};
  for (const auto& m : v.members()) {
    // The index found here is a position in kProfileKeys, and the tests below rely on that order;
    // an index equal to the array's length means not found.
    std::size_t field = 0;
    while (field < kProfileKeys.size() && kProfileKeys[field] != m.key) ++field;
    if (field == kProfileKeys.size()) continue;
    if (seen[field]) fail_duplicate(m);
    seen[field] = true;
    if (field == 0) profile.id = json::read_string(m.value);
    if (field == 1) profile.method = read_method(m.value);
    if (field == 2) profile.created_at_ms = read_optional_time(m.value);
    if (field == 3) profile.updated_at_ms = read_optional_time(m.value);
  }
  // Only id and method, the first two keys, are required; absent times stay empty.
  for (std::size_t field = 0; field < 2; ++field) {
    if (!seen[field]) {
      throw ReadError(ReadError::Kind::MissingField, "missing field `" + std::string(kProfileKeys[field]) + "`",
                      v.position());
    }
  }
  profile.entry = read_entry(v, /*in_profile=*/true);
  return profile;
}

ProviderConfigRecord read_provider_config(const Value& v) {
  ProviderConfigRecord record;
  json::read_struct(
      v, "ProviderConfigRecord",
      {
          {"domain", json::Required, [&](const Value& x) { record.domain = json::read_string(x); }},
          {"created_at_ms", json::Optional, [&](const Value& x) { record.created_at_ms = read_optional_time(x); }},
          {"updated_at_ms", json::Optional, [&](const Value& x) { record.updated_at_ms = read_optional_time(x); }},
      },
      {.positional = true});
  return record;
}

// A JSON object read into a map; a key given twice keeps its last value.
template <class T, class F>
std::map<std::string, T> read_map(const Value& v, F&& read) {
  if (!v.is_object()) json::fail_invalid_type(v, "a map");
  std::map<std::string, T> out;
  for (const auto& m : v.members()) out[m.key] = read(m.value);
  return out;
}

void write_time(json::Writer& w, const std::optional<std::int64_t>& t) {
  // An absent time is written as null, so the key itself still appears in the file.
  if (t) {
    w.i64(*t);
  } else {
    w.null();
  }
}

// Adds members to an object that the caller has opened and will close; in a profile they follow
// the profile's own keys at the same level.
void write_entry_fields(json::Writer& w, const AuthEntry& entry) {
  w.key("type").string(kEntryTypes[entry.index()]);
  if (const auto* key = std::get_if<ApiKeyEntry>(&entry)) {
    w.key("key").string(key->key);
  } else if (const auto* oauth = std::get_if<OAuthEntry>(&entry)) {
    w.key("access").string(oauth->access).key("refresh").string(oauth->refresh).key("expires").i64(oauth->expires);
    if (oauth->extras->is_object()) {
      for (auto it = oauth->extras->begin(); it != oauth->extras->end(); ++it) {
        // A value under one of the record's own keys would make the file unreadable.
        if (is_one_of(it.key(), kOAuthKeys) || is_one_of(it.key(), kProfileKeys)) continue;
        w.key(it.key()).value(it.value());
      }
    }
  } else {
    w.key("domain").string(std::get<ProviderConfigEntry>(entry).domain);
  }
}

void write_method_map(json::Writer& w, const std::map<std::string, ProviderAuthMethod>& methods) {
  w.begin_object();
  for (const auto& [provider, method] : methods) w.key(provider).string(auth_method_json_name(method));
  w.end_object();
}

}  // namespace

// Known top-level names fill the fields; any other name is taken as a flat-format provider entry.
// In a file with version and openai at the top, openai goes through read_entry into legacy. A name
// added to the format must therefore be listed in kStoreKeys, or it is read as a credential and
// fails unless it has that shape. Absent fields keep their defaults, and the version number is
// stored without being compared to anything.
AuthStore parse_auth_store(std::string_view text) {
  Value root = json::parse(text);
  if (!root.is_object()) json::fail_invalid_type(root, "struct AuthStore");
  AuthStore store;
  // The case numbers of the switch below are positions in this array; provider_configs, the last,
  // falls to default.
  constexpr std::array<std::string_view, 7> kStoreKeys{
      "version",  "last_provider",   "active_auth_methods", "active_env_auth_methods", "active_auth_profiles",
      "profiles", "provider_configs"};
  bool seen[kStoreKeys.size()] = {};
  for (const auto& m : root.members()) {
    std::size_t field = 0;
    while (field < kStoreKeys.size() && kStoreKeys[field] != m.key) ++field;
    if (field == kStoreKeys.size()) {
      // Checked by hand because emplace would silently keep the first of two entries.
      if (store.legacy.contains(m.key)) fail_duplicate(m);
      store.legacy.emplace(m.key, read_entry(m.value, /*in_profile=*/false));
      continue;
    }
    if (seen[field]) fail_duplicate(m);
    seen[field] = true;
    const Value& v = m.value;
    switch (field) {
      case 0: store.version = json::read_u32(v); break;
      case 1: store.last_provider = json::read_optional(v, json::read_string); break;
      case 2: store.active_auth_methods = read_map<ProviderAuthMethod>(v, read_method); break;
      case 3: store.active_env_auth_methods = read_map<ProviderAuthMethod>(v, read_method); break;
      case 4: store.active_auth_profiles = read_map<std::string>(v, json::read_string); break;
      case 5:
        store.profiles =
            read_map<std::vector<AuthProfile>>(v, [](const Value& x) { return json::read_seq(x, read_profile); });
        break;
      default: store.provider_configs = read_map<ProviderConfigRecord>(v, read_provider_config); break;
    }
  }
  // Reached only when each member was read; an error leaves by exception, so callers do not see a
  // half-filled record.
  return store;
}

// Writes the fixed fields in a set order even when they are empty, with null for a missing last
// provider. Providers inside the maps come out in key order, so a small change to the record stays
// a small change in the file.
std::string auth_store_to_text(const AuthStore& store) {
  std::string out;
  json::Writer w(out, 2);
  w.begin_object();
  w.key("version").u64(store.version);
  w.key("last_provider");
  if (store.last_provider) {
    w.string(*store.last_provider);
  } else {
    w.null();
  }
  w.key("active_auth_methods");
  write_method_map(w, store.active_auth_methods);
  w.key("active_env_auth_methods");
  write_method_map(w, store.active_env_auth_methods);
  w.key("active_auth_profiles").begin_object();
  for (const auto& [provider, id] : store.active_auth_profiles) w.key(provider).string(id);
  w.end_object();
  w.key("profiles").begin_object();
  for (const auto& [provider, list] : store.profiles) {
    w.key(provider).begin_array();
    for (const auto& profile : list) {
      w.begin_object();
      w.key("id").string(profile.id).key("method").string(auth_method_json_name(profile.method));
      w.key("created_at_ms");
      write_time(w, profile.created_at_ms);
      w.key("updated_at_ms");
      write_time(w, profile.updated_at_ms);
      write_entry_fields(w, profile.entry);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  w.key("provider_configs").begin_object();
  for (const auto& [provider, record] : store.provider_configs) {
    w.key(provider).begin_object().key("domain").string(record.domain).key("created_at_ms");
    write_time(w, record.created_at_ms);
    w.key("updated_at_ms");
    write_time(w, record.updated_at_ms);
    w.end_object();
  }
  w.end_object();
  // Entries of the flat format are written back as they were read, so a
  // record that skipped the migration loses nothing.
  for (const auto& [key, entry] : store.legacy) {
    // These entries share the top level with the fixed fields, so a legacy key must not be one of
    // the names in kStoreKeys; parse_auth_store would refuse the repeat.
    w.key(key).begin_object();
    write_entry_fields(w, entry);
    w.end_object();
  }
  w.end_object();
  return out;
}

}  // namespace tamsu::runtime::login
