// The update facility against a release service on 127.0.0.1: the check, the
// download with its events and limits, the signature made by Debian's
// minisign at test time and the swap on real folders (the relaunch into the
// version that was swapped in is the window lifecycle's test).
#include "tamsu/desktop/updater/updater.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tamsu/desktop/updater/error.hpp"
#include "tamsu/desktop/updater/install.hpp"
#include "tamsu/desktop/updater/minisign.hpp"
#include "tamsu/testing/error_of.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/forked.hpp"
#include "updater/updater_fixture.hpp"

namespace tamsu::desktop::updater {
namespace {

using namespace fixture;
using nlohmann::json;
using tamsu::testing::error_of;
using tamsu::testing::FakeHttpServer;
using tamsu::testing::FakeResponse;
using tamsu::testing::names_in;
using tamsu::testing::TempDir;
using namespace std::chrono_literals;

// Three spellings of one template must give the same address: plain braces, percent-encoded braces
// with upper-case hex digits, and lower-case ones mixed with a plain place. The call passes an
// architecture and a version but no target, so `linux` has to come from release_endpoint itself.
TEST(ReleaseEndpoint, FillsEachPlaceInItsPlainAndPercentEncodedForm) {
  const std::string expected = "https://r.example/updates/desktop/linux/x86_64/0.0.2-beta.3";
  for (const char* endpoint :
       {"https://r.example/updates/desktop/{{target}}/{{arch}}/{{current_version}}",
        "https://r.example/updates/desktop/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/"
        "%7B%7Bcurrent_version%7D%7D",
        "https://r.example/updates/desktop/%7b%7btarget%7d%7d/{{arch}}/%7b%7bcurrent_version%7d%7d"}) {
    EXPECT_EQ(release_endpoint(endpoint, "x86_64", kRunning), expected) << endpoint;
  }
}

// The trusted comment names exactly one release: this product, a version
// newer than the running one that is the offered one, and this platform.
TEST(SignedRelease, TheTrustedCommentMustNameTheOfferedNewerReleaseForThisPlatform) {
  // The shared answer for a trusted comment that does not have the expected form, whatever the
  // offered version is.
  const std::string unnamed = "The update's signature does not name its version and platform, so it was not installed.";
  struct Case {
    std::string comment;
    std::string version;
    std::string error;
  };
  // The running version is 0.0.2-beta.3 throughout, and an empty error means the release is
  // accepted. A well-formed comment fails either because it differs from the offer or because it
  // is not newer: 0.0.2-beta.3 offered as itself matches the offer and still stops at the second
  // rule. The form is strict: an extra word, a doubled space, an empty platform and a version such
  // as `soon` are refused, even where the offer says `soon` too.
  const Case cases[] = {
      {"tamsu-desktop 0.0.3 linux-x86_64", "0.0.3", ""},
      {"tamsu-desktop 0.1.0-rc.1 linux-x86_64", "0.1.0-rc.1", ""},
      {"tamsu-desktop 0.0.3 linux-x86_64", "0.0.4",
       "The update package is signed as Tamsu 0.0.3 for linux-x86_64, not as the offered 0.0.4 for linux-x86_64, so it "
       "was not installed."},
      {"tamsu-desktop 0.0.3 linux-aarch64", "0.0.3",
       "The update package is signed as Tamsu 0.0.3 for linux-aarch64, not as the offered 0.0.3 for linux-x86_64, so "
       "it "
       "was not installed."},
      // Offered as what it is, but no newer than what runs.
      {"tamsu-desktop 0.0.2-beta.3 linux-x86_64", "0.0.2-beta.3",
       "The update package is signed as Tamsu 0.0.2-beta.3, which is not newer than the running 0.0.2-beta.3, so it "
       "was not installed."},
      {"tamsu-desktop 0.0.1 linux-x86_64", "0.0.1",
       "The update package is signed as Tamsu 0.0.1, which is not newer than the running 0.0.2-beta.3, so it was not "
       "installed."},
      {"tamsu release", "0.0.3", unnamed},
      {"tamsu-desktop 0.0.3", "0.0.3", unnamed},
      {"tamsu-desktop 0.0.3 linux-x86_64 extra", "0.0.3", unnamed},
      {"tamsu-desktop  0.0.3 linux-x86_64", "0.0.3", unnamed},
      {"tamsu-desktop soon linux-x86_64", "soon", unnamed},
      {"other-app 0.0.3 linux-x86_64", "0.0.3", unnamed},
      {"tamsu-desktop 0.0.3 ", "0.0.3", unnamed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { check_signed_release(c.comment, c.version, "linux-x86_64", kRunning); }), c.error)
        << c.comment;
  }
  // The text written for signing must be what the check above accepts, so it is pinned to the
  // comment of the first case. If the two drifted apart, correctly signed releases would be
  // refused.
  EXPECT_EQ(signed_release_comment("0.0.3", "linux-x86_64"), "tamsu-desktop 0.0.3 linux-x86_64");
}

// Runs check() against one service answer after another, then looks at the request it sent and at
// the fields it hands on.
TEST_F(UpdaterTest, ChecksTheEndpointOfThisPlatformAndVersion) {
  const std::string platform = "linux-" + std::string(processor_architecture());
  // An empty version stands both for no update and for a failed check; the error tells the two
  // apart.
  struct Case {
    FakeResponse answer;
    std::optional<std::string> version;  // found
    std::string error;
  };
  // No content, the running version and an older one all mean no update and raise nothing. 0.0.2
  // counts as newer than 0.0.2-beta.3, because a pre-release ranks below its release. That same
  // case has its url and signature at the top level instead of under `platforms`, and this form is
  // accepted as well.
  const Case cases[] = {
      {FakeResponse::text(204, ""), std::nullopt, ""},
      {FakeResponse::json(200, document("0.0.3-beta.1", "https://r.example/p.tar", "c2ln")), "0.0.3-beta.1", ""},
      {FakeResponse::json(200,
                          json{{"version", "0.0.2"}, {"url", "https://r.example/p"}, {"signature", "c2ln"}}.dump()),
       "0.0.2", ""},
      {FakeResponse::json(200, document(kRunning, "https://r.example/p.tar", "c2ln")), std::nullopt, ""},
      {FakeResponse::json(200, document("0.0.2-beta.2", "https://r.example/p.tar", "c2ln")), std::nullopt, ""},
      {FakeResponse::text(500, "down"), std::nullopt, "update endpoint did not respond with a successful status code"},
      {FakeResponse::json(200, R"({"version":"0.0.3","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})"),
       std::nullopt, "The release has no package for " + platform + "."},
      {FakeResponse::json(200, R"({"version":"soon","url":"u","signature":"s"})"), std::nullopt,
       "The release's version soon is not a version."},
      {FakeResponse::text(200, "<html>"), std::nullopt, "The release service sent no release document."},
  };
  // One updater goes through all the cases, so a failed check must not spoil the next one.
  auto updater = make();
  for (const auto& c : cases) {
    server_.enqueue(c.answer);
    // Declared inside the loop so that a check that throws leaves it empty, rather than holding
    // the update of the round before.
    std::optional<FoundUpdate> found;
    EXPECT_EQ(error_of([&] { found = updater.check(); }), c.error);
    EXPECT_EQ(found ? std::optional(found->release.version) : std::nullopt, c.version);
  }
  // The request of the first round, the one answered with 204. Its path shows the three places of
  // the fixture's endpoint filled in for this machine.
  const auto first = server_.requests().at(0);
  EXPECT_EQ(first.path, "/updates/desktop/linux/" + std::string(processor_architecture()) + "/" + kRunning);
  EXPECT_EQ(first.header("accept"), "application/json");

