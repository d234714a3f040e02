// The web client and the public-address guard: address policy, URL checks,
// the guard's resolver, and real requests against a loopback server with
// redirects, pinning, refusals, cancellation and time-outs.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tamsu/core/env.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/tools/web/client.hpp"
#include "tamsu/tools/web/public.hpp"
#include "tool_test_support.hpp"

using namespace std::chrono_literals;
using tamsu::testing::FakeHttpServer;
using tamsu::testing::FakeResponse;
using tamsu::tools::testing::error_of;
using tamsu::tools::testing::run_sync;
namespace web = tamsu::tools::web;
namespace guard = tamsu::tools::web::public_;

namespace {

// The parse result is dereferenced unchecked, so text must be a valid address literal.
bool is_public(const char* text) { return guard::public_ip(*web::IpAddress::parse(text)); }

// Gives "" for an accepted URL and the error text for a refused one. The separate "unparsable"
// result keeps a URL that never reached the guard from passing as a denial.
std::string validate(const char* url) {
  auto parsed = web::Url::parse(url);
  if (!parsed) return "unparsable";
  return error_of([&] { guard::validate_url(*parsed); });
}

// The whole error text when the guard refuses directly. A denial met while sending carries "Test
// request failed: " in between, so the client tests build that text themselves.
const std::string kDenied = "Tool error: " + std::string(guard::kDenialSentence);

// Sends a GET and reads the body; the error text of whatever fails.
struct Fetched {
  // Stays 0, with final_url and body empty, when sending fails. If just the body read fails,
  // status and final_url are already filled in.
  int status = 0;
  std::string final_url;
  std::string body;
  std::string error;
};

// Sending and reading are two separate run_sync calls inside one error_of, so the first failure
// skips the rest and becomes the error text. The url must parse, as its result is dereferenced
// unchecked.
Fetched fetch(const web::WebClient& client, const std::string& url, tamsu::core::CancellationToken cancel = {},
              std::size_t max_bytes = web::kMaxBodyBytes) {
  Fetched out;
  out.error = error_of([&] {
    // Sending and reading get different failure texts, which lets a test tell from the error alone
    // which stage gave up.
    auto response = run_sync(web::send_with_cancel(client, web::WebRequest{"GET", *web::Url::parse(url)}, cancel,
                                                   "Test cancelled", "Test request failed"));
    // Status and final URL are taken here because the response is moved into the body read below.
    out.status = response.status();
    out.final_url = response.final_url();
    out.body = run_sync(web::read_text_with_cancel(std::move(response), cancel, "Test cancelled",
                                                   "Failed to read test response", max_bytes));
  });
  return out;
}

// A guard that lets the loopback server through while keeping the chain rules.
guard::GuardPolicy permissive(std::string pinned_host = "pinned.test") {
  // The three hooks are replaced together: the lookup answers with loopback, which the address
  // check would refuse, and the test URLs carry the server's own port, which the URL check would
  // refuse. Hosts other than pinned_host get an empty answer, which the resolver denies.
  guard::GuardPolicy policy;
  // Captured by copy, since the policy outlives this function's parameter.
  policy.lookup = [pinned_host](const std::string& host) -> std::vector<web::IpAddress> {
    if (host == pinned_host) return {web::IpAddress::v4(127, 0, 0, 1)};
    return {};
  };
  policy.address_allowed = [](const web::IpAddress&) { return true; };
  policy.check_url = [](const web::Url&) {};
  return policy;
}

// Queues count redirects and a final page, so a full run takes count + 1 requests. With count 2,
// /start leads to /r1, /r1 to /r2, and /r2 gets "landed". The locations are relative, so the chain
// stays on the host it began with.
void enqueue_redirects(FakeHttpServer& server, int count) {
  for (int i = 1; i <= count; ++i) {
    server.enqueue(FakeResponse::text(302, "").with_header("Location", "/r" + std::to_string(i)));
  }
  server.enqueue(FakeResponse::text(200, "landed"));
}

}  // namespace

TEST(PublicIp, Ipv4Ranges) {
  for (const char* blocked :
       {"0.1.2.3", "10.1.2.3", "100.64.0.1", "100.127.255.255", "127.0.0.1", "169.254.169.254", "172.16.0.1",
        "172.31.255.255", "192.0.0.8", "192.0.2.1", "192.88.99.1", "192.168.1.1", "198.18.0.1", "198.19.255.255",
        "198.51.100.7", "203.0.113.9", "224.0.0.1", "255.255.255.255", "240.0.0.1"}) {
    EXPECT_FALSE(is_public(blocked)) << blocked;
  }
  for (const char* open : {"100.128.0.1", "8.8.8.8", "172.32.0.1", "198.20.0.1", "223.255.255.255", "1.1.1.1"}) {
    EXPECT_TRUE(is_public(open)) << open;
  }
}

