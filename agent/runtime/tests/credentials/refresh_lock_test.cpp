// The refresh lock file and refreshes from several processes at once: real
// child processes, lock files aged with utimensat, a holder killed with SIGKILL.

#include "tamsu/runtime/credentials/shared_refresh.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "support/credential_fixture.hpp"
#include "tamsu/core/stamp.hpp"
#include "tamsu/core/time.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/testing/helper_process.hpp"

namespace tamsu::runtime::login {
namespace {

using namespace std::chrono_literals;
using tamsu::testing::FakeResponse;
using testing::CredentialTest;
using Clock = std::chrono::steady_clock;

using core::now_ms;

// Moves both the access and the modification time into the past, so a lock can look minutes old
// without waiting. The ASSERT only leaves this helper on failure; the calling test carries on.
void age(const std::filesystem::path& path, std::chrono::seconds by) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= by.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Identifies the file behind a path. An unchanged number means that a waiter left the lock file in
// place and did not replace it. A missing file gives 0.
ino_t inode(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class RefreshLockTest : public CredentialTest {
 protected:
  std::filesystem::path lock_path() const { return root_.path() / ".auth.json.refresh.lock"; }
  // Giving up takes 0.4 s, which keeps the failing attempts short. The stale limit stays at 120 s,
  // so the tests reach it by ageing the file and not by waiting.
  RefreshLockTiming quick{.give_up = 400ms, .stale_after = 120s, .poll = 20ms};
};

TEST_F(RefreshLockTest, HeldWhileAliveAndRemovedWhenDropped) {
  EXPECT_EQ(refresh_lock_path(auth_path()), lock_path());
  {
    auto lock = AuthRefreshLock::acquire(lock_path());
    ASSERT_TRUE(lock);
    std::string content = testing::read_text(lock_path());
    std::string prefix = "pid=" + std::to_string(::getpid()) + " acquired_at_ms=";
    // rfind with position 0 tests whether the text starts with the prefix. The number after it is
    // the time of taking, and stoll stops at the line break.
    ASSERT_EQ(content.rfind(prefix, 0), 0u) << content;
    EXPECT_EQ(content.back(), '\n');
    std::int64_t at = std::stoll(content.substr(prefix.size()));
    EXPECT_LE(std::abs(at - now_ms()), 5000);

    // A second taker (another thread here) waits and gives up.
    auto start = Clock::now();
    std::optional<AuthRefreshLock> second;
    // Joining at once means the attempt has ended before its result is read. It fails although the
    // holder is in the same process, so the lock also keeps threads apart.
    std::thread([&] { second = AuthRefreshLock::acquire(lock_path(), quick); }).join();
    EXPECT_FALSE(second);
    EXPECT_GE(Clock::now() - start, quick.give_up);
  }
  // Leaving the block dropped the lock, and that removes its file too.
  EXPECT_FALSE(std::filesystem::exists(lock_path()));

  set_env("TAMSU_AUTH_PATH", (root_.path() / "sub" / "creds.json").string());
  EXPECT_EQ(refresh_lock_path(auth_path()), root_.path() / "sub" / ".creds.json.refresh.lock");
  EXPECT_TRUE(AuthRefreshLock::acquire(refresh_lock_path(auth_path())));  // its folder is created
}

TEST_F(RefreshLockTest, AnAbandonedFileIsTakenOverOnlyWhenStale) {
  // Written by hand, so no one holds this file and its age alone decides.
  testing::write_text(lock_path(), "pid=1 acquired_at_ms=0\n");
  // One second under the limit. The 0.4 s of waiting brings it to about 119.4 s, still not stale
  // when the attempt gives up.
  age(lock_path(), 119s);
  ino_t original = inode(lock_path());
  auto start = Clock::now();
  EXPECT_FALSE(AuthRefreshLock::acquire(lock_path(), quick));
  EXPECT_GE(Clock::now() - start, quick.give_up);
  EXPECT_EQ(inode(lock_path()), original);

  age(lock_path(), 121s);
  start = Clock::now();
  auto lock = AuthRefreshLock::acquire(lock_path(), quick);
  ASSERT_TRUE(lock);
  // A stale file is taken over well before the give-up time; the new content then names this
  // process.
  EXPECT_LT(Clock::now() - start, quick.give_up);
  EXPECT_NE(testing::read_text(lock_path()).find("pid=" + std::to_string(::getpid())), std::string::npos);
}

TEST_F(RefreshLockTest, ALiveHolderIsNeverRobbedAndAKilledOneIsReplaced) {
  const auto ready = root_.path() / "ready";
  // The DISABLED_ prefix keeps GoogleTest from running the helper in a normal run; it is meant to
  // run only as a child process started like this.
  auto holder =
      tamsu::testing::start_helper("CredentialHelper.DISABLED_HoldsTheRefreshLock",
                                   {{"TAMSU_TEST_LOCK", lock_path().string()}, {"TAMSU_TEST_READY", ready.string()}});
  // The ready file signals that the child has the lock. Ageing the file before that would prove
  // nothing about a live holder.
  const auto deadline = Clock::now() + 60s;
  while (!std::filesystem::exists(ready)) {
    ASSERT_LT(Clock::now(), deadline) << "the holder never took the lock";
    std::this_thread::sleep_for(5ms);
  }

  // Old by its time stamp, but its creator still holds it.
  age(lock_path(), 300s);
  ino_t held = inode(lock_path());
  EXPECT_FALSE(AuthRefreshLock::acquire(lock_path(), quick));
  EXPECT_EQ(inode(lock_path()), held);

  ::kill(holder.pid(), SIGKILL);
  // Waiting makes sure that the holder is gone before the next attempts. A death by signal is
  // reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(tamsu::testing::wait_helper(holder), 128 + SIGKILL);
  ASSERT_TRUE(std::filesystem::exists(lock_path()));  // a dead holder leaves its file
  // Fresh enough, so a waiter still gives up on it ...
  age(lock_path(), 60s);
  EXPECT_FALSE(AuthRefreshLock::acquire(lock_path(), quick));
  // ... until it is stale; then it is replaced at once.
  age(lock_path(), 121s);
  auto start = Clock::now();
  auto lock = AuthRefreshLock::acquire(lock_path(), quick);
  ASSERT_TRUE(lock);
  EXPECT_LT(Clock::now() - start, quick.give_up);
}

class RefreshRaceTest : public CredentialTest {
 protected:
  // Replaces the whole auth file with one Claude sign-in, profile "c", whose expiry is in
  // milliseconds. The refresh token is pasted into the JSON as it is, so it must not contain
  // quotes or backslashes.
  void store_claude(const std::string& refresh, std::int64_t expires) {
    write_auth(R"({"profiles": {"anthropic": [{"id": "c", "method": "o_auth", "type": "oauth", "access": "old",
        "refresh": ")" +
               refresh + R"(", "expires": )" + std::to_string(expires) + "}]}}");
  }

  // A refresh by try_refresh_sync in another process.
  struct Refresher {
    core::process::Child process;
    std::filesystem::path answer;
  };
  Refresher refresh_in_child(const std::string& provider, const std::string& refresh, const std::string& profile) {
    // The counter gives each child its own answer file, so two running at once do not overwrite
    // each other's result.
    const auto answer = root_.path() / ("answer-" + std::to_string(++refreshers_));
    // The child shares no memory with the test, so everything it needs goes through its
    // environment, including the address of the fake Claude server that runs in this process.
    return {tamsu::testing::start_helper("CredentialHelper.DISABLED_Refreshes",
                                         {{"TAMSU_TEST_PROVIDER", provider},
                                          {"TAMSU_TEST_REFRESH", refresh},
                                          {"TAMSU_TEST_PROFILE", profile},
                                          {"TAMSU_TEST_CLAUDE_ORIGIN", remotes_.claude.base_url()},
                                          {"TAMSU_TEST_OUT", answer.string()}}),
            answer};
  }
  // The access token it got (or "<none>") once it has ended.
  static std::string token_of(Refresher& refresher) {
    // The answer is read only after the child has ended, when it is complete. A failed child gives
    // a text that matches none of the expected tokens.
    if (tamsu::testing::wait_helper(refresher.process) != 0) return "<failed>";
    std::string text = testing::read_text(refresher.answer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  int refreshers_ = 0;
};

TEST_F(RefreshRaceTest, TwoProcessesSendExactlyOneRefreshRequest) {
  // Ten seconds before its expiry the token is already due for renewal, as the one request counted
  // below shows.
  store_claude("rt-1", now_ms() + 10'000);
  FakeResponse reply =
      FakeResponse::json(200, R"({"access_token": "renewed", "refresh_token": "rt-2", "expires_in": 3600})");
  reply.head_delay = 600ms;  // the second process is waiting for the lock meanwhile
  remotes_.claude.enqueue(reply);

  Refresher first = refresh_in_child("anthropic-oauth", "rt-1", "c");
  Refresher second = refresh_in_child("anthropic-oauth", "rt-1", "c");
  EXPECT_EQ(token_of(first), "renewed");
  EXPECT_EQ(token_of(second), "renewed");
  // Both processes report the new token after a single request, so the one that waited took it
  // from the file. A second request would have reused "rt-1", which the first reply had already
  // replaced.
  EXPECT_EQ(remotes_.claude.request_count(), 1u);
  AuthStore stored = load_auth();
  // std::get throws if the stored entry is not an OAuth one.
  const auto& entry = std::get<OAuthEntry>(stored.profiles["anthropic"][0].entry);
  EXPECT_EQ(entry.refresh, "rt-2");
  EXPECT_FALSE(std::filesystem::exists(root_.path() / ".auth.json.refresh.lock"));
}

TEST_F(RefreshRaceTest, ARotatedRefreshTokenIsNeverLost) {
  // The caller read "rt-stale" before it waited; the file holds the newer one.
  store_claude("rt-current", now_ms() - 1);
  FakeResponse reply =
      FakeResponse::json(200, R"({"access_token": "renewed", "refresh_token": "rt-next", "expires_in": 3600})");
  // Keeps the refresh open for a while, so that the other process can save keys between its start
  // and its final write.
  reply.head_delay = 300ms;
  remotes_.claude.enqueue(reply);
  Refresher refresher = refresh_in_child("anthropic", "rt-stale", "c");
  // Meanwhile another process keeps changing the file.
  auto writer = tamsu::testing::start_helper(
      "CredentialHelper.DISABLED_SavesApiKeys",
      {{"TAMSU_TEST_PROVIDER", "groq"}, {"TAMSU_TEST_PREFIX", "gsk-"}, {"TAMSU_TEST_COUNT", "20"}});
  EXPECT_EQ(token_of(refresher), "renewed");
  EXPECT_EQ(tamsu::testing::wait_helper(writer), 0);

  ASSERT_EQ(remotes_.claude.request_count(), 1u);
  // The request has to carry the token from the file and not the "rt-stale" that the caller passed
  // in, so the store is read again before sending.
  EXPECT_NE(remotes_.claude.requests()[0].body.find("rt-current"), std::string::npos);
  AuthStore store = load_auth();
  // Neither writer may undo the other's work: the rotated token and all 20 keys have to be there.
  // Writing back a copy of the file read before the request would lose the keys saved in between.
  EXPECT_EQ(std::get<OAuthEntry>(store.profiles["anthropic"][0].entry).refresh, "rt-next");
  EXPECT_EQ(store.profiles["groq"].size(), 20u);
}

TEST_F(RefreshRaceTest, ACopilotSignInRenewedMeanwhileIsNotRenewedAgain) {
  // Both stored tokens are still good, the GitHub one for an hour and the Copilot one for half an
  // hour, and the refresh token is no longer the one the caller knows.
  write_auth(R"({"profiles": {"github-copilot": [{"id": "g", "method": "o_auth", "type": "oauth",
      "access": "gho_fresh", "refresh": "ghr_new", "expires": )" +
             std::to_string(now_ms() + 3'600'000) + R"(, "copilot_token": "tid-fresh", "copilot_expires_at": )" +
             std::to_string(now_ms() + 1'800'000) + "}]}}");
  set_env("GITHUB_COPILOT_CLIENT_SECRET", "cs");
  // The answer is the stored Copilot token, not the GitHub access token "gho_fresh".
  EXPECT_EQ(try_refresh_sync("github-copilot", "ghr_old", "g"), "tid-fresh");
  // Counted over all the fake servers, so neither a GitHub refresh nor a new token exchange took
  // place.
  EXPECT_EQ(remotes_.total_requests(), 0u);
}

}  // namespace
}  // namespace tamsu::runtime::login
