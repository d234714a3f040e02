/*
 * Computes SHA-256 in one call or piece by piece, and SipHash-1-3 piece by piece. SHA-256 blocks
 * go through a compression function chosen by processor features, and both forms share the same
 * padding step. The streaming objects hold back an incomplete block or word until later bytes fill
 * it. Their `finish` works on a copy of the state, so more input may follow and a later `finish`
 * covers all of it.
 */
#include "tamsu/core/text/digest.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace tamsu::core::text {

namespace {

// The alignment is needed by `compress_sha`, which loads four constants at a time with
// `_mm_load_si128`; that load faults on an address not divisible by 16.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// `n` must lie in 1 to 31, because shifting a 32-bit value by 32 is undefined.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress_portable(std::uint32_t state[8], const unsigned char* data, std::size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      // Message words are big-endian whatever the host: bytes 61 62 63 80 give 0x61626380.
      w[i] = (std::uint32_t{data[4 * i]} << 24) | (std::uint32_t{data[4 * i + 1]} << 16) |
             (std::uint32_t{data[4 * i + 2]} << 8) | std::uint32_t{data[4 * i + 3]};
    }
    // Extends the 16 message words to 64, each from four earlier ones: word 16 uses words 0, 1, 9
    // and 14.
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
      const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The shift runs from `h` back to `a` so that each variable takes its neighbour's old value.
      // `t1` and `t2` are computed beforehand for the same reason.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The rounds' result is added to the state from before the block, modulo 2^32, which chains
    // the blocks together.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if defined(__x86_64__)

// `compress_sha` also uses SSSE3 and SSE4.1 instructions, so the SHA bit alone is not enough. A
// CPUID leaf the processor lacks counts as no support.
bool has_sha_instructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  // Kept in a variable because the leaf 7 query below overwrites `c`.
  const bool ssse3_and_sse41 = (c & bit_SSSE3) != 0 && (c & bit_SSE4_1) != 0;
  if (!ssse3_and_sse41 || __get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & bit_SHA) != 0;
}

// The SHA extensions keep the state as ABEF and CDGH halves and take four
// schedule words, plus their round constants, per pair of rnds2 steps.
__attribute__((target("sha,ssse3,sse4.1"))) void compress_sha(std::uint32_t state[8], const unsigned char* data,
                                                              std::size_t blocks) {
  // Reverses the bytes within each 32-bit lane, the vector form of the big-endian load in
  // `compress_portable`.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // These four steps regroup the state from a to h order into the two halves that the round
  // instruction expects; the shuffles after the loop undo this.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef = state0;
    const __m128i cdgh = state1;
    // A ring of the latest 16 schedule words, four per entry. From group 4 on, the entry at `group
    // & 3` is the oldest and is overwritten once the new words are made.
    __m128i w[4];
#pragma GCC unroll 16
    for (int group = 0; group < 16; ++group) {
      __m128i words;
      if (group < 4) {
        words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * group)), byte_swap);
      } else {
        __m128i t = _mm_sha256msg1_epu32(w[group & 3], w[(group + 1) & 3]);
        // Adds the w[i - 7] terms: for group 4, which makes words 16 to 19, the shifted pair
        // yields words 9 to 12.
        t = _mm_add_epi32(t, _mm_alignr_epi8(w[(group + 3) & 3], w[(group + 2) & 3], 4));
        words = _mm_sha256msg2_epu32(t, w[(group + 3) & 3]);
      }
      w[group & 3] = words;
      __m128i message = _mm_add_epi32(words, _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * group])));
      // Two rounds turn the old ABEF half into the new CDGH half, so the registers swap roles
      // instead of being copied. The second call swaps them back, leaving `state0` as ABEF again.
      state1 = _mm_sha256rnds2_epu32(state1, state0, message);
      // The round instruction reads its two words from the low half, so the upper two are moved
      // down.
      message = _mm_shuffle_epi32(message, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, message);
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }
  tmp = _mm_shuffle_epi32(state0, 0x1B);
  state1 = _mm_shuffle_epi32(state1, 0xB1);
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);
  state1 = _mm_alignr_epi8(state1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

void compress(std::uint32_t state[8], const unsigned char* data, std::size_t blocks) {
  // The processor is asked on the first call, and the static keeps the answer for later ones.
  static const bool sha = has_sha_instructions();
  if (sha) {
    compress_sha(state, data, blocks);
  } else {
    compress_portable(state, data, blocks);
  }
}

#else

void compress(std::uint32_t state[8], const unsigned char* data, std::size_t blocks) {
  compress_portable(state, data, blocks);
}

#endif

constexpr std::uint64_t rotl(std::uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

// The steps feed one another, so their order is part of the hash.
void sip_round(std::uint64_t v[4]) {
  v[0] += v[1];
  v[1] = rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = rotl(v[0], 32);
  v[2] += v[3];
  v[3] = rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = rotl(v[2], 32);
}

// One round per word is the "1" in SipHash-1-3. The word enters `v[3]` before the round and `v[0]`
// after it.
void sip_word(std::uint64_t v[4], std::uint64_t word) {
  v[3] ^= word;
  sip_round(v);
  v[0] ^= word;
}

// Goes from the highest byte down, so `p[0]` ends up lowest. Reading single bytes needs no
// alignment and does not depend on the host's byte order.
std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];
  return word;
}

