// The blocking pool's end at exit against OpenSSL's exit handler, in a
// program of its own that links neither OpenSSL nor the test support (which
// brings libssl, whose set-up as it loads would hide the order): each helper
// gets OpenSSL the way a program does, after the pool exists, and exits while
// a job is about to call into it.

#include <curl/curl.h>
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "tamsu/tools/blocking.hpp"

extern char** environ;

namespace tamsu::tools {
namespace {

using InitCrypto = int (*)(std::uint64_t, const void*);

template <class F>
void post(F job) {
  detail::post_job(std::make_unique<detail::PostedJob<F>>(std::move(job)));
}

void start_the_pool() {
  static std::latch warmed(1);
  post([] { warmed.count_down(); });
  warmed.wait();
}

// A job that calls into OpenSSL long after the helper test has ended and the
// program begun to exit, and writes what it found to TAMSU_TEST_FILE. A
// library torn down refuses to be set up again; any other call into it is
// undefined then.
void call_openssl_late(void* crypto) {
  auto init = reinterpret_cast<InitCrypto>(dlsym(crypto, "OPENSSL_init_crypto"));
  ASSERT_NE(init, nullptr);
  const char* report = std::getenv("TAMSU_TEST_FILE");
  ASSERT_NE(report, nullptr);
  static std::latch started(1);
  post([init, path = std::string(report)] {
    started.count_down();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(path) << (init(0, nullptr) == 1 ? "up" : "torn down");
  });
  // A job not begun by then is dropped at exit, as every queued one is.
  started.wait();
}

// A program linked with OpenSSL (the library loaded for all to use before
// the pool) whose first digest comes after the pool exists.
TEST(BlockingPoolExitHelper, DISABLED_LinkedOpenSsl) {
  void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(crypto, nullptr);
  start_the_pool();
  using Sha256 = const void* (*)();
  using Digest = int (*)(const void*, std::size_t, unsigned char*, unsigned int*, const void*, void*);
  auto sha256 = reinterpret_cast<Sha256>(dlsym(crypto, "EVP_sha256"));
  auto digest = reinterpret_cast<Digest>(dlsym(crypto, "EVP_Digest"));
  ASSERT_TRUE(sha256 && digest);
  unsigned char out[64];
  unsigned int length = 0;
  ASSERT_EQ(digest("a", 1, out, &length, sha256(), nullptr), 1);
  call_openssl_late(crypto);
}

// The terminal program: OpenSSL comes with libcurl, opened at its first
// request, after the pool exists.
TEST(BlockingPoolExitHelper, DISABLED_OpenSslWithLibcurl) {
  start_the_pool();
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(crypto, nullptr) << "libcurl here is not built with OpenSSL";
  call_openssl_late(crypto);
}

TEST(BlockingPoolExit, AJobRunningAtExitEndsBeforeOpenSslIsTornDown) {
  char dir[] = "/tmp/tamsu-exit-order-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string report = std::string(dir) + "/report";
  for (const char* helper : {"DISABLED_LinkedOpenSsl", "DISABLED_OpenSslWithLibcurl"}) {
    ::unlink(report.c_str());
    ::setenv("TAMSU_TEST_FILE", report.c_str(), 1);
    std::string filter = std::string("--gtest_filter=BlockingPoolExitHelper.") + helper;
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ), 0);
    ::unsetenv("TAMSU_TEST_FILE");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << helper << " " << status;
    std::ifstream in(report);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "up") << helper;
  }
  ::unlink(report.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace tamsu::tools
