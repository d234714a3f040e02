/*
 * Drives the cloud attachment download against fake servers and checks what reaches the cache
 * directory and what the caller is told. A test registers answers by request path, calls
 * download_cloud_attachment, then compares the returned path or failure sentence with the files on
 * disk and the requests the server recorded. The storage root and the cloud's address come from
 * the environment, so the overrides must be in place before a download starts and last until it
 * ends. Limits and timeouts are passed in as options to keep the failing cases small and quick.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "attachment_env.hpp"
#include "fake_app.hpp"
#include "tamsu/desktop/chat/attachments/cloud_cache.hpp"
#include "tamsu/desktop/chat/attachments/cloud_upload/commands.hpp"
#include "tamsu/testing/fake_cloud.hpp"
#include "tamsu/testing/fake_http_server.hpp"

namespace tamsu::desktop::chat::attachments {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tamsu::desktop::failure_of;
using tamsu::desktop::chat::test::AttachmentEnv;
using tamsu::desktop::testing::CommandHarness;
using tamsu::testing::CloudRequest;
using tamsu::testing::CloudResponse;
using tamsu::testing::FakeCloud;

// Folds both results into one string for comparison: the failure sentence, or a fixed marker when
// failure_of finds none. The marker keeps a returned path from being mistaken for a message.
std::string outcome(const tamsu::desktop::Checked<std::string>& c) {
  const std::string* s = failure_of(c);
  return s ? *s : "<success>";
}

CloudResponse body(std::string bytes) {
  CloudResponse r;
  r.body = std::move(bytes);
  r.content_type = "application/octet-stream";
  return r;
}

CloudResponse redirect(const std::string& to) {
  CloudResponse r;
  r.status = 302;
  r.headers = {{"Location", to}};
  return r;
}

class CloudDownloadTest : public ::testing::Test {
 protected:
  CloudDownloadTest() {
    // The handler runs on the server's threads while the test may be changing the answers, hence
    // the lock. A path nobody registered gets a 404, which the "missing" case relies on.
    cloud.route_prefix("GET", "/v1/cloud/attachments/", [this](const CloudRequest& r, nlohmann::json&) {
      std::lock_guard lock(mutex);
      auto it = answers.find(r.path);
      return it == answers.end() ? CloudResponse::json(404, {{"message", "gone"}}) : it->second;
    });
  }
  // Replaces an earlier answer for the same path, so a test can change what the server holds
  // between two downloads.
  void serve(const std::string& path, CloudResponse response) {
    std::lock_guard lock(mutex);
    answers[path] = std::move(response);
  }
  // The directory name is the hex of the bytes of "account", the last component of the storage
  // root set below: 61 is 'a', 63 is 'c', and so on.
  fs::path account() const { return env.storage() / "cloud" / "6163636f756e74"; }
  // A directory that was never created counts as empty, so a test can compare names without
  // knowing whether a download got that far.
  std::set<std::string> cached_names() {
    return fs::exists(account()) ? tamsu::testing::names_in(account()) : std::set<std::string>{};
  }

  // Must be declared before the root override, whose initializer takes the directory from it.
  AttachmentEnv env;
  tamsu::core::env::ScopedOverride root{"TAMSU_STORAGE_ROOT", (env.dir.path() / "accounts" / "account").string()};
  // Before the cloud, whose server threads use them until it has stopped.
  std::mutex mutex;
  std::map<std::string, CloudResponse> answers;
  FakeCloud cloud;
  decltype(cloud.point_environment()) pointed = cloud.point_environment();
};

TEST_F(CloudDownloadTest, TheContentLandsInTheCacheAndIsAnsweredFromThereLater) {
  serve("/v1/cloud/attachments/att 1 /content", body("hello"));  // the fake decodes the path
  // The directory part of the name is dropped, so "../hello.txt" cannot lead out of the account's
  // directory. The request still carries the id with its trailing space; the cache name uses the
  // trimmed one, "att 1", written as hex.
  auto first = download_cloud_attachment("tok", "att 1 ", "../hello.txt");
  ASSERT_FALSE(failure_of(first)) << outcome(first);
  EXPECT_EQ(std::get<std::string>(first), (account() / "6174742031-hello.txt").native());  // the id trimmed
  EXPECT_EQ(tamsu::testing::read_text(std::get<std::string>(first)), "hello");
  EXPECT_EQ(tamsu::testing::mode_of(std::get<std::string>(first)), 0600u);
  EXPECT_EQ(tamsu::testing::mode_of(account()), 0700u);
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(cloud.requests()[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(std::get<std::optional<fs::path>>(cloud_cache::cached("att 1 ", "hello.txt")),
            fs::path(std::get<std::string>(first)));

  // The server's content now differs, yet the same path comes back and the request count stays at
  // one: a cached file is answered without asking the cloud.
  serve("/v1/cloud/attachments/att 1 /content", body("changed"));
  EXPECT_EQ(download_cloud_attachment("tok", "att 1 ", "hello.txt"), first);
  EXPECT_EQ(cloud.requests().size(), 1u);
  // A blank token is refused even though this attachment is already cached, so the session check
  // comes before the cache lookup.
  EXPECT_EQ(outcome(download_cloud_attachment("   ", "att 1 ", "hello.txt")), "Cloud session is unavailable");

  // Without a Content-Length the body is read to its end.
  CloudResponse chunked = body(std::string(300000, 'c'));
  chunked.chunked = true;
  serve("/v1/cloud/attachments/big/content", chunked);
  auto streamed = download_cloud_attachment("tok", "big", "big.bin");
  ASSERT_FALSE(failure_of(streamed)) << outcome(streamed);
  EXPECT_EQ(fs::file_size(std::get<std::string>(streamed)), 300000u);
  EXPECT_EQ(cached_names(), (std::set<std::string>{"6174742031-hello.txt", "626967-big.bin"}));
}

TEST_F(CloudDownloadTest, FailuresLeaveNothingUnderTheCacheName) {
  DownloadOptions small;
  // The limit is inclusive: 10 bytes pass and 11 fail. The sentence names 2 GiB whatever limit the
  // options set.
  small.max_bytes = 10;
  serve("/v1/cloud/attachments/declared/content", body(std::string(11, 'd')));
  CloudResponse undeclared = body(std::string(11, 'u'));
  // With no declared length the excess can't be known from the head, so the limit has to be
  // applied to the bytes as they arrive.
  undeclared.chunked = true;
  serve("/v1/cloud/attachments/undeclared/content", undeclared);
  serve("/v1/cloud/attachments/exact/content", body(std::string(10, 'e')));
  CloudResponse cut = body(std::string(5000, 'x'));
  // The connection ends after 1000 of 5000 bytes. This one is downloaded with the default options,
  // because the 10-byte limit would otherwise fail it first.
  cut.cut_after = 1000;
  serve("/v1/cloud/attachments/cut/content", cut);
  serve("/v1/cloud/attachments/teapot/content", CloudResponse::json(418, {}));

  struct Case {
    std::string id, expected_prefix;
  };
  const std::vector<Case> cases = {
      {"missing", "Unable to download attachment: server returned 404 Not Found"},
      {"teapot", "Unable to download attachment: server returned 418 I'm a teapot"},
      {"declared", "Attachment exceeds the 2 GiB limit"},
      {"undeclared", "Attachment exceeds the 2 GiB limit"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(download_cloud_attachment("tok", c.id, "f.bin", small));
    EXPECT_TRUE(got.starts_with(c.expected_prefix)) << c.id << ": " << got;
  }
  EXPECT_TRUE(outcome(download_cloud_attachment("tok", "cut", "f.bin")).starts_with("Attachment download failed: "));
  EXPECT_EQ(outcome(download_cloud_attachment("tok", "exact", "f.bin", small)), "<success>");
  // Lists the whole directory, so a partial file left by a failed download would show up here
  // under whatever name it had. The remaining name is the hex of "exact".
  EXPECT_EQ(cached_names(), std::set<std::string>{"6578616374-f.bin"});
}

TEST_F(CloudDownloadTest, RedirectsAreFollowedByHandAndTheTokenStaysWithTheCloud) {
  FakeCloud elsewhere;
  elsewhere.route("GET", "/blob", [](const CloudRequest&, nlohmann::json&) { return body("from elsewhere"); });
  // The first hop has a relative Location and stays on the cloud; the second is absolute and leads
  // to another server. Both forms have to be resolved.
  serve("/v1/cloud/attachments/moved/content", redirect("/v1/cloud/attachments/moved-here/content"));
  serve("/v1/cloud/attachments/moved-here/content", redirect(elsewhere.base_url() + "/blob"));
  auto got = download_cloud_attachment("tok", "moved", "m.txt");
  ASSERT_FALSE(failure_of(got)) << outcome(got);
  EXPECT_EQ(tamsu::testing::read_text(std::get<std::string>(got)), "from elsewhere");
  auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok");
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  // The token went along on the hop within the cloud but must not be sent to another origin.
  EXPECT_EQ(elsewhere.requests()[0].header("Authorization"), std::nullopt);

  // Ten redirects are followed, an eleventh is not.
  for (int i = 0; i < 11; ++i) {
    serve("/v1/cloud/attachments/hop" + std::to_string(i) + "/content",
          redirect("/v1/cloud/attachments/hop" + std::to_string(i + 1) + "/content"));
  }
  serve("/v1/cloud/attachments/hop11/content", body("end"));
  // Replaces the loop's redirect, so hop0 to hop10 takes exactly ten redirects and ends in
  // content.
  serve("/v1/cloud/attachments/hop10/content", body("end"));
  EXPECT_EQ(outcome(download_cloud_attachment("tok", "hop0", "h.txt")), "<success>");
  serve("/v1/cloud/attachments/hop10/content", redirect("/v1/cloud/attachments/hop11/content"));
  // Now hop10 redirects as well, which makes eleven. The different file name matters: "h.txt" is
  // already cached for hop0 and would be answered without a request.
  EXPECT_EQ(outcome(download_cloud_attachment("tok", "hop0", "h2.txt")),
            "Unable to download attachment: too many redirects");
}

TEST(CloudDownload, ASilentServerEndsTheDownloadAndTheTokenNeverCrossesPlainHttp) {
  AttachmentEnv env;
  tamsu::core::env::ScopedOverride root{"TAMSU_STORAGE_ROOT", (env.dir.path() / "account").string()};
  tamsu::testing::FakeHttpServer server;
  tamsu::core::env::ScopedOverride base{"TAMSU_CLOUD_API_BASE", server.base_url()};
  tamsu::testing::FakeResponse stalled = tamsu::testing::FakeResponse::text(200, "");
  stalled.body = tamsu::testing::split_at("partial", {});
  // Seven bytes arrive of a declared 100, then nothing more. The head was received, so this fails
  // as a broken download, while the response that stalls before its head fails as one that could
  // not be started.
  stalled.declared_length = 100;
  stalled.ending = tamsu::testing::Ending::Stall;
  server.enqueue(stalled);
  tamsu::testing::FakeResponse silent = tamsu::testing::FakeResponse::text(200, "x");
  silent.stall_before_head = true;
  server.enqueue(silent);
  DownloadOptions quick;
  quick.read_timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      outcome(download_cloud_attachment("tok", "a", "a.txt", quick)).starts_with("Attachment download failed: "));
  EXPECT_TRUE(
      outcome(download_cloud_attachment("tok", "b", "b.txt", quick)).starts_with("Unable to download attachment: "));
  // Two read timeouts of 200 ms make about 0.4 s; the bound leaves room for a slow machine yet
  // still catches a read that ignores the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(tamsu::testing::names_in(env.storage() / "cloud" / "6163636f756e74").empty());

  struct Case {
    std::string origin;
    bool allowed;
  };
  // Plain http is accepted for loopback hosts, with or without a port. Loopback does not excuse
  // another scheme, as the ftp case shows.
  for (const Case& c : std::vector<Case>{{"https://api.example.com", true},
                                         {"http://127.0.0.1:8080", true},
                                         {"http://localhost", true},
                                         {"http://[::1]:9", true},
                                         {"http://api.example.com", false},
                                         {"ftp://127.0.0.1", false}}) {
    EXPECT_EQ(cloud_upload::token_origin_allowed(c.origin), c.allowed) << c.origin;
  }
}

TEST_F(CloudDownloadTest, TheCommandAnswersThePathTheLookupGivesAfterwards) {
  CommandHarness harness([](tamsu::desktop::shell::CommandRegistry& r) { register_cloud_cache_commands(r); });
  serve("/v1/cloud/attachments/c1/content", body("content"));
  auto downloaded =
      harness.invoke("desktop_chat_download_cloud_attachment", R"({"token":"tok","attachmentId":"c1","name":"c.txt"})");
  ASSERT_TRUE(downloaded.ok) << downloaded.body;
  EXPECT_EQ(harness.invoke("desktop_chat_cached_cloud_attachment_path", R"({"attachmentId":"c1","name":"c.txt"})"),
            downloaded);
  // Without a token the command fails, although the file is in the cache by now.
  EXPECT_FALSE(harness.invoke("desktop_chat_download_cloud_attachment", R"({"attachmentId":"c1","name":"c.txt"})").ok);
}

}  // namespace
}  // namespace tamsu::desktop::chat::attachments