TEST(PublicIp, Ipv6OnlyGlobalUnicastOutsideSpecialBlocks) {
  for (const char* blocked : {"::", "::1", "fc00::1", "fd12::1", "fe80::1", "ff02::1", "::ffff:8.8.8.8", "::8.8.8.8",
                              "2001::1", "2001:1ff::1", "2001:db8::1", "2002::1", "3fff::1", "4000::1"}) {
    EXPECT_FALSE(is_public(blocked)) << blocked;
  }
  for (const char* open : {"2a01::1", "2001:200::1", "2606:4700::1111"}) EXPECT_TRUE(is_public(open)) << open;
}

TEST(ValidateUrl, RefusesLocalNamesAddressesCredentialsAndPorts) {
  for (const char* refused :
       {"http://localhost/", "http://intranet/", "http://printer.local/", "http://app.localhost./", "http://10.1.2.3/",
        "http://100.64.0.1/", "http://169.254.169.254/latest", "http://[::1]/", "http://[::ffff:8.8.8.8]/",
        "http://user@example.com/", "http://:pw@example.com/", "https://example.com:8443/", "ftp://example.com/",
        "http://2130706433/", "http://0x7f.1/"}) {
    EXPECT_EQ(validate(refused), kDenied) << refused;
  }
  // Ports 80 and 443 pass with either scheme, even crossed, and a trailing dot or capitals in a
  // public name do no harm.
  for (const char* passed : {"https://example.com./", "http://example.com:443/", "https://example.com:80/x",
                             "http://100.128.0.1/", "http://[2a01::1]/", "https://EXAMPLE.com/"}) {
    EXPECT_EQ(validate(passed), "") << passed;
  }
}

TEST(ParseHttpUrl, TrimsAndNamesTheCaller) {
  EXPECT_EQ(web::parse_http_url("web_fetch", "  https://Example.com  ").text(), "https://example.com/");
  EXPECT_EQ(error_of([] { web::parse_http_url("web_fetch", "ftp://example.com/file"); }),
            "Tool error: web_fetch only supports http/https URLs, got ftp");
  // rfind with position 0 tests for a prefix; the parser's own reason after it is left open.
  EXPECT_EQ(error_of([] { web::parse_http_url("web_fetch", "not a url"); }).rfind("Tool error: Invalid URL: ", 0), 0u);
}

TEST(PublicResolver, OnePrivateAddressSpoilsTheAnswer) {
  guard::GuardPolicy policy;
  std::vector<web::IpAddress> answer;
  // The lookup holds answer by reference, so assigning to it later changes what the already built
  // resolver sees.
  policy.lookup = [&answer](const std::string&) { return answer; };
  guard::PublicResolver resolver(policy);

  answer = {*web::IpAddress::parse("8.8.8.8"), *web::IpAddress::parse("2a01::1")};
  auto ok = run_sync(resolver.resolve("mixed.example"));
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[1].to_string(), "2a01::1");

  // The public address is not kept on its own: one private entry refuses the whole answer.
  answer = {*web::IpAddress::parse("8.8.8.8"), *web::IpAddress::parse("192.168.0.10")};
  EXPECT_EQ(error_of([&] { run_sync(resolver.resolve("mixed.example")); }), kDenied);
  // An empty answer is a denial, not an empty list handed back to the caller.
  answer = {};
  EXPECT_EQ(error_of([&] { run_sync(resolver.resolve("empty.example")); }), kDenied);
}

TEST(PublicResolver, SystemLookupErrorsPassThrough) {
  // With no policy given, the resolver asks the system. The .invalid domain is reserved and never
  // resolves, and the reason after the prefix is the platform's wording, so it is not compared.
  guard::PublicResolver resolver;
  std::string error = error_of([&] { run_sync(resolver.resolve("no-such-host.invalid")); });
  EXPECT_EQ(error.rfind("Tool error: failed to lookup address information: ", 0), 0u) << error;
  // localhost answers with loopback only: refused.
  EXPECT_EQ(error_of([&] { run_sync(resolver.resolve("localhost")); }), kDenied);
}

TEST(WebClient, GeneralClientFollowsTheLimitAndSendsTheUserAgent) {
  FakeHttpServer server;
  // The limit counts redirects, not requests: ten of them plus the first request make the eleven
  // seen below.
  auto client = web::create_web_client("test", 5s, 10);
  enqueue_redirects(server, 10);
  auto ok = fetch(client, server.url("/start"));
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.body, "landed");
  EXPECT_EQ(ok.final_url, server.url("/r10"));
  ASSERT_EQ(server.request_count(), 11u);
  EXPECT_EQ(server.requests()[0].header("User-Agent"), std::string(web::kUserAgent));

  FakeHttpServer second;
  enqueue_redirects(second, 11);
  auto failed = fetch(client, second.url("/start"));
  EXPECT_EQ(failed.error.rfind("Tool error: Test request failed: too many redirects", 0), 0u) << failed.error;
  // The eleventh request is answered with the eleventh redirect, which is not followed, so
  // "landed" stays in the queue.
  EXPECT_EQ(second.request_count(), 11u);
}