  server_.enqueue(FakeResponse::json(200, document("0.1.0", "https://r.example/p.tar", "c2ln")));
  const auto found = updater.check();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->release.url, "https://r.example/p.tar");
  EXPECT_EQ(found->release.notes, "## Fixes\n- Faster.");
  EXPECT_EQ(found->release.pub_date, "2026-12-01T00:00:00Z");
  EXPECT_EQ(found->current_version, kRunning);
}

// Takes the whole way from check to swapped folder. The old install, the signed package and the
// release document are made first, then one call of the fixture's install() does the check, the
// download and the swap.
TEST_F(UpdaterTest, InstallsAVerifiedPackageAndReportsTheDownload) {
  // Packages signed in either form the fixture can make, with its legacy flag on or off, have to
  // install alike.
  for (const bool legacy : {false, true}) {
    TempDir dir("update");
    // make() hands program_ to the updater, so it must point at the fresh install before make() is
    // called. With a folder of its own, the second round does not start from what the first one
    // installed.
    program_ = make_install(dir.path());
    const std::string package = package_of(kNewDesktop);
    const std::string signature = signed_package(package, *key_, kOffered, legacy);
    server_.enqueue(FakeResponse::json(200, document("0.0.3-beta.1", server_.url("/p.tar"), signature)));
    FakeResponse body;
    // The body is handed over in pieces of 4096 bytes so that it need not arrive at once. How many
    // Progress events come of it is left open; their sum is checked below.
    body.body = tamsu::testing::split_every(package, 4096);
    server_.enqueue(body);
    auto updater = make();
    std::vector<json> events;
    EXPECT_EQ(install(updater, &events), "") << legacy;

    EXPECT_EQ(read_text(program_), kNewDesktop);
    EXPECT_EQ(read_text(program_.parent_path() / "README"), "notes\n");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"app"});  // the staging folder and old version are gone
    // Started, one or more Progress and Finished make at least three. This has to be an ASSERT,
    // since front() and back() on an empty vector are undefined.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), (json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
    EXPECT_EQ(events.back(), (json{{"event", "Finished"}}));
    // chunkLength is the size of a step, not a running total: steps of 4096, 4096 and 2048 would
    // add up to a package of 10240 bytes. The loop leaves out the first and last events, and `i +
    // 1 < size` does so without subtracting from an unsigned size.
    std::uint64_t received = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]["event"], "Progress");
      received += events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(received, package.size());
  }
}

