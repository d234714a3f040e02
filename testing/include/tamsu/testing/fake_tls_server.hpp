#pragma once
// An HTTPS server on 127.0.0.1 for tests of clients that only speak TLS. Its
// certificate authority and its server certificate (for the names given and
// for 127.0.0.1) are made with OpenSSL when it starts; clients trust it
// through the CA's PEM file (core's HttpClientOptions::ca_file). Every
// request is recorded; each path answers through its handler.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/testing/fake_http_server.hpp"

namespace tamsu::testing {

struct TlsResponse {
  int status = 200;
  HeaderList headers;  // Content-Length is added unless `chunked`
  // Written in this order, each after its delay.
  std::vector<BodyPart> body;
  bool chunked = false;

  static TlsResponse bytes(int status, std::string body, HeaderList headers = {});
};

class FakeTlsServer {
 public:
  using Handler = std::function<TlsResponse(const RecordedRequest&)>;

  // Listening when constructed; the certificate names `names` and 127.0.0.1.
  explicit FakeTlsServer(std::vector<std::string> names = {"img.test"});
  ~FakeTlsServer();
  FakeTlsServer(const FakeTlsServer&) = delete;
  FakeTlsServer& operator=(const FakeTlsServer&) = delete;

  std::uint16_t port() const;
  // "https://<host>:<port>" followed by `path`.
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;
  // The certificate authority's PEM file, to trust in place of the system's.
  const std::filesystem::path& ca_file() const;

  // Answers GET requests for exactly `path`; others get 404. A later
  // handler for the same path replaces the earlier one.
  void on(std::string path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsu::testing
