/*
 * Runs an HTTPS server on the loopback address with certificates made afresh for each instance.
 * The constructor creates a test CA and a server certificate signed by it, writes the CA to a PEM
 * file that clients can be told to trust, and starts the server on its own thread. Each GET is
 * recorded, then matched by path to a handler whose returned response is played part by part.
 * Records and handlers are shared between test and server threads under one mutex.
 */
#include "tamsu/testing/fake_tls_server.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <strings.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Extensions that refer to keys, such as "hash" and "keyid:always", are worked out from the two
// certificates in the context. For a self-signed certificate both are the same.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("test certificate extension " + value);
  // The certificate takes its own copy, so the extension is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The result is not yet signed. Callers add their extensions first and sign last, because the
// signature covers them.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, long serial) {
  Cert cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago, which tolerates a small clock difference, until 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // Without an issuer the certificate names itself, as a root CA does.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // The memory belongs to the BIO, so it is copied before the BIO is freed.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

}  // namespace

TlsResponse TlsResponse::bytes(int status, std::string body, HeaderList headers) {
  TlsResponse response;
  response.status = status;
  response.headers = std::move(headers);
  response.body.push_back({std::move(body), std::chrono::milliseconds(0)});
  return response;
}

struct FakeTlsServer::Impl {
  TempDir dir{"fake-tls"};
  std::filesystem::path ca_path;
  Key ca_key, server_key;
  Cert ca_cert, server_cert;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;
  std::vector<std::pair<std::string, Handler>> handlers;

  // Returns a copy of the handler, so it can run after the lock is released. An empty one means
  // that no path matched.
  Handler handler_for(const std::string& path) {
    std::lock_guard lock(mutex);
    // The latest handler for a path answers it.
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
      if (it->first == path) return it->second;
    }
    return nullptr;
  }
};

FakeTlsServer::FakeTlsServer(std::vector<std::string> names) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.ca_key.reset(EVP_EC_gen("P-256"));
  s.server_key.reset(EVP_EC_gen("P-256"));
  if (!s.ca_key || !s.server_key) throw std::runtime_error("test keys could not be made");
  s.ca_cert = make_cert(s.ca_key.get(), "Tamsu test CA", nullptr, 1);
  add_extension(s.ca_cert.get(), s.ca_cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(s.ca_cert.get(), s.ca_cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Has to be in place before the server certificate is built, whose authority key identifier is
  // taken from it.
  add_extension(s.ca_cert.get(), s.ca_cert.get(), NID_subject_key_identifier, "hash");
  X509_sign(s.ca_cert.get(), s.ca_key.get(), EVP_sha256());

  std::string alt = "IP:127.0.0.1";
  for (const auto& name : names) alt += ",DNS:" + name;
  s.server_cert = make_cert(s.server_key.get(), names.empty() ? "127.0.0.1" : names.front(), s.ca_cert.get(), 2);
  add_extension(s.server_cert.get(), s.ca_cert.get(), NID_subject_alt_name, alt);
  add_extension(s.server_cert.get(), s.ca_cert.get(), NID_basic_constraints, "CA:FALSE");
  add_extension(s.server_cert.get(), s.ca_cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(s.server_cert.get(), s.ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the CA's key, which is what lets a client that trusts ca.pem accept this
  // certificate.
  X509_sign(s.server_cert.get(), s.ca_key.get(), EVP_sha256());
  s.ca_path = s.dir.write("ca.pem", pem_of(s.ca_cert.get()));

  s.server = std::make_unique<httplib::SSLServer>(s.server_cert.get(), s.server_key.get());
  if (!s.server->is_valid()) throw std::runtime_error("the TLS test server could not be set up");
  s.server->Get(".*", [&s](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.path = req.path;
    recorded.target = req.target;
    if (auto q = req.target.find('?'); q != std::string::npos) recorded.query = req.target.substr(q + 1);
    recorded.version = req.version;
    for (const auto& [k, v] : req.headers) recorded.headers.emplace_back(k, v);
    {
      // The lock covers just the insertion. The handler runs without it and may itself call on()
      // or requests().
      std::lock_guard lock(s.mutex);
      s.requests.push_back(recorded);
    }
    Handler handler = s.handler_for(req.path);
    if (!handler) {
      res.status = 404;
      return;
    }
    // Shared because the body is written after this function has returned; the writers below keep
    // the response alive by holding a copy of the pointer.
    auto answer = std::make_shared<TlsResponse>(handler(recorded));
    res.status = answer->status;
    std::string type;
    for (const auto& [k, v] : answer->headers) {
      // The type is set aside, since the content providers take it as an argument of their own.
      if (strcasecmp(k.c_str(), "Content-Type") == 0) {
        type = v;
      } else {
        res.set_header(k, v);
      }
    }
    std::size_t total = 0;
    for (const auto& part : answer->body) total += part.bytes.size();
    auto write_parts = [answer, server = s.server.get()](httplib::DataSink& sink) {
      for (const auto& part : answer->body) {
        if (part.gate) {
          // Waits in short slices so that stopping the server ends a wait on a gate that nobody
          // opens.
          while (!part.gate->wait_for(std::chrono::milliseconds(10))) {
            if (!server->is_running()) return false;
          }
        }
        if (part.delay_before.count() > 0) std::this_thread::sleep_for(part.delay_before);
        if (!sink.write(part.bytes.data(), part.bytes.size())) return false;
      }
      return true;
    };
    if (answer->chunked) {
      res.set_chunked_content_provider(type, [write_parts](std::size_t, httplib::DataSink& sink) {
        bool ok = write_parts(sink);
        // done() sends the end of the chunked body, so it is left out when a write failed or the
        // server stopped.
        if (ok) sink.done();
        return ok;
      });
    } else if (total > 0) {
      // The total is announced up front, so it must equal the sum of the parts; the writer sends
      // them all when called with offset 0.
      res.set_content_provider(total, type, [write_parts](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // Everything is written in the first call.
        return offset == 0 ? write_parts(sink) : true;
      });
    } else if (!type.empty()) {
      res.set_header("Content-Type", type);
    }
    // A response scripted without a type has none.
    if (type.empty()) res.headers.erase("Content-Type");
  });
  // Binding comes before the thread starts, so the port is known and a failure can be thrown from
  // here. The constructor then waits until the server reports that it is running.
  s.port = s.server->bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("the TLS test server could not listen");
  s.thread = std::thread([&s] { s.server->listen_after_bind(); });
  while (!s.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeTlsServer::~FakeTlsServer() { stop(); }

void FakeTlsServer::stop() {
  if (impl_->server) impl_->server->stop();
  // After the first join the thread is no longer joinable, so the destructor can follow an
  // explicit stop().
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeTlsServer::port() const { return static_cast<std::uint16_t>(impl_->port); }

std::string FakeTlsServer::url(std::string_view path, std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(impl_->port) + std::string(path);
}

const std::filesystem::path& FakeTlsServer::ca_file() const { return impl_->ca_path; }

void FakeTlsServer::on(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // Added at the end, where the backward search finds it first; a test can replace a path's
  // handler while the server runs.
  impl_->handlers.emplace_back(std::move(path), std::move(handler));
}

std::vector<RecordedRequest> FakeTlsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeTlsServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

}  // namespace tamsu::testing