// Runs one install per bad package or bad download and expects the exact error, an unchanged
// install folder and nothing left beside it.
TEST_F(UpdaterTest, RefusesABadPackageAndLeavesTheInstallAsItWas) {
  const std::string package = package_of(kNewDesktop);
  // Signing rewrites the suite's single package.tar, but the signature comes back as text, so the
  // later signings below do not disturb this one.
  const std::string good = signed_package(package, *key_);
  // An older release's package, signed as what it is: offered as the newer
  // release, as it is, and with its trusted comment changed to the newer
  // version, which the global signature covers.
  const std::string older = signed_package(package, *key_, "0.0.2-beta.1");
  // The signature is in the standard base64 alphabet while the decoder takes the URL one. Plus and
  // slash are therefore swapped for minus and underscore, and the padding is removed before
  // decoding.
  std::string relabelled = *core::text::decode_base64url([&] {
    std::string t = older;
    for (char& c : t) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (t.back() == '=') t.pop_back();
    return t;
  }());
  // The 12 is the length of `0.0.2-beta.1`, and the offered `0.0.3-beta.1` is just as long, so the
  // text around it keeps its place. If the version were not found, replace() would throw and the
  // test would fail here.
  relabelled.replace(relabelled.find("0.0.2-beta.1"), 12, kOffered);
  relabelled = core::text::encode_base64(relabelled);
  const std::string platform = platform_name(processor_architecture());
  // Picks whichever of the two names is not this machine's, so the case holds on either
  // architecture.
  const std::string other_platform = processor_architecture() == "aarch64" ? "linux-x86_64" : "linux-aarch64";

  struct Case {
    std::string name;
    std::string signature;
    FakeResponse answer;
    std::string error;
    // Cases that leave this out run with the default limits.
    Limits limits = {};
  };
  const auto plain = [](const std::string& bytes) {
    FakeResponse r;
    r.body = {{bytes}};
    return r;
  };
  // Half of the bytes arrive under the full declared length, so the download itself can tell that
  // something is missing.
  FakeResponse cut_short = plain(package.substr(0, package.size() / 2));
  cut_short.ending = tamsu::testing::Ending::CloseMidBody;
  cut_short.declared_length = package.size();
  // Here the end of the connection marks the end of the body and no length is declared. The
  // download looks complete although 512 bytes are missing, and it is the signature check that
  // refuses it.
  FakeResponse cut_unframed = plain(package.substr(0, package.size() - 512));
  cut_unframed.framing = tamsu::testing::Framing::UntilClose;
  // Chunked framing declares no total length, so the size limit has to be enforced while the bytes
  // come in.
  FakeResponse chunked = plain(package);
  chunked.framing = tamsu::testing::Framing::Chunked;
  // Sends 100 bytes and then nothing more, with the connection left open. Its case sets a stall
  // time of 300 ms so that the test need not wait for the default.
  FakeResponse stall = plain(package.substr(0, 100));
  stall.ending = tamsu::testing::Ending::Stall;
  stall.declared_length = package.size();
  // Type '2' is a symbolic link in a tar header and '0' a plain file. The package is signed
  // correctly, so the refusal must come from looking at the entries, not from the signature.
  const std::string link_package =
      tar_of({{"tamsu-desktop", kNewDesktop, '0', 0755}, {"binaries/tamsu", "", '2', 0777, "/bin/sh"}});
  // The limit in these cases is one byte less than this small package, which comes out as 0 in
  // whole megabytes.
  const std::string too_large = "The update package is larger than the 0 MB allowed.";

  std::vector<Case> cases = {
      {"another file's signature", signed_package(package + "x", *key_), plain(package),
       std::string(minisign::kBadSignature)},
      {"another key", signed_package(package, *other_key_), plain(package), std::string(minisign::kOtherKey)},
      {"an older release offered as newer", older, plain(package),
       "The update package is signed as Tamsu 0.0.2-beta.1 for " + platform + ", not as the offered 0.0.3-beta.1 for " +
           platform + ", so it was not installed."},
      {"an older release relabelled", relabelled, plain(package), std::string(minisign::kBadSignature)},
      {"another platform's package",
       key_->sign_stating(package_file(package), "tamsu-desktop 0.0.3-beta.1 " + other_platform), plain(package),
       "The update package is signed as Tamsu 0.0.3-beta.1 for " + other_platform +
           ", not as the offered 0.0.3-beta.1 for " + platform + ", so it was not installed."},
      {"a signature naming no release", key_->sign_stating(package_file(package), "timestamp:1 file:package.tar"),
       plain(package), "The update's signature does not name its version and platform, so it was not installed."},
      {"cut short", good, cut_short, "The update download was cut short."},
      {"cut short without a length", good, cut_unframed, std::string(minisign::kBadSignature)},
      {"declared too large", good, plain(package), too_large, {.max_package_bytes = package.size() - 1}},
      {"too large as it streams", good, chunked, too_large, {.max_package_bytes = package.size() - 1}},
      {"stalled", good, stall, "The update download took too long.", {.stall_time = 300ms}},
      {"missing", good, FakeResponse::text(404, "gone"), "The update package could not be downloaded (status 404)."},
      {"signed, with a link inside", signed_package(link_package, *key_), plain(link_package),
       "The update package holds an entry that is not a plain file or folder: binaries/tamsu"},
      // Refused before anything is downloaded, so it goes last: its package stays unasked for.
      {"not a signature", core::text::encode_base64("untrusted comment: x\nnope\n"), plain(package),
       "The update's signature is not a minisign signature."},
  };
  // Taken once for all the cases: they share one install, so damage done by any of them shows up
  // in its own comparison.
  const auto before = contents_of(program_.parent_path());
  for (auto& c : cases) {
    server_.enqueue(FakeResponse::json(200, document("0.0.3-beta.1", server_.url("/p.tar"), c.signature)));
    // A round has to use up both answers. One left over would be served to the check of the next
    // round, and that case would fail for the wrong reason.
    server_.enqueue(c.answer);
    // Limits are given when the updater is made, so each case gets an updater of its own.
    auto updater = make(c.limits);
    EXPECT_EQ(install(updater), c.error) << c.name;
    EXPECT_EQ(contents_of(program_.parent_path()), before) << c.name;
    EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"app"}) << c.name;
  }
}

