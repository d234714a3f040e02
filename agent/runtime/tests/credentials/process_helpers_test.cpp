// The other processes of the credential tests, run by them as new processes
// (`testing::start_helper`) with the storage root in their environment. Each
// reads its part from TAMSU_TEST_* variables; none runs on its own.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tamsu/core/env.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/runtime/credentials/endpoints.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/runtime/credentials/shared_refresh.hpp"

namespace tamsu::runtime::login {
namespace {

std::string variable(const char* name) { return core::env::get(name).value_or(""); }

// Appends one line to the file `path` in one write.
void append_line(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  core::fs::write_all(fd, line + "\n");
  ::close(fd);
}

// Saves TAMSU_TEST_COUNT keys (without it, until killed) named
// TAMSU_TEST_PREFIX and their number for TAMSU_TEST_PROVIDER, each key on a
// line of TAMSU_TEST_FINISHED (when set) once it is saved. With
// TAMSU_TEST_FILE_LIMIT, no file may grow past that many bytes.
TEST(CredentialHelper, DISABLED_SavesApiKeys) {
  if (const auto limit = core::env::get("TAMSU_TEST_FILE_LIMIT")) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    const rlim_t bytes = std::stoul(*limit);
    const rlimit file_size{bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &file_size);
  }
  const std::string provider = variable("TAMSU_TEST_PROVIDER");
  const std::string prefix = variable("TAMSU_TEST_PREFIX");
  const std::string finished = variable("TAMSU_TEST_FINISHED");
  const auto count = core::env::get("TAMSU_TEST_COUNT");
  for (long i = 0; !count || i < std::stol(*count); ++i) {
    const std::string key = prefix + std::to_string(i);
    save_api_key(provider, key);
    if (!finished.empty()) append_line(finished, key);
  }
}

// Takes the refresh lock TAMSU_TEST_LOCK, writes TAMSU_TEST_READY and holds
// the lock until killed.
TEST(CredentialHelper, DISABLED_HoldsTheRefreshLock) {
  auto lock = AuthRefreshLock::acquire(variable("TAMSU_TEST_LOCK"));
  ASSERT_TRUE(lock);
  append_line(variable("TAMSU_TEST_READY"), "held");
  for (;;) ::pause();
}

// Refreshes TAMSU_TEST_PROFILE of TAMSU_TEST_PROVIDER from the refresh token
// TAMSU_TEST_REFRESH against the Claude server at TAMSU_TEST_CLAUDE_ORIGIN and
// writes the access token (or "<none>") to TAMSU_TEST_OUT.
TEST(CredentialHelper, DISABLED_Refreshes) {
  oauth::OAuthEndpoints endpoints;
  endpoints.claude_auth_origin = variable("TAMSU_TEST_CLAUDE_ORIGIN");
  oauth::ScopedEndpoints scoped(endpoints);
  const auto token =
      try_refresh_sync(variable("TAMSU_TEST_PROVIDER"), variable("TAMSU_TEST_REFRESH"), variable("TAMSU_TEST_PROFILE"));
  append_line(variable("TAMSU_TEST_OUT"), token.value_or("<none>"));
}

}  // namespace
}  // namespace tamsu::runtime::login
