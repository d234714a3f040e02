/*
 * Sends the same HTTPS request to a local TLS server through two clients. The first is given the
 * server's CA file and reads the whole answer, and the second uses the default options and has to
 * fail while connecting, because nothing it trusts vouches for the certificate.
 */
#include <gtest/gtest.h>

#include "tamsu/core/http/client.hpp"
#include "tamsu/testing/fake_tls_server.hpp"

namespace {

using tamsu::core::http::HttpClient;
using tamsu::core::http::HttpClientOptions;
using tamsu::core::http::HttpErrorKind;
using tamsu::core::http::HttpRequest;
using tamsu::testing::FakeTlsServer;
using tamsu::testing::TlsResponse;

// The CA file is trusted in place of the system's store: the fake's
// certificate passes with it and fails without it.
TEST(HttpClientCaFileTest, TrustsTheGivenAuthoritiesInPlaceOfTheSystemStore) {
  FakeTlsServer server;
  server.on("/hello", [](const auto&) { return TlsResponse::bytes(200, "hi", {{"Content-Type", "text/plain"}}); });
  tamsu::core::CancellationToken token;

  HttpClientOptions trusting;
  trusting.ca_file = server.ca_file();
  HttpRequest request;
  request.url = server.url("/hello");
  auto sent = HttpClient(trusting).send(request, token);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent.response().status(), 200);
  std::string body;
  // The callback returns true to go on reading, and an empty optional means that the body ended
  // without an error.
  EXPECT_EQ(sent.response().read_body([&](std::string_view piece) {
    body.append(piece);
    return true;
  }),
            std::nullopt);
  EXPECT_EQ(body, "hi");

  auto refused = HttpClient().send(request, token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), HttpErrorKind::Connect);
  // Still 1 from the first client: the refused connection never got as far as a request.
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
