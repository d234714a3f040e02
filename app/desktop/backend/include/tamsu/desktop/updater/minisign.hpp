#pragma once
// Minisign public keys and signatures, and their check over a file: Ed25519
// over the file itself (algorithm "Ed") or over its BLAKE2b-512 digest
// ("ED", prehashed), and the global signature over the signature and its
// trusted comment. Keys and signatures travel as the standard Base64 of
// their whole files (comment line and Base64 line).

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tamsu::desktop::updater::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Both throw UpdateError on a text that is not such a file.
PublicKey parse_public_key(std::string_view base64_file);
Signature parse_signature(std::string_view base64_file);

// Throws UpdateError unless `signature` by `key` covers the whole of `file`.
void verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file);

inline constexpr std::string_view kOtherKey = "The update was signed with a key this copy of Tamsu does not trust.";
inline constexpr std::string_view kBadSignature = "The update's signature does not verify, so it was not installed.";

}  // namespace tamsu::desktop::updater::minisign