TEST(WebClient, GuardedClientPinsResolvedAddressAndStopsOneRedirectEarlier) {
  FakeHttpServer server;
  // The same limit of 10 allows nine redirects here: /start to /r9 is ten requests, and a tenth
  // redirect fails.
  auto client = guard::client_with_policy(5s, 10, permissive());
  enqueue_redirects(server, 9);
  // The .test domain is reserved, so reaching the server shows that the connection used the
  // address from the policy's lookup. The Host header still carries the name.
  std::string base = "http://pinned.test:" + std::to_string(server.port());
  auto ok = fetch(client, base + "/start");
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.body, "landed");
  EXPECT_EQ(ok.final_url, base + "/r9");
  EXPECT_EQ(server.requests().at(0).header("Host"), "pinned.test:" + std::to_string(server.port()));

  FakeHttpServer second;
  enqueue_redirects(second, 10);
  auto failed = fetch(client, "http://pinned.test:" + std::to_string(second.port()) + "/start");
  EXPECT_EQ(failed.error, "Tool error: Test request failed: Too many redirects");
  EXPECT_EQ(second.request_count(), 10u);
}

TEST(WebClient, GuardedClientRefusesLoopbackAtEveryStep) {
  FakeHttpServer server;
  server.set_fallback(FakeResponse::text(200, "secret"));

  // An address literal skips the resolver but not the check of the connected address.
  auto strict = guard::client(5s, 10);
  EXPECT_EQ(fetch(strict, server.url("/")).error,
            "Tool error: Test request failed: " + std::string(guard::kDenialSentence));
  // A name whose answer is loopback is refused by the resolver.
  guard::GuardPolicy lookup_only;
  // The address check keeps its default here, so the loopback answer is what gets refused.
  lookup_only.lookup = [](const std::string&) { return std::vector<web::IpAddress>{web::IpAddress::v4(127, 0, 0, 1)}; };
  auto resolving = guard::client_with_policy(5s, 10, lookup_only);
  EXPECT_EQ(fetch(resolving, "http://public.example:" + std::to_string(server.port()) + "/").error,
            "Tool error: Test request failed: " + std::string(guard::kDenialSentence));
  // The fallback would answer any request, so a count of zero shows that both refusals came before
  // one was sent.
  EXPECT_EQ(server.request_count(), 0u);

  // A redirect from an allowed page to the loopback address is refused before it is followed.
  FakeHttpServer page;
  page.enqueue(FakeResponse::text(302, "").with_header("Location", "http://127.0.0.1/admin"));
  auto policy = permissive();
  // Addresses stay allowed, so the refusal must come from the URL check. The first URL passes
  // despite its unusual port, which shows that this hook judges redirect targets and not the
  // starting URL.
  policy.check_url = guard::validate_url;
  auto redirecting = guard::client_with_policy(5s, 10, policy);
  EXPECT_EQ(fetch(redirecting, "http://pinned.test:" + std::to_string(page.port()) + "/").error,
            "Tool error: Test request failed: " + std::string(guard::kDenialSentence));
  EXPECT_EQ(page.request_count(), 1u);
}

TEST(WebClient, GuardedClientIgnoresProxyVariables) {
  FakeHttpServer origin;
  FakeHttpServer proxy;
  origin.set_fallback(FakeResponse::text(200, "direct"));
  proxy.set_fallback(FakeResponse::text(200, "via proxy"));
  // The no_proxy variables are cleared as well, since a value from the surrounding environment
  // could exempt the host and make the general client go direct. The overrides last until the test
  // ends.
  tamsu::core::env::ScopedOverride http_proxy("http_proxy", proxy.base_url());
  tamsu::core::env::ScopedOverride no_proxy("no_proxy", std::nullopt);
  tamsu::core::env::ScopedOverride no_proxy_upper("NO_PROXY", std::nullopt);
  std::string url = "http://pinned.test:" + std::to_string(origin.port()) + "/";

  // The general client cannot resolve pinned.test itself; it gets an answer because the proxy
  // takes the request.
  EXPECT_EQ(fetch(web::create_web_client("test", 5s, 10), url).body, "via proxy");
  EXPECT_EQ(fetch(guard::client_with_policy(5s, 10, permissive()), url).body, "direct");
  EXPECT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(origin.request_count(), 1u);
}

