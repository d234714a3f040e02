// The digests against the standard's test vectors and against OpenSSL's own
// routines over every length around the block edges and random bytes.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "tamsu/core/text/digest.hpp"

namespace tamsu::core::text {
namespace {

// Writes the high four bits first, so 0x0f gives "0f". It does not call lower_hex, so the vector
// tests do not depend on that function.
std::string hex(const std::array<unsigned char, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

std::array<unsigned char, 32> openssl_sha256(const std::string& bytes) {
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

// Computes the reference value with OpenSSL's SIPHASH MAC. Its defaults are 2 and 4 rounds and a
// 16-byte result, so both round counts and the size of 8 must be set.
std::uint64_t openssl_siphash13(const std::string& bytes, const std::array<unsigned char, 16>& key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  size_t size = 8;
  // The parameters hold pointers to the locals above, which must outlive the init call.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  unsigned char out[8] = {};
  size_t out_len = 0;
  EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), 1);
  EXPECT_EQ(EVP_MAC_final(ctx, out, &out_len, sizeof out), 1);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  std::uint64_t value = 0;
  // SipHash gives its value as little-endian bytes. Going from the last byte down leaves out[0] in
  // the lowest eight bits, so the bytes 01 00 00 00 00 00 00 00 read as 1.
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];
  return value;
}

// Draws from the caller's generator and advances it. The tests seed it with constants, so a
// failing length fails with the same bytes on the next run.
std::string random_bytes(std::mt19937& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

TEST(Sha256, StandardVectors) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(sha256(c.input)), c.digest) << c.input.size();
    // The portable routine is called by name, so it is tested whichever way sha256 computes its
    // result.
    EXPECT_EQ(hex(detail::sha256_portable(c.input)), c.digest) << c.input.size();
  }
}

TEST(Sha256, MatchesOpenSslAtEveryLengthAroundTheBlocks) {
  std::mt19937 random(7);
  for (std::size_t size = 0; size <= 300; ++size) {
    const std::string bytes = random_bytes(random, size);
    EXPECT_EQ(sha256(bytes), openssl_sha256(bytes)) << size;
    EXPECT_EQ(detail::sha256_portable(bytes), openssl_sha256(bytes)) << size;
  }
  // 100003 bytes are 1562 whole 64-byte blocks and 35 bytes over.
  const std::string large = random_bytes(random, 100003);
  EXPECT_EQ(sha256(large), openssl_sha256(large));
}

TEST(Sha256, InPiecesMatchesOpenSslAtEveryCut) {
  std::mt19937 random(5);
  // Padding needs one byte and an eight-byte length, so 55 bytes still fit one 64-byte block and
  // 56 spill into a second. 119 is the same edge one block later.
  for (std::size_t size : {0, 1, 55, 56, 63, 64, 65, 119, 127, 128, 129, 200}) {
    const std::string bytes = random_bytes(random, size);
    const auto expected = openssl_sha256(bytes);
    // Split at every point, the second piece itself in two.
    for (std::size_t cut = 0; cut <= size; ++cut) {
      Sha256 pieces;
      pieces.update(std::string_view(bytes).substr(0, cut));
      // With size 200 and cut 50 the pieces are 50, 75 and 75 bytes. When cut equals size the last
      // two are empty, and an empty update must change nothing.
      pieces.update(std::string_view(bytes).substr(cut, (size - cut) / 2));
      pieces.update(std::string_view(bytes).substr(cut + (size - cut) / 2));
      EXPECT_EQ(pieces.finish(), expected) << size << " " << cut;
    }
  }
  // Byte by byte, a digest taken midway leaves the rest to be fed.
  const std::string bytes = random_bytes(random, 300);
  Sha256 bytewise;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The check comes before the update, so exactly bytes 0 to 149 have been fed: two blocks and
    // 22 bytes still waiting. finish must not disturb that state.
    if (i == 150) {
      EXPECT_EQ(bytewise.finish(), openssl_sha256(bytes.substr(0, 150)));
    }
    bytewise.update(std::string_view(bytes).substr(i, 1));
  }
  EXPECT_EQ(bytewise.finish(), openssl_sha256(bytes));
}

// Small bytes keep their leading zero, and no bytes give an empty text.
TEST(LowerHex, TwoDigitsABytes) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(lower_hex(bytes), "000fa0ff5c");
  EXPECT_EQ(lower_hex({}), "");
  EXPECT_EQ(lower_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SipHash13, MatchesOpenSslWholeAndInPieces) {
  std::mt19937 random(11);
  std::array<unsigned char, 16> key{};
  for (int round = 0; round < 2; ++round) {
    // SipHash takes eight-byte words, so these lengths meet each possible remainder from 0 to 7
    // several times.
    for (std::size_t size = 0; size <= 70; ++size) {
      const std::string bytes = random_bytes(random, size);
      SipHash13 whole(key);
      whole.update(bytes);
      const std::uint64_t expected = openssl_siphash13(bytes, key);
      EXPECT_EQ(whole.finish(), expected) << size;
      // Split at every point, the second piece itself in two.
      for (std::size_t cut = 0; cut <= size; ++cut) {
        SipHash13 pieces(key);
        pieces.update(std::string_view(bytes).substr(0, cut));
        pieces.update(std::string_view(bytes).substr(cut, (size - cut) / 2));
        pieces.update(std::string_view(bytes).substr(cut + (size - cut) / 2));
        EXPECT_EQ(pieces.finish(), expected) << size << " " << cut;
      }
    }
    // The second round repeats the lengths under a key drawn from the generator, the cast keeping
    // the low eight bits of each number.
    for (auto& byte : key) byte = static_cast<unsigned char>(random());
  }
}

}  // namespace
}  // namespace tamsu::core::text
