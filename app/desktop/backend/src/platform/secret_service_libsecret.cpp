// The Secret Service through libsecret. Its headers stay in this file.
#include <libsecret/secret.h>

#include <atomic>
#include <mutex>
#include <string>

#include "tamsu/desktop/platform/secret_service.hpp"

namespace tamsu::desktop::platform {

namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "com.tamsu.CloudSecret",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}

// No bus, no owner of the service's name, or a connection that broke: the
// store did not answer. Anything else is the store's own answer.
bool is_unavailable(const GError* error) {
  // A dismissed prompt is the user's answer, not a missing store.
  if (error->domain == G_IO_ERROR) return error->code != G_IO_ERROR_CANCELLED;
  // Without a bus address GLib tries to start a bus (dbus-launch); when that
  // cannot run or fails, there is no bus.
  if (error->domain == G_SPAWN_ERROR || error->domain == G_SPAWN_EXIT_ERROR) return true;
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED: return true;
      default: return false;
    }
  }
  return false;
}

SecretReply reply_for(GError* error) {
  std::string text = error->message != nullptr ? error->message : "unknown error";
  const bool unavailable = is_unavailable(error);
  // The store's prompt (to unlock the keyring, or to make one) was dismissed.
  const bool declined = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_error_free(error);
  if (declined) return SecretReply::declined(std::move(text));
  return unavailable ? SecretReply::unavailable(std::move(text)) : SecretReply::failed(std::move(text));
}

// Whether the service's default alias leads to a collection; an error while
// asking counts as one being there, so the store's own error stands.
bool has_default_collection() {
  GError* error = nullptr;
  ::SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) {
    g_clear_error(&error);
    return true;
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(service);
  if (error != nullptr) {
    g_error_free(error);
    return true;
  }
  if (collection == nullptr) return false;
  g_object_unref(collection);
  return true;
}

class LibsecretService final : public SecretService {
 public:
  // libsecret keeps the service and its session for the process once
  // opened; the process's first search still takes some 20 ms more than the
  // next, so one is made for an item nobody stores.
  void open() override {
    GError* error = nullptr;
    if (::SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error))
      g_object_unref(service);
    g_clear_error(&error);
    if (gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", "", "account", "", nullptr))
      secret_password_free(found);
    g_clear_error(&error);
  }

  // A search that may unlock: the item's keyring asks the user once when it is locked. An item still locked
  // after that (the prompt dismissed) is the user's refusal, not an absent item.
  SecretReply lookup(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    GError* error = nullptr;
    GHashTable* attributes =
        secret_attributes_build(schema(), "service", s.c_str(), "account", a.c_str(), static_cast<void*>(nullptr));
    GList* items = secret_service_search_sync(
        nullptr, schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    g_hash_table_unref(attributes);
    if (error != nullptr) return reply_for(error);
    SecretReply reply = SecretReply::done();
    if (items != nullptr) {
      auto* item = static_cast<SecretItem*>(items->data);
      if (secret_item_get_locked(item)) {
        reply = SecretReply::declined("the keyring holding the secret stayed locked");
      } else if (SecretValue* value = secret_item_get_secret(item)) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        reply = SecretReply::done(std::string(bytes, length));
        secret_value_unref(value);
      }
    }
    g_list_free_full(items, g_object_unref);
    return reply;
  }

  SecretReply store(std::string_view service, std::string_view account, std::string_view secret) override {
    std::string s(service), a(account), value(secret);
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, s.c_str(), value.c_str(), nullptr,
                                             &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error != nullptr) {
      // libsecret asked to unlock the keyring and it stayed locked: the prompt was dismissed.
      if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
        g_error_free(error);
        return SecretReply::declined("the keyring stayed locked");
      }
      // A service whose default alias names no keyring (a desktop that never
      // made a login keyring) has nowhere to keep the secret: as good as none.
      if (!has_default_collection()) {
        g_error_free(error);
        return SecretReply::unavailable("the Secret Service has no default keyring to keep the secret in");
      }
      return reply_for(error);
    }
    if (!ok) return SecretReply::failed("the secret was not stored");
    return SecretReply::done();
  }

  SecretReply remove(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error != nullptr) return reply_for(error);
    return SecretReply::done();
  }
};

std::atomic<SecretService*>& override_slot() {
  static std::atomic<SecretService*> slot{nullptr};
  return slot;
}

}  // namespace

std::unique_ptr<SecretService> make_libsecret_service() { return std::make_unique<LibsecretService>(); }

SecretService& current_secret_service() {
  if (SecretService* service = override_slot().load()) return *service;
  static std::unique_ptr<SecretService> real = make_libsecret_service();
  return *real;
}

ScopedSecretService::ScopedSecretService(SecretService& service) : previous_(override_slot().exchange(&service)) {}

ScopedSecretService::~ScopedSecretService() { override_slot().store(previous_); }

}  // namespace tamsu::desktop::platform