// Download and install as two steps: the verified package waits in its
// staging folder beside the install, which stays as it was until the
// install; each id names only its own step, and a package goes once it is
// closed, installed, replaced or made stale by a new check.
TEST_F(UpdaterTest, ADownloadedPackageWaitsStagedUntilItIsInstalled) {
  const std::string package = package_of(kNewDesktop);
  const std::string good = signed_package(package, *key_);
  // Queues what one check and one download ask for, in that order.
  const auto offer = [&](const std::string& signature) {
    server_.enqueue(FakeResponse::json(200, document("0.0.3-beta.1", server_.url("/p.tar"), signature)));
    server_.enqueue(FakeResponse::text(200, package));
  };
  const auto before = contents_of(program_.parent_path());
  auto updater = make();
  const auto staged = [&] { return names_in(dir_.path()).size() - 1; };  // beside "app"

  // A bad signature stores nothing.
  offer(signed_package(package, *other_key_));
  auto found = updater.check();
  ASSERT_TRUE(found);
  EXPECT_EQ(error_of([&] { updater.download(found->rid, [](const json&) {}); }), minisign::kOtherKey);
  EXPECT_EQ(staged(), 0u);

  // Closed before the install: the staging folder goes.
  offer(good);
  found = updater.check();
  std::vector<json> events;
  auto package_rid = updater.download(found->rid, [&](const json& e) { events.push_back(e); });
  // The later calls that swap the two ids on purpose mean something only if the ids differ.
  EXPECT_NE(package_rid, found->rid);
  EXPECT_EQ(events.back(), (json{{"event", "Finished"}}));
  EXPECT_EQ(staged(), 1u);
  EXPECT_EQ(contents_of(program_.parent_path()), before);
  updater.close(package_rid);
  EXPECT_EQ(staged(), 0u);
  // Closing the package does not end the check it came from: the complaint is about the download,
  // not about the check.
  EXPECT_EQ(error_of([&] { updater.install(found->rid, package_rid); }), kNoDownloadedUpdate);

  // A second download replaces the first; a new check drops what it left.
  offer(good);
  found = updater.check();
  updater.download(found->rid, [](const json&) {});
  // The package alone is queued, since both downloads belong to the same check.
  server_.enqueue(FakeResponse::text(200, package));
  package_rid = updater.download(found->rid, [](const json&) {});
  // Two downloads were made and one staging folder is left, so the first was removed along with
  // its id.
  EXPECT_EQ(staged(), 1u);
  server_.enqueue(FakeResponse::text(204, ""));
  // A check that finds nothing still ends the one before it. Both ids are stale afterwards, and
  // install() names the check first.
  EXPECT_FALSE(updater.check());
  EXPECT_EQ(staged(), 0u);
  EXPECT_EQ(error_of([&] { updater.install(found->rid, package_rid); }), kNoCheckedUpdate);
  EXPECT_EQ(contents_of(program_.parent_path()), before);

  // Installed under the ids that belong together, once.
  offer(good);
  found = updater.check();
  package_rid = updater.download(found->rid, [](const json&) {});
  // The first id must be that of the check and the second that of the package; either one in the
  // wrong place gives its own error. Neither failed call uses anything up, as the install with the
  // right ids then succeeds.
  EXPECT_EQ(error_of([&] { updater.install(package_rid, package_rid); }), kNoCheckedUpdate);
  EXPECT_EQ(error_of([&] { updater.install(found->rid, found->rid); }), kNoDownloadedUpdate);
  EXPECT_EQ(error_of([&] { updater.install(found->rid, package_rid); }), "");
  EXPECT_EQ(read_text(program_), kNewDesktop);
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"app"});
  // A successful install also ends the check, so the same ids cannot be used again.
  EXPECT_EQ(error_of([&] { updater.install(found->rid, package_rid); }), kNoCheckedUpdate);
}

