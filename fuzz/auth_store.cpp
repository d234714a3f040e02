// The credential file's strict reader on arbitrary bytes: it fails only with
// the JSON reader's error, and what it reads (also once migrated) writes
// back to text that reads to the same store.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"

namespace login = tamsu::runtime::login;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  login::AuthStore store;
  try {
    store = login::parse_auth_store(text);
  } catch (const tamsu::core::json::ReadError&) {
    return 0;
  }
  FUZZ_CHECK(login::parse_auth_store(login::auth_store_to_text(store)) == store);
  login::migrate_loaded_store(store);
  FUZZ_CHECK(login::parse_auth_store(login::auth_store_to_text(store)) == store);
  return 0;
}