TEST(WebClient, CancellationEndsTheWaitAtOnce) {
  FakeHttpServer server;
  FakeResponse stall;
  stall.stall_before_head = true;
  server.enqueue(stall);
  tamsu::core::CancellationToken cancel;
  // The thread cancels this token while fetch holds a copy of it, so the two must share their
  // state. The delay lets the request get under way first.
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    cancel.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto result = fetch(web::create_web_client("test", 20s, 10), server.url("/"), cancel);
  canceller.join();
  EXPECT_EQ(result.error, "Tool error: Test cancelled");
  // The bound is far below the client's 20 s time-out, so a pass means that the cancellation ended
  // the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(WebClient, TimeOutCoversTheWholeBody) {
  FakeHttpServer server;
  FakeResponse slow = FakeResponse::text(200, "");
  // Ten one-byte pieces 100 ms apart take about a second. No single gap reaches 400 ms, so a
  // time-out that restarted with each piece would not fire; the limit has to cover the whole
  // transfer.
  slow.body = tamsu::testing::split_every("0123456789", 1, 100ms);
  server.enqueue(slow);
  auto result = fetch(web::create_web_client("test", 400ms, 10), server.url("/"));
  EXPECT_EQ(result.error, "Tool error: Failed to read test response: operation timed out");

  FakeHttpServer stalled;
  FakeResponse stall;
  stall.stall_before_head = true;
  stalled.enqueue(stall);
  // Here no head arrives, so the same time-out is reported by the sending stage instead of the
  // reading one.
  auto head = fetch(web::create_web_client("test", 300ms, 10), stalled.url("/"));
  EXPECT_EQ(head.error, "Tool error: Test request failed: operation timed out");
}

TEST(WebClient, WorkLeftBehindNeverTouchesItsEndedLoop) {
  // Every send and read runs on a loop of its own that ends with it, as in a
  // one-shot command; the blocking job behind it (given up on at the time-out,
  // or still winding down after a success) finishes after that loop is gone.
  FakeHttpServer server;
  FakeResponse stall;
  stall.stall_before_head = true;
  constexpr int kRounds = 20;
  // The queue alternates a quick answer and a stall, and must match the order of the patient and
  // hasty calls below.
  for (int i = 0; i < kRounds; ++i) {
    server.enqueue(FakeResponse::text(200, "ok"));
    server.enqueue(stall);
  }
  auto patient = web::create_web_client("test", 10s, 10);
  auto hasty = web::create_web_client("test", 100ms, 10);
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(fetch(patient, server.url("/")).body, "ok");
    EXPECT_EQ(fetch(hasty, server.url("/")).error, "Tool error: Test request failed: operation timed out");
  }
  // The abandoned transfers end, and their jobs right after.
  EXPECT_TRUE(server.wait_for_closed_connections(kRounds, 5s));
  // Gives the abandoned jobs time to finish while the test still runs, so that a touch on an ended
  // loop would show up here.
  std::this_thread::sleep_for(200ms);
}

TEST(WebClient, BodyIsBoundedAndDecodedByItsCharset) {
  FakeHttpServer server;
  server.enqueue(FakeResponse::text(200, std::string(5000, 'x')));
  auto bounded = fetch(web::create_web_client("test", 5s, 10), server.url("/"), {}, 100);
  // A body over the limit is cut to it, not refused: 5000 bytes come back as the first 100.
  EXPECT_EQ(bounded.body, std::string(100, 'x'));
  server.enqueue(FakeResponse::text(200, std::string(web::kMaxBodyBytes + 4096, 'y')));
  EXPECT_EQ(fetch(web::create_web_client("test", 5s, 10), server.url("/")).body.size(), web::kMaxBodyBytes);

  // Byte E9 is é in ISO-8859-1 and becomes the two UTF-8 bytes C3 A9.
  server.enqueue(FakeResponse::text(200, "caf\xE9", {{"Content-Type", "text/plain; charset=ISO-8859-1"}}));
  EXPECT_EQ(fetch(web::create_web_client("test", 5s, 10), server.url("/")).body, "caf\xC3\xA9");
  // With no charset named, the body is read as UTF-8, and the invalid byte FF becomes the
  // replacement character EF BF BD.
  server.enqueue(FakeResponse::text(200, "ok\xFF", {{"Content-Type", "text/plain"}}));
  EXPECT_EQ(fetch(web::create_web_client("test", 5s, 10), server.url("/")).body, "ok\xEF\xBF\xBD");
}

TEST(StatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(web::status_with_reason(404), "404 Not Found");
  EXPECT_EQ(web::status_with_reason(429), "429 Too Many Requests");
  // A code without a standard phrase keeps its number and gets a fixed placeholder.
  EXPECT_EQ(web::status_with_reason(599), "599 <unknown status code>");
}