TEST_F(UpdaterTest, OnlyAPackageInstallThisUserMayReplaceIsUpdated) {
  // A development build's folder is not swapped, and nothing is downloaded.
  fs::remove_all(program_.parent_path() / "binaries");
  server_.enqueue(
      FakeResponse::json(200, document("0.0.3", server_.url("/p.tar"), signed_package("x", *key_, "0.0.3"))));
  auto updater = make();
  EXPECT_EQ(install(updater), kNotAPackageInstall);
  // The one request is the check. The folder was refused before the package was asked for, which
  // is why no package answer is queued.
  EXPECT_EQ(server_.request_count(), 1u);
  // Puts the removed part back, because the checks below need a folder that is refused for its
  // permissions and not for its contents.
  make_install(dir_.path());

  // The install folder or the folder above it without write access for this
  // user; as root, the check runs as nobody in a child of its own.
  const bool root = ::geteuid() == 0;
  fs::permissions(dir_.path(), fs::perms(0755));
  // Locks one of the two folders at a time and keeps the other writable, so the refusal can come
  // from the locked one alone.
  for (const fs::path& locked : {program_.parent_path(), dir_.path()}) {
    const fs::path open = locked == dir_.path() ? program_.parent_path() : dir_.path();
    // Root owns the folders, so 0755 already shuts nobody out and the open folder needs 0777. An
    // ordinary owner loses write access with 0555 and keeps it with 0755.
    fs::permissions(locked, fs::perms(root ? 0755 : 0555));
    fs::permissions(open, fs::perms(root ? 0777 : 0755));
    const auto check = [&] { return error_of([&] { install_folder_of(program_); }) == kManagedBySystem ? 0 : 1; };
    if (root) {
      const pid_t child = tamsu::testing::fork_child([&] {
        // The group goes first: once the user is changed, the process may no longer change its
        // group. Exit code 2 keeps a failed switch apart from a wrong answer, which is 1.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
        return check();
      });
      EXPECT_EQ(tamsu::testing::wait_exit(child), 0) << locked;
    } else {
      EXPECT_EQ(check(), 0) << locked;
    }
    // Gives write access back, because an ordinary user could not remove the entries of a folder
    // left at 0555.
    fs::permissions(locked, fs::perms(0755));
  }
}

}  // namespace
}  // namespace tamsu::desktop::updater
