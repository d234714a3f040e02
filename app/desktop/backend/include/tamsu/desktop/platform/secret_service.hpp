#pragma once
// The desktop's port to the user's secret store (the Secret Service on the
// session bus). A store that does not answer is told apart from one that
// answers with a failure: only the first lets the caller fall back to its
// private file, so a store's error never puts a secret on disk. A prompt the
// user dismissed (the keyring left locked) is told apart too: it is the
// user's choice not to use the store, and the caller then keeps its secrets in
// its private files without asking again.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamsu::desktop::platform {

struct SecretReply {
  enum class Status {
    Done,         // the operation ran; `secret` holds a found secret
    Unavailable,  // no secret store answered
    Failed,       // the store answered with an error
    Declined,     // the user dismissed the store's prompt to unlock the keyring
  };
  Status status = Status::Done;
  std::optional<std::string> secret;
  std::string error;  // the store's or the bus's text, for Unavailable, Failed and Declined

  static SecretReply done(std::optional<std::string> secret = std::nullopt) {
    return {Status::Done, std::move(secret), {}};
  }
  static SecretReply unavailable(std::string error) { return {Status::Unavailable, std::nullopt, std::move(error)}; }
  static SecretReply failed(std::string error) { return {Status::Failed, std::nullopt, std::move(error)}; }
  static SecretReply declined(std::string error) { return {Status::Declined, std::nullopt, std::move(error)}; }
};

// Items are named by a service and an account; every call may block on the bus.
class SecretService {
 public:
  virtual ~SecretService() = default;
  // Done with nothing when no item exists.
  virtual SecretReply lookup(std::string_view service, std::string_view account) = 0;
  // Replaces the item's secret, or adds the item.
  virtual SecretReply store(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Removing an item that is not there is Done.
  virtual SecretReply remove(std::string_view service, std::string_view account) = 0;
  // Opens the connection to the store and searches it once, ahead of the
  // first call, which would wait for both otherwise; blocks on the bus, from
  // any thread. Nothing when it fails.
  virtual void open() {}
};

// The Secret Service of the session bus named by DBUS_SESSION_BUS_ADDRESS (libsecret).
std::unique_ptr<SecretService> make_libsecret_service();

// The service the cloud account's operations use: the libsecret one until a
// test puts another in force.
SecretService& current_secret_service();

class ScopedSecretService {
 public:
  explicit ScopedSecretService(SecretService& service);
  ~ScopedSecretService();
  ScopedSecretService(const ScopedSecretService&) = delete;
  ScopedSecretService& operator=(const ScopedSecretService&) = delete;

 private:
  SecretService* previous_;
};

}  // namespace tamsu::desktop::platform
