/*
 * Checks how community skill bundles are digested and downloaded before review. The first tests
 * call the digest and path rules directly with files held in memory. The rest fetch over TLS from
 * the loopback catalogue, where each test registers the reply it needs under the same file path
 * and then compares the returned bytes, the error text and the number of requests the server saw.
 */
#include "tamsu/desktop/skill_library/bundle_review.hpp"
#include "tamsu/core/text/digest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "catalog_fixture.hpp"
#include "tamsu/testing/error_of.hpp"

namespace tamsu::desktop::skill_library {
namespace {

using tamsu::desktop::skill_library::test::Catalogs;
using tamsu::runtime::skills::SkillBundleFile;
using tamsu::testing::error_of;
using tamsu::testing::RecordedRequest;
using tamsu::testing::TlsResponse;

// The first digest is a fixed value, so a change to how paths and contents are fed into the hash
// fails here even if it stays consistent with itself. The others compare digests with each other:
// swapping the two files changes nothing, while a new content (x to y) or a new path (b.txt to
// c.txt) does.
TEST(ReviewedBundleDigest, WorkedExampleAndOrderIndependence) {
  EXPECT_EQ(reviewed_bundle_digest({{"SKILL.md", "abc"}}),
            "e9af9fd3e88d402b3180f31127fa4494e09dcc376dfa13343047c35ec62d8105");
  const std::string one = reviewed_bundle_digest({{"SKILL.md", "abc"}, {"a/b.txt", "x"}});
  EXPECT_EQ(reviewed_bundle_digest({{"a/b.txt", "x"}, {"SKILL.md", "abc"}}), one);
  EXPECT_NE(reviewed_bundle_digest({{"a/b.txt", "y"}, {"SKILL.md", "abc"}}), one);
  EXPECT_NE(reviewed_bundle_digest({{"a/c.txt", "x"}, {"SKILL.md", "abc"}}), one);
}

TEST(ReviewedBundleDigest, LimitsAtTheEdge) {
  const std::string mib(kMaxReviewFileBytes, 'a');
  std::vector<SkillBundleFile> files128{{"SKILL.md", "x"}};
  // Starts at 1 because SKILL.md is already in the list: 1 + 127 makes exactly 128, the largest
  // count accepted.
  for (int i = 1; i < 128; ++i) files128.push_back({"f" + std::to_string(i), "x"});
  auto files129 = files128;
  files129.push_back({"../escape", "x"});  // never looked at: the count fails first

  struct Case {
    const char* name;
    std::vector<SkillBundleFile> files;
    std::string error;  // empty: passes
  } cases[] = {
      {"no files", {}, "Community skill bundles must contain between 1 and 128 files"},
      {"128 files", files128, ""},
      {"129 files", files129, "Community skill bundles must contain between 1 and 128 files"},
      {"1 MiB", {{"SKILL.md", mib}}, ""},
      {"1 MiB + 1", {{"SKILL.md", mib + "a"}}, "SKILL.md exceeds the 1 MB per-file limit"},
      {"4 MiB", {{"SKILL.md", mib}, {"b", mib}, {"c", mib}, {"d", mib}}, ""},
      {"4 MiB + 1",
       {{"SKILL.md", mib}, {"b", mib}, {"c", mib}, {"d", mib}, {"e", "z"}},
       "Community skill bundle exceeds the 4 MB limit"},
      {"repeated path", {{"SKILL.md", "a"}, {"x", "1"}, {"x", "2"}}, "Community skill file path is invalid: x"},
      {"unsafe path", {{"SKILL.md", "a"}, {"a/../b", "1"}}, "Community skill file path is invalid: a/../b"},
      {"lower-case skill.md", {{"skill.md", "a"}}, "Community skill bundle does not include SKILL.md"},
  };
  // Both sides of each limit are tried. Four files of 1 MiB fill the total exactly, and the fifth
  // adds one byte that is well within the per-file limit, so only the total can refuse it. A
  // passing case throws nothing and gives an empty error.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { reviewed_bundle_digest(c.files); }), c.error) << c.name;
  }
}

// A dot or an empty part inside or at the end of a path is accepted, as in a/./b, a//b and a/. A
// leading dot part, a parent part at any position, an absolute path and an empty one are refused.
// A name that merely begins with a dot, such as .hidden, is fine.
TEST(BundlePaths, ValidityAsThePathParserReadsThem) {
  struct Case {
    const char* path;
    bool valid;
  } cases[] = {
      {"SKILL.md", true}, {"a/./b", true}, {"a//b", true},    {"a/", true},   {"a/.hidden", true}, {"", false},
      {"/etc/x", false},  {"../x", false}, {"a/../b", false}, {"./a", false}, {".", false},        {"..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_bundle_path(c.path), c.valid) << c.path;
}

class ClawHubFiles : public ::testing::Test {
 protected:
  // The body and headers are captured by copy because the handler runs later, when requests come
  // in. Calling this again changes the reply for later fetches.
  void serve(std::string body, tamsu::testing::HeaderList headers = {}) {
    catalogs.server.on("/api/v1/skills/demo/file",
                       [body, headers](const RecordedRequest&) { return TlsResponse::bytes(200, body, headers); });
  }
  // The slug, version and owner are fixed, so a case varies only in what the listing says about
  // the file. The owner shows up at the end of the query as owner=ann.
  std::string fetch(const ClawHubListedFile& file) {
    CatalogClient client;
    return fetch_clawhub_file(client, client.clawhub_api(), "demo", "1.0", std::string("ann"), file);
  }
  Catalogs catalogs;
};

TEST_F(ClawHubFiles, EachListingRuleAndTheBodyLimit) {
  const std::string ten = "0123456789";
  serve(ten);
  EXPECT_EQ(fetch({"a/./b.md", 0, std::nullopt, std::nullopt}), ten);  // size 0 is not compared
  const auto request = catalogs.server.requests().back();
  // The path is sent as it was listed, with its slashes encoded and the inner dot part kept, not
  // shortened to a/b.md.
  EXPECT_EQ(request.query, "path=a%2F.%2Fb.md&version=1.0&owner=ann");

  // This is the SHA-256 of the ten digits in upper case. It must pass, so the checksum comparison
  // may not depend on letter case.
  const std::string upper = "84D89877F0D4041EFB6BF91A16F0248F2FD573E6AF05C19F96BEDB9F882F7882";
  struct Case {
    ClawHubListedFile file;
    std::string error;
  } cases[] = {
      {{"x.md", 10, upper, std::nullopt}, ""},
      {{"x.md", 11, std::nullopt, std::nullopt}, "x.md did not match the size declared by ClawHub"},
      {{"x.md", 10, std::string(64, '0'), std::nullopt}, "x.md failed checksum verification"},
      {{"../x", 10, std::nullopt, std::nullopt}, "ClawHub returned an unsafe file path: ../x"},
      {{"/x", 10, std::nullopt, std::nullopt}, "ClawHub returned an unsafe file path: /x"},
      {{"big", kMaxReviewFileBytes + 1, std::nullopt, std::nullopt}, "big exceeds the 1 MB per-file limit"},
  };
  // Counted after the first fetch, so only the table's requests are measured. The correct,
  // wrong-size and wrong-checksum cases need the body and make the three requests.
  const std::size_t before = catalogs.server.request_count();
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { fetch(c.file); }), c.error) << c.file.path;
  EXPECT_EQ(catalogs.server.request_count(), before + 3);  // the unsafe and oversized ones were never asked for

  // With a listed size of 0 the listing cannot refuse the file, so the limit on the body itself
  // decides: exactly the maximum arrives whole, one byte more is an error.
  serve(std::string(kMaxReviewFileBytes, 'a'));
  EXPECT_EQ(fetch({"f", 0, std::nullopt, std::nullopt}).size(), kMaxReviewFileBytes);
  serve(std::string(kMaxReviewFileBytes + 1, 'a'));
  EXPECT_EQ(error_of([&] {
              fetch({"f", 0, std::nullopt, std::nullopt});
            }),
            "Community skill file exceeds the download limit");
  catalogs.server.on("/api/v1/skills/demo/file",
                     [](const RecordedRequest&) { return TlsResponse::bytes(500, "oops"); });
  // The message carries the status and its reason phrase; the reply's own body, oops, is left out.
  EXPECT_EQ(error_of([&] {
              fetch({"f", 0, std::nullopt, std::nullopt});
            }),
            "Unable to download f: ClawHub returned 500 Internal Server Error");
}

TEST_F(ClawHubFiles, SixInFlightAndTheFirstFailureToFinish) {
  // Atomic because the handler runs for several requests at the same time.
  std::atomic<int> running{0}, most{0};
  catalogs.server.on("/api/v1/skills/demo/file", [&](const RecordedRequest& r) {
    const int now = ++running;
    int seen = most.load();
    // Raises the recorded peak to this request's count. When another thread changes the peak
    // first, the exchange reloads seen and the loop tries again, stopping once the stored peak is
    // at least as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Holds each request open long enough for others to overlap it; instant replies could make the
    // peak look like 1 even with parallel downloads.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    // Lowered before the reply is returned, so a download started on receiving that reply is not
    // counted together with the finished one.
    --running;
    if (r.query.find("path=bad") != std::string::npos) return TlsResponse::bytes(404, "");
    return TlsResponse::bytes(200, "x");
  });
  std::vector<ClawHubListedFile> files;
  // Fourteen files are more than two full rounds of six, so the limit is really reached for. The
  // names run from f100 to f113, all of one length, which keeps name order and list order the
  // same.
  for (int i = 0; i < 14; ++i) files.push_back({"f" + std::to_string(100 + i), 1, std::nullopt, std::nullopt});
  CatalogClient client;
  ReviewedFiles got = fetch_clawhub_files(client, client.clawhub_api(), "demo", "1.0", std::nullopt, files);
  EXPECT_EQ(got.bundle.size(), 14u);
  EXPECT_EQ(got.records.front().path, "f100");
  EXPECT_EQ(got.records.front().sha256, tamsu::core::text::sha256_hex("x"));
  // Six is the rule; the lower bound of two only shows that downloads overlap at all, without
  // depending on how fast the machine is.
  EXPECT_LE(most.load(), 6);
  EXPECT_GE(most.load(), 2);

  files.push_back({"bad", 1, std::nullopt, std::nullopt});
  const std::size_t before = catalogs.server.request_count();
  // The good files still download, but the one failure becomes the error of the whole call and no
  // partial result is returned.
  EXPECT_EQ(error_of([&] { fetch_clawhub_files(client, client.clawhub_api(), "demo", "1.0", std::nullopt, files); }),
            "Unable to download bad: ClawHub returned 404 Not Found");
  EXPECT_EQ(catalogs.server.request_count(), before + files.size());  // every download ran to its end
}

}  // namespace
}  // namespace tamsu::desktop::skill_library
