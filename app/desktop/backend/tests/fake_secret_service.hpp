#pragma once
// A secret store in memory that can be told to answer as a missing or a
// failing Secret Service does.

#include <map>
#include <string>
#include <utility>

#include "tamsu/desktop/platform/secret_service.hpp"

namespace tamsu::desktop {

class FakeSecretService final : public SecretService {
 public:
  SecretReply::Status answer = SecretReply::Status::Done;
  std::map<std::pair<std::string, std::string>, std::string> items;

  SecretReply lookup(std::string_view service, std::string_view account) override {
    if (auto refused = refusal()) return *refused;
    auto it = items.find({std::string(service), std::string(account)});
    return SecretReply::done(it == items.end() ? std::nullopt : std::optional<std::string>(it->second));
  }
  SecretReply store(std::string_view service, std::string_view account, std::string_view secret) override {
    if (auto refused = refusal()) return *refused;
    items[{std::string(service), std::string(account)}] = std::string(secret);
    return SecretReply::done();
  }
  SecretReply remove(std::string_view service, std::string_view account) override {
    if (auto refused = refusal()) return *refused;
    items.erase({std::string(service), std::string(account)});
    return SecretReply::done();
  }

 private:
  std::optional<SecretReply> refusal() const {
    if (answer == SecretReply::Status::Unavailable) return SecretReply::unavailable("no secret service on the bus");
    if (answer == SecretReply::Status::Failed) return SecretReply::failed("the keyring is locked");
    return std::nullopt;
  }
};

}  // namespace tamsu::desktop