using Compress = void (*)(std::uint32_t state[8], const unsigned char* data, std::size_t blocks);

constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The digest from the state after the whole blocks, the `rest` bytes past them
// and the length of everything hashed.
std::array<unsigned char, 32> finish_with(Compress compress, std::uint32_t state[8], const unsigned char* rest,
                                          std::size_t rest_size, std::uint64_t length) {
  // The rest, the 0x80 marker and the length in bits fill one or two blocks.
  unsigned char last[128] = {};
  // An empty view may have a null pointer, which `memcpy` must not receive even for zero bytes.
  if (rest_size > 0) std::memcpy(last, rest, rest_size);
  last[rest_size] = 0x80;
  // The marker and the eight length bytes need 9 bytes, so a rest of 55 still fits one block and
  // 56 takes two.
  const std::size_t end = rest_size < 56 ? 64 : 128;
  const std::uint64_t bits = length * 8;
  // The length is stored big-endian at the very end: for 3 hashed bytes, `last[63]` is 24.
  for (int i = 0; i < 8; ++i) last[end - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  compress(state, last, end / 64);
  std::array<unsigned char, 32> digest{};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(state[i] >> (24 - 8 * j));
  }
  return digest;
}

std::array<unsigned char, 32> sha256_with(Compress compress, std::string_view bytes) {
  std::uint32_t state[8];
  std::memcpy(state, kInitial, sizeof state);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 64;
  // Whole blocks are read straight from the input; `finish_with` copies just the tail.
  if (whole > 0) compress(state, data, whole);
  return finish_with(compress, state, data + 64 * whole, bytes.size() % 64, bytes.size());
}

}  // namespace

std::array<unsigned char, 32> sha256(std::string_view bytes) { return sha256_with(compress, bytes); }

Sha256::Sha256() { std::memcpy(state_, kInitial, sizeof state_); }

// Between calls fewer than 64 bytes are pending. With 10 pending, a piece of 100 gives 54 to
// complete that block and leaves 46 pending.
void Sha256::update(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = bytes.size();
  if (size == 0) return;
  length_ += size;
  // Top up a block begun by an earlier piece.
  if (pending_size_ > 0) {
    const std::size_t taken = std::min(size, sizeof pending_ - pending_size_);
    std::memcpy(pending_ + pending_size_, data, taken);
    pending_size_ += taken;
    data += taken;
    size -= taken;
    // The piece ended inside the block. Going on would set `pending_size_` from the zero bytes
    // left and lose what is held.
    if (pending_size_ < sizeof pending_) return;
    compress(state_, pending_, 1);
    pending_size_ = 0;
  }
  const std::size_t whole = size / 64;
  if (whole > 0) compress(state_, data, whole);
  pending_size_ = size % 64;
  if (pending_size_ > 0) std::memcpy(pending_, data + 64 * whole, pending_size_);
}

std::array<unsigned char, 32> Sha256::finish() const {
  std::uint32_t state[8];
  std::memcpy(state, state_, sizeof state);
  return finish_with(compress, state, pending_, pending_size_, length_);
}

std::string lower_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return lower_hex(sha256(bytes)); }

namespace detail {
// Bypasses the processor check, so the portable result can be compared with that of `sha256`.
std::array<unsigned char, 32> sha256_portable(std::string_view bytes) { return sha256_with(compress_portable, bytes); }
}  // namespace detail

SipHash13::SipHash13(const std::array<unsigned char, 16>& key) {
  const std::uint64_t k0 = load_le64(key.data());
  const std::uint64_t k1 = load_le64(key.data() + 8);
  v_[0] = 0x736f6d6570736575ULL ^ k0;
  v_[1] = 0x646f72616e646f6dULL ^ k1;
  v_[2] = 0x6c7967656e657261ULL ^ k0;
  v_[3] = 0x7465646279746573ULL ^ k1;
}

// How the input is split does not change the result: `length_ % 8` bytes wait in `tail_`, filled
// from its low end as `load_le64` would place them.
void SipHash13::update(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  // Top up a word begun by an earlier piece.
  while (n > 0 && length_ % 8 != 0) {
    // With a `length_` of 3, the next byte lands in bits 24 to 31.
    tail_ |= std::uint64_t{*p++} << (8 * (length_ % 8));
    ++length_;
    --n;
    if (length_ % 8 == 0) {
      sip_word(v_, tail_);
      tail_ = 0;
    }
  }
  // If bytes remain here, `length_` is a multiple of 8 and `tail_` is zero, so whole words can
  // bypass `tail_`.
  for (; n >= 8; n -= 8, p += 8, length_ += 8) sip_word(v_, load_le64(p));
  for (; n > 0; --n, ++length_) tail_ |= std::uint64_t{*p++} << (8 * (length_ % 8));
}

std::uint64_t SipHash13::finish() const {
  std::uint64_t v[4] = {v_[0], v_[1], v_[2], v_[3]};
  // The final word holds up to seven waiting bytes, with the low byte of the total length on top;
  // the shift drops the length's higher bits.
  sip_word(v, tail_ | (static_cast<std::uint64_t>(length_) << 56));
  v[2] ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

}  // namespace tamsu::core::text
