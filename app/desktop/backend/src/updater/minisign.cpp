#include "tamsu/desktop/updater/minisign.hpp"

#include <dlfcn.h>
#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/core/process/exit_order.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/desktop/updater/error.hpp"

namespace tamsu::desktop::updater::minisign {

namespace {

// OpenSSL is opened by its name at the first check of an update instead of
// being linked: loaded at every start, the library's relocations, symbol
// tables and set-up kept some 1.4 MiB of it resident in a window that never
// checks one.
#define TAMSU_OPENSSL_FUNCTIONS(X) \
  X(OPENSSL_init_crypto)           \
  X(EVP_PKEY_new_raw_public_key)   \
  X(EVP_PKEY_free)                 \
  X(EVP_MD_CTX_new)                \
  X(EVP_MD_CTX_free)               \
  X(EVP_DigestVerifyInit)          \
  X(EVP_DigestVerify)              \
  X(EVP_DigestInit_ex)             \
  X(EVP_DigestUpdate)              \
  X(EVP_DigestFinal_ex)            \
  X(EVP_blake2b512)

struct OpenSsl {
#define TAMSU_OPENSSL_POINTER(name) decltype(&::name) name = nullptr;
  TAMSU_OPENSSL_FUNCTIONS(TAMSU_OPENSSL_POINTER)
#undef TAMSU_OPENSSL_POINTER
};

// The library's functions, bound once for the process; a library that does
// not open, or lacks one of them, fails each check.
const OpenSsl& openssl() {
  static const std::optional<OpenSsl> bound = []() -> std::optional<OpenSsl> {
    void* library = ::dlopen(TAMSU_OPENSSL_CRYPTO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::nullopt;
    OpenSsl out;
    bool complete = true;
#define TAMSU_OPENSSL_BIND(name)                                            \
  out.name = reinterpret_cast<decltype(out.name)>(::dlsym(library, #name)); \
  complete = complete && out.name != nullptr;
    TAMSU_OPENSSL_FUNCTIONS(TAMSU_OPENSSL_BIND)
#undef TAMSU_OPENSSL_BIND
    // Its set-up registers the exit handler that tears it down: the blocking
    // pool's threads, which run the checks, end before that handler runs.
    if (!complete || out.OPENSSL_init_crypto(OPENSSL_INIT_ATFORK, nullptr) != 1) {
      ::dlclose(library);
      return std::nullopt;
    }
    core::exit_order::end_threads_before_last_library();
    return out;
  }();
  if (!bound) throw UpdateError("The update could not be checked.");
  return *bound;
}

std::optional<std::string> decode_standard_base64(std::string_view text) {
  if (!core::text::is_canonical_base64(text)) return std::nullopt;
  std::string url(text);
  while (!url.empty() && url.back() == '=') url.pop_back();
  std::replace(url.begin(), url.end(), '+', '-');
  std::replace(url.begin(), url.end(), '/', '_');
  return core::text::decode_base64url(url);
}

// The lines of a small text file, without their line ends.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string line(text.substr(0, end));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::copy_n(bytes.begin(), N, out.begin());
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a Base64-wrapped file whose first line is an untrusted comment.
std::vector<std::string> file_lines(std::string_view base64_file, std::string_view what) {
  const auto text = decode_standard_base64(base64_file);
  if (!text) throw UpdateError(std::string(what) + " is not Base64");
  auto lines = lines_of(*text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
    throw UpdateError(std::string(what) + " is not a minisign file");
  return lines;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig, const std::uint8_t* message,
                    std::size_t length) {
  const OpenSsl& ssl = openssl();
  std::unique_ptr<EVP_PKEY, decltype(ssl.EVP_PKEY_free)> pkey(
      ssl.EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), ssl.EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(ssl.EVP_MD_CTX_free)> ctx(ssl.EVP_MD_CTX_new(), ssl.EVP_MD_CTX_free);
  if (!pkey || !ctx || ssl.EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return ssl.EVP_DigestVerify(ctx.get(), sig, 64, message, length) == 1;
}

core::UniqueFd open_package(const std::filesystem::path& file) {
  core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) throw UpdateError("The downloaded update could not be read.");
  return fd;
}

// The file's BLAKE2b-512 digest, read a megabyte at a time.
std::array<std::uint8_t, 64> blake2b_of(const std::filesystem::path& file) {
  const auto fd = open_package(file);
  const OpenSsl& ssl = openssl();
  std::unique_ptr<EVP_MD_CTX, decltype(ssl.EVP_MD_CTX_free)> ctx(ssl.EVP_MD_CTX_new(), ssl.EVP_MD_CTX_free);
  if (!ctx || ssl.EVP_DigestInit_ex(ctx.get(), ssl.EVP_blake2b512(), nullptr) != 1)
    throw UpdateError("The update could not be checked.");
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw UpdateError("The downloaded update could not be read.");
    if (got == 0) break;
    ssl.EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got));
  }
  std::array<std::uint8_t, 64> digest{};
  unsigned length = 0;
  if (ssl.EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size())
    throw UpdateError("The update could not be checked.");
  return digest;
}

}  // namespace

PublicKey parse_public_key(std::string_view base64_file) {
  const auto lines = file_lines(base64_file, "The release key");
  const auto raw = decode_standard_base64(lines[1]);
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    throw UpdateError("The release key is not a minisign key");
  PublicKey key;
  copy_to(key.key_id, raw->substr(2, 8));
  copy_to(key.key, raw->substr(10, 32));
  return key;
}

Signature parse_signature(std::string_view base64_file) {
  const auto lines = file_lines(base64_file, "The update's signature");
  const auto raw = decode_standard_base64(lines[1]);
  if (!raw || raw->size() != 74 || (raw->substr(0, 2) != "Ed" && raw->substr(0, 2) != "ED") || lines.size() < 4 ||
      !lines[2].starts_with(kTrusted))
    throw UpdateError("The update's signature is not a minisign signature.");
  const auto global = decode_standard_base64(lines[3]);
  if (!global || global->size() != 64) throw UpdateError("The update's signature is not a minisign signature.");
  Signature sig;
  sig.prehashed = raw->substr(0, 2) == "ED";
  copy_to(sig.key_id, raw->substr(2, 8));
  copy_to(sig.signature, raw->substr(10, 64));
  sig.trusted_comment = lines[2].substr(kTrusted.size());
  copy_to(sig.global_signature, *global);
  return sig;
}

void verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file) {
  if (signature.key_id != key.key_id) throw UpdateError(std::string(kOtherKey));
  // The trusted comment is signed too: a signature taken from another
  // release keeps its own comment, and one with a changed comment fails.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  if (!ed25519_verify(key.key, signature.global_signature.data(), reinterpret_cast<const std::uint8_t*>(global.data()),
                      global.size()))
    throw UpdateError(std::string(kBadSignature));
  bool good = false;
  if (signature.prehashed) {
    const auto digest = blake2b_of(file);
    good = ed25519_verify(key.key, signature.signature.data(), digest.data(), digest.size());
  } else {
    // The legacy form signs the whole file, which Ed25519 takes in one piece.
    const auto fd = open_package(file);
    const std::string bytes = core::fs::read_all(fd.get());
    good = ed25519_verify(key.key, signature.signature.data(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                          bytes.size());
  }
  if (!good) throw UpdateError(std::string(kBadSignature));
}

}  // namespace tamsu::desktop::updater::minisign
