#pragma once
// A secret store in memory that can be told to answer as a missing or a
// failing Secret Service does, or to hold its items in a locked keyring as
// gnome-keyring does.

#include <map>
#include <string>
#include <utility>

#include "tamsu/desktop/platform/secret_service.hpp"

namespace tamsu::desktop {

class FakeSecretService final : public platform::SecretService {
 public:
  platform::SecretReply::Status answer = platform::SecretReply::Status::Done;
  std::map<std::pair<std::string, std::string>, std::string> items;
  // A locked keyring asks the user to unlock it (counted in `prompts`) when a secret is written or a stored one
  // is read; a search that finds nothing and a removal ask nothing, and a removal leaves a locked item. The user
  // unlocks it (it stays open), or with `dismiss` dismisses the prompt: the call is declined.
  bool locked = false;
  bool dismiss = false;
  int prompts = 0;

  platform::SecretReply lookup(std::string_view service, std::string_view account) override {
    if (auto refused = refusal()) return *refused;
    auto it = items.find({std::string(service), std::string(account)});
    if (it == items.end()) return platform::SecretReply::done();
    if (!unlocked()) return platform::SecretReply::declined("the keyring holding the secret stayed locked");
    return platform::SecretReply::done(it->second);
  }
  platform::SecretReply store(std::string_view service, std::string_view account, std::string_view secret) override {
    if (auto refused = refusal()) return *refused;
    if (!unlocked()) return platform::SecretReply::declined("the keyring stayed locked");
    items[{std::string(service), std::string(account)}] = std::string(secret);
    return platform::SecretReply::done();
  }
  platform::SecretReply remove(std::string_view service, std::string_view account) override {
    if (auto refused = refusal()) return *refused;
    if (!locked) items.erase({std::string(service), std::string(account)});
    return platform::SecretReply::done();
  }

 private:
  std::optional<platform::SecretReply> refusal() const {
    if (answer == platform::SecretReply::Status::Unavailable)
      return platform::SecretReply::unavailable("no secret service on the bus");
    if (answer == platform::SecretReply::Status::Failed) return platform::SecretReply::failed("the keyring is locked");
    return std::nullopt;
  }
  // Whether the keyring is open, once the user has answered its prompt if it was locked.
  bool unlocked() {
    if (!locked) return true;
    ++prompts;
    if (dismiss) return false;
    locked = false;
    return true;
  }
};

}  // namespace tamsu::desktop
