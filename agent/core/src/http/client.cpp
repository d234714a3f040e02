/*
 * Sends HTTP requests and returns responses whose bodies are read piece by piece. HttpClient::send
 * validates the request, then picks a plain or a libcurl transfer for each hop, opens it up to the
 * end of the response head, and either returns it or follows a redirect within the same origin. A
 * libcurl transfer borrows an engine from a pool shared by the client and is driven by the calling
 * thread, while callbacks fill its head and body fields. A transfer must be opened before it is
 * read, and its engine is pooled again only after a successful end.
 */
#include "tamsu/core/http/client.hpp"
#include "http/transfer.hpp"
#include "tamsu/core/http/url.hpp"
#include "tamsu/core/text/utf8.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tamsu::core::http {

std::string_view http_error_kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Cancelled: return "cancelled";
    case HttpErrorKind::Timeout: return "timeout";
    case HttpErrorKind::Connect: return "connect";
    case HttpErrorKind::Send: return "send";
    case HttpErrorKind::ResponseBody: return "response body";
    case HttpErrorKind::InvalidRequest: return "invalid request";
    case HttpErrorKind::Redirect: return "redirect";
    case HttpErrorKind::Other: return "other";
  }
  return "other";
}

namespace {

using Clock = std::chrono::steady_clock;

// Above this much unread body the transfer is paused until the reader catches up.
constexpr std::size_t kMaxBuffered = 256 * 1024;
// Engines returned beyond this number are destroyed along with their cached connections, so a
// burst of parallel requests does not keep them all.
constexpr std::size_t kMaxIdleEngines = 16;
// Upper bound of one poll; cancellation and socket activity end it sooner.
constexpr int kMaxPollMs = 1000;

// libcurl's global state. It is set up with the first client and ended
// once: every client holds it, and so does the process until its static
// objects are destroyed at exit, so curl_global_cleanup runs after the last
// client is gone and the state is never set up twice.
struct CurlGlobal {
  CurlGlobal() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("libcurl could not be initialised");
    }
  }
  ~CurlGlobal() { curl_global_cleanup(); }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
};

std::shared_ptr<const void> curl_global() {
  // Initialisation of a local static is thread-safe, and if the constructor throws, the next call
  // tries again.
  static const std::shared_ptr<const CurlGlobal> process_hold = std::make_shared<const CurlGlobal>();
  return process_hold;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// `reference` (absolute or relative) resolved against `base`.
std::optional<std::string> resolve_reference(const std::string& base, std::string_view reference) {
  auto url = UrlHandle::parse(base);
  if (!url || !url->resolve(reference)) return std::nullopt;
  return url->get(UrlPart::Url);
}

// Other 3xx codes, such as 304, are returned to the caller as ordinary answers.
bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

namespace detail {

// A multi handle with its one easy handle. The multi handle keeps the
// connection cache, so an idle engine handed to the next request reuses its
// connection.
struct Engine {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool attached = false;

  Engine() : multi(curl_multi_init()), easy(curl_easy_init()) {
    // The destructor does not run when a constructor throws, so whichever handle was made is
    // released here.
    if (multi == nullptr || easy == nullptr) {
      if (easy != nullptr) curl_easy_cleanup(easy);
      if (multi != nullptr) curl_multi_cleanup(multi);
      throw std::runtime_error("libcurl could not create a transfer");
    }
  }
  ~Engine() {
    // libcurl wants the easy handle taken out of the multi handle before either of them is cleaned
    // up.
    detach();
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void detach() {
    if (attached) {
      curl_multi_remove_handle(multi, easy);
      attached = false;
    }
  }
};

// libcurl's side of a client, made at its first request that needs libcurl.
struct CurlShared {
  // Declared first, so it is released after everything below.
  std::shared_ptr<const void> curl = curl_global();
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl_lock_data, because libcurl may hold
  // locks for different kinds at the same time.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mutex;
  std::vector<std::unique_ptr<Engine>> idle;

  CurlShared() {
    share = curl_share_init();
    if (share == nullptr) throw std::runtime_error("libcurl could not create a share handle");
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlShared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CurlShared::unlock);
    // libcurl keeps this raw pointer for the lock callbacks, so the object must stay at its
    // address while the share exists.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // Name lookups and TLS sessions are shared between threads; connections
    // stay with their engine, which one thread uses at a time.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CurlShared() {
    // The idle engines' easy handles still refer to the share, and libcurl refuses to clean up a
    // share that is in use, so they go first.
    idle.clear();
    curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShared*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlShared*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // Takes the engine that was returned last. A new one is created outside the lock, so its setup
  // does not hold up other threads.
  std::unique_ptr<Engine> take_engine() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        auto engine = std::move(idle.back());
        idle.pop_back();
        return engine;
      }
    }
    return std::make_unique<Engine>();
  }

  void give_back(std::unique_ptr<Engine> engine) {
    std::lock_guard lock(pool_mutex);
    if (idle.size() < kMaxIdleEngines) idle.push_back(std::move(engine));
  }
};

// Held by the client and by each of its libcurl transfers, so a response can go on being read
// after its HttpClient is gone.
struct ClientShared {
  HttpClientOptions options;
  std::shared_ptr<PlainPool> plain_pool = std::make_shared<PlainPool>();

  explicit ClientShared(HttpClientOptions opts) : options(std::move(opts)) {}

  // Throws std::runtime_error when libcurl cannot be set up.
  CurlShared& curl() {
    // The lock covers creation only; the returned object then stays in place for the life of this
    // one. If creation throws, curl_ remains null and the next request tries again.
    std::lock_guard lock(curl_mutex_);
    if (!curl_) curl_ = std::make_unique<CurlShared>();
    return *curl_;
  }

 private:
  std::mutex curl_mutex_;
  std::unique_ptr<CurlShared> curl_;
};

// Runs one request on one borrowed engine. libcurl invokes the header and body callbacks from
// inside calls made by the reading thread, so the fields they fill need no lock. Cancellation from
// another thread reaches this object only through the token and the wakeup.
class CurlTransfer final : public Transfer {
 public:
  CurlTransfer(std::shared_ptr<ClientShared> client, CancellationToken token, HttpRequest request, std::string url,
               std::optional<Clock::time_point> total_deadline)
      : Transfer(client->options, std::move(token), std::move(request), total_deadline),
        client_(std::move(client)),
        curl_(client_->curl()),
        engine_(curl_.take_engine()),
        target_(std::move(url)) {
    // curl_multi_wakeup may be called from another thread and ends a running curl_multi_poll, so a
    // cancelled request need not sit out the rest of its wait.
    wake_ = token_.on_cancel([multi = engine_->multi] { curl_multi_wakeup(multi); });
  }

  ~CurlTransfer() override {
    wake_.reset();
    // A failed, paused or unfinished transfer may leave unread data on its connection, so its
    // engine is not pooled; it is destroyed with engine_ after this body.
    bool reusable = done_ && result_ == CURLE_OK && !paused_;
    engine_->detach();  // an unfinished transfer closes its connection here
    if (reusable) curl_.give_back(std::move(engine_));
    // libcurl does not copy these lists, so they are freed only after the detach. A pooled handle
    // still holds the old pointers until start() resets it for its next request.
    curl_slist_free_all(header_list_);
    curl_slist_free_all(resolve_list_);
  }

  std::optional<HttpError> open() override {
    if (auto err = build_headers()) return err;
    if (auto err = start(target_)) return err;
    // Body bytes that arrive together with the head are already in buffer_ at this point, and
    // read() hands them out first.
    Wait w = pump([this] { return head_complete_; }, std::nullopt);
    if (w != Wait::Ready) return wait_error(w, /*head_arrived=*/false);
    char* effective = nullptr;
    // The string belongs to libcurl, so it is copied into url_ instead of being kept as a pointer.
    curl_easy_getinfo(engine_->easy, CURLINFO_EFFECTIVE_URL, &effective);
    url_ = effective != nullptr ? effective : target_;
    return std::nullopt;
  }

  std::optional<HttpError> skip_body() override {
    // From here on on_write drops what arrives. The predicate below is never true, so only the end
    // of the transfer counts as success; reaching it is what allows the engine to be pooled for
    // the next hop.
    discard_ = true;
    buffer_.clear();
    Wait w = pump([] { return false; }, std::nullopt);
    if (w != Wait::Done) return wait_error(w, false);
    if (result_ != CURLE_OK) return error_from(result_, false);
    return std::nullopt;
  }

  BodyChunk read(std::optional<Clock::time_point> deadline) override {
    // Once the end or a lasting error is recorded, later reads repeat it without touching libcurl.
    if (final_) return *final_;
    // The read time-out bounds the wait for the next piece from now on; time
    // the caller spent between reads does not count.
    last_activity_ = Clock::now();
    // The data handed out last time is cleared only now, so the buffer stays unchanged between two
    // reads.
    if (delivered_) {
      buffer_.clear();
      delivered_ = false;
    }
    if (paused_) {
      // The flag is cleared before the call because libcurl may run on_write inside it and pause
      // again; clearing it afterwards would lose that new pause and the transfer would not be
      // resumed.
      paused_ = false;
      curl_easy_pause(engine_->easy, CURLPAUSE_CONT);  // may deliver the held data at once
    }
    if (buffer_.empty()) {
      Wait w = pump([this] { return !buffer_.empty(); }, deadline);
      switch (w) {
        case Wait::Ready: break;
        case Wait::Done:
          if (result_ == CURLE_OK) {
            final_ = BodyChunk{BodyChunk::Status::End, {}, std::nullopt};
            return *final_;
          }
          return finish_with(error_from(result_, true));
        case Wait::Deadline:
          // The caller's own limit; the transfer stays usable.
          return BodyChunk{BodyChunk::Status::Error, {}, HttpError(HttpErrorKind::Timeout, "read deadline passed")};
        // Cancellation, the read and total time-outs and an internal failure are recorded as
        // final, unlike the caller's deadline above.
        default: return finish_with(wait_error(w, true));
      }
    }
    delivered_ = true;
    return BodyChunk{BodyChunk::Status::Data, buffer_, std::nullopt};
  }

 private:
  // Tells why pump() stopped. Done only means that libcurl has finished, so result_ must still be
  // checked. Deadline is the caller's limit for one read, while TotalTimeout is the limit for the
  // whole request.
  enum class Wait { Ready, Done, Cancelled, ReadTimeout, Deadline, TotalTimeout, Failed };

  std::optional<HttpError> build_headers() {
    bool has_expect = false;
    bool has_content_type = false;
    for (const auto& [name, value] : request_.headers) {
      has_expect |= header_name_equals(name, "expect");
      has_content_type |= header_name_equals(name, "content-type");
      // "Name;" is curl's way of sending a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      if (!append_header(line)) return HttpError(HttpErrorKind::Other, "out of memory");
    }
    // No "Expect: 100-continue" round trip, and no form content type that the
    // caller did not ask for.
    if (!has_expect && !append_header("Expect:")) return HttpError(HttpErrorKind::Other, "out of memory");
    // In libcurl's header list a name followed by a colon and nothing else removes the header,
    // whereas the semicolon form above sends it empty.
    if (!has_content_type && !append_header("Content-Type:")) {
      return HttpError(HttpErrorKind::Other, "out of memory");
    }
    return std::nullopt;
  }

  bool append_header(const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list intact, so header_list_ is
    // replaced only on success and the destructor can still free it.
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (next == nullptr) return false;
    header_list_ = next;
    return true;
  }

  std::optional<HttpError> start(const std::string& url) {
    engine_->detach();
    CURL* easy = engine_->easy;
    // A pooled handle still carries its previous request's options, including callback pointers to
    // a transfer that is gone. The reset drops these, while the connections cached in the multi
    // handle survive.
    curl_easy_reset(easy);
    status_ = 0;
    reason_.clear();
    headers_.clear();
    head_complete_ = false;
    done_ = false;
    result_ = CURLE_OK;
    buffer_.clear();
    delivered_ = false;
    paused_ = false;
    discard_ = false;
    // An empty buffer tells error_from() that libcurl left no detail, so text from an earlier
    // attempt must not remain.
    error_buffer_[0] = '\0';

    if (curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) != CURLE_OK) {
      return HttpError(HttpErrorKind::InvalidRequest, "unusable URL");
    }
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time-outs, which would affect the whole process
    // when several threads send requests.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SHARE, curl_.share);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_.data());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list_);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlTransfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlTransfer::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    // Redirects are left to HttpClient::send, which compares origins and chooses the connection
    // type again for each hop.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Otherwise a proxy's answer to CONNECT would reach on_header, and its 200 would be taken for
    // the server's final response head.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Zero leaves libcurl's own default connect limit in force.
    if (connect_timeout_.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
    }
    if (!request_.resolve.empty()) {
      if (resolve_list_ == nullptr) {
        for (const auto& entry : request_.resolve) {
          curl_slist* next = curl_slist_append(resolve_list_, entry.c_str());
          if (next == nullptr) return HttpError(HttpErrorKind::Other, "out of memory");
          resolve_list_ = next;
        }
      }
      curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_list_);
    }
    if (request_.no_proxy) curl_easy_setopt(easy, CURLOPT_PROXY, "");
    if (client_->options.ca_file) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, client_->options.ca_file->c_str());
      // Clearing the certificate folder keeps a built-in default location from adding issuers
      // beside those in the given file.
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    if (!request_.resolve.empty() || request_.allow_connect) {
      // A pooled connection was opened under another request's address checks: never share them.
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      // The option above avoids taking a cached connection; this one avoids leaving the new
      // connection in the cache for a later request.
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    if (request_.allow_connect) {
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlTransfer::on_open_socket);
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    }

    const std::string& method = request_.method;
    // A shared body takes precedence over the request's own. libcurl does not copy the data set
    // through POSTFIELDS, so it must stay unchanged in request_ until the transfer ends.
    const std::string& body = request_.shared_body ? *request_.shared_body : request_.body;
    if (method == "GET" && body.empty()) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      // Tells libcurl not to wait for a body, even if the response headers announce a length.
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        // The explicit size lets a body contain zero bytes. For an empty POST, PUT or PATCH it is
        // 0, and libcurl sends an empty body instead of asking a read callback for data.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      }
      // This replaces only the method word. A PUT is thus sent in the form of a POST with another
      // name, and a DELETE without a body in the form of a GET.
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    if (curl_multi_add_handle(engine_->multi, easy) != CURLM_OK) {
      return HttpError(HttpErrorKind::Other, "the transfer could not be started");
    }
    // Set only after the handle was added, so detach() does not remove one that the multi handle
    // never held.
    engine_->attached = true;
    // The read time-out starts counting here, so it also covers connecting and waiting for the
    // first header line.
    last_activity_ = Clock::now();
    return std::nullopt;
  }

  template <typename Ready>
  Wait pump(Ready ready, std::optional<Clock::time_point> deadline) {
    // The order of the checks decides which outcome wins: cancellation first, then ready data,
    // then the end of the transfer, then the time limits. Data that is already buffered is
    // therefore delivered even when the transfer finished or a limit passed in the same round.
    for (;;) {
      if (token_.is_cancelled()) return Wait::Cancelled;
      if (ready()) return Wait::Ready;
      if (done_) return Wait::Done;
      auto now = Clock::now();
      if (read_timeout_.count() > 0 && now - last_activity_ >= read_timeout_) return Wait::ReadTimeout;
      if (total_deadline_ && now >= *total_deadline_) return Wait::TotalTimeout;
      if (deadline && now >= *deadline) return Wait::Deadline;

      int running = 0;
      if (curl_multi_perform(engine_->multi, &running) != CURLM_OK) return Wait::Failed;
      int left = 0;
      // curl_multi_perform reports only how many transfers are running; the result code has to be
      // fetched from this message queue.
      while (CURLMsg* msg = curl_multi_info_read(engine_->multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == engine_->easy) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      // Goes back to the checks at the top instead of polling, since after the end of a transfer
      // there may be no further activity to wake the poll.
      if (ready() || done_) continue;

      now = Clock::now();
      // The shortest remaining limit wins: with 250 ms left for reading and 5000 ms in total, the
      // poll lasts at most 250 ms. Rounding up matters because 0.4 ms rounded down would be 0 and
      // the loop would spin until the limit passed.
      auto wait = std::chrono::milliseconds(kMaxPollMs);
      if (read_timeout_.count() > 0) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(last_activity_ + read_timeout_ - now));
      }
      if (deadline) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
      if (total_deadline_) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*total_deadline_ - now));
      }
      // A limit may have passed since the checks above, and curl_multi_poll rejects a negative
      // time.
      wait = std::max(wait, std::chrono::milliseconds(0));
      if (curl_multi_poll(engine_->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
        return Wait::Failed;
      }
    }
  }

  HttpError wait_error(Wait w, bool head_arrived) const {
    switch (w) {
      case Wait::Cancelled: return HttpError(HttpErrorKind::Cancelled, "request cancelled");
      case Wait::ReadTimeout: return read_timeout_error();
      case Wait::Deadline: return HttpError(HttpErrorKind::Timeout, "read deadline passed");
      case Wait::TotalTimeout: return total_timeout_error();
      // Reached from open() only, since the other callers handle Done themselves. A successful
      // result here means that the transfer ended before a complete final head arrived.
      case Wait::Done:
        if (result_ != CURLE_OK) return error_from(result_, head_arrived);
        return HttpError(HttpErrorKind::Send, "the connection ended without a response");
      case Wait::Failed:
      case Wait::Ready: break;
    }
    return HttpError(HttpErrorKind::Other, "the transfer failed inside libcurl");
  }

  HttpError error_from(CURLcode code, bool head_arrived) const {
    // The error buffer usually says more than the fixed text for the code, which serves as the
    // fallback.
    std::string detail = error_buffer_[0] != '\0' ? std::string(error_buffer_.data()) : curl_easy_strerror(code);
    HttpErrorKind kind;
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT: kind = HttpErrorKind::Timeout; break;
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_PROXY: kind = HttpErrorKind::Connect; break;
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
      case CURLE_BAD_FUNCTION_ARGUMENT:
      case CURLE_NOT_BUILT_IN: kind = HttpErrorKind::InvalidRequest; break;
      case CURLE_TOO_MANY_REDIRECTS: kind = HttpErrorKind::Redirect; break;
      case CURLE_BAD_CONTENT_ENCODING:
      case CURLE_OUT_OF_MEMORY: kind = HttpErrorKind::Other; break;
      // For the remaining codes the phase decides: a receive error during open() is reported as
      // Send, while the same error during read() is reported as ResponseBody.
      default: kind = head_arrived ? HttpErrorKind::ResponseBody : HttpErrorKind::Send; break;
    }
    return HttpError(kind, detail);
  }

  BodyChunk finish_with(HttpError error) {
    final_ = BodyChunk{BodyChunk::Status::Error, {}, std::move(error)};
    return *final_;
  }

  // libcurl calls this once for each complete header line, without a terminating zero. Returning a
  // number other than the given length would abort the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<CurlTransfer*>(self);
    size_t length = size * count;
    t->last_activity_ = Clock::now();
    // Header lines that follow the body leave the headers the caller may already have looked at
    // unchanged.
    if (t->head_complete_) return length;  // trailers
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new head: interim (1xx) responses are replaced by the next one.
      t->headers_.clear();
      t->reason_.clear();
      t->status_ = 0;
      auto space = line.find(' ');
      if (space != std::string_view::npos) {
        std::string_view rest = line.substr(space + 1);
        int code = 0;
        // At most three digits are read as the status: "HTTP/1.1 404 Not Found" gives 404 and the
        // reason "Not Found", while "HTTP/2 200" gives 200 and an empty reason. An unreadable code
        // leaves the status at 0.
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), code);
        if (ec == std::errc()) t->status_ = code;
        rest.remove_prefix(static_cast<size_t>(end - rest.data()));
        if (!rest.empty() && rest.front() == ' ') t->reason_ = std::string(rest.substr(1));
      }
      return length;
    }
    if (line.empty()) {
      // The blank line ends a head, but after an interim status such as 100 or 103 the final
      // response is still to come.
      if (t->status_ >= 200) t->head_complete_ = true;
      return length;
    }
    // Only the first colon separates name and value, so a value may contain colons itself, as a
    // Location with a port does. Lines without a colon are ignored.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    t->headers_.add(std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1))));
    return length;
  }

  // Lets the request's callback judge the resolved address before a socket exists for it.
  // CURL_SOCKET_BAD makes libcurl treat that connection attempt as failed.
  static curl_socket_t on_open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<CurlTransfer*>(self);
    try {
      if (!t->request_.allow_connect(&address->addr, address->addrlen)) return CURL_SOCKET_BAD;
    } catch (...) {
      return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  static size_t on_write(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<CurlTransfer*>(self);
    size_t length = size * count;
    t->last_activity_ = Clock::now();
    if (t->discard_) return length;
    // With 250000 bytes buffered, another 16384 would make 266384, above the limit of 262144, so
    // the transfer pauses. None of the new bytes count as taken, and libcurl delivers them again
    // after the resume. An empty buffer accepts a piece of whatever size, so reading can go on.
    if (!t->buffer_.empty() && t->buffer_.size() + length > kMaxBuffered) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->buffer_.append(data, length);
    t->bytes_copied_ += length;
    return length;
  }

  // Must precede curl_ and engine_: curl_ refers into the object held here, and the engine's
  // handle uses its share, so on destruction the engine goes before the client state is released.
  std::shared_ptr<ClientShared> client_;
  CurlShared& curl_;
  std::unique_ptr<Engine> engine_;
  std::string target_;
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};

  bool head_complete_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::string buffer_;
  bool delivered_ = false;
  bool paused_ = false;
  bool discard_ = false;
  Clock::time_point last_activity_ = Clock::now();
  std::optional<BodyChunk> final_;

  // Declared last so it is dropped first: no wakeup can reach a handle that is
  // being handed back or destroyed.
  CancelRegistration wake_;
};

}  // namespace detail

// ---- HttpResponse ----

HttpResponse::HttpResponse(std::unique_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
// Defined here because the unique_ptr needs the complete Transfer type to destroy it.
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

// This and the accessors below go through transfer_, which is null after a move, so a moved-from
// response must not be asked.
int HttpResponse::status() const { return transfer_->status_; }
const std::string& HttpResponse::reason() const { return transfer_->reason_; }
const HttpHeaders& HttpResponse::headers() const { return transfer_->headers_; }
const std::string& HttpResponse::url() const { return transfer_->url_; }
std::uint64_t HttpResponse::bytes_copied() const { return transfer_->bytes_copied_; }

std::optional<std::uint64_t> HttpResponse::content_length() const {
  auto value = transfer_->headers_.get("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  // The whole value has to be a number that fits: "12a", "-1" and an overflowing value all give no
  // length instead of a partial one.
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

BodyChunk HttpResponse::read(std::optional<std::chrono::steady_clock::time_point> deadline) {
  return transfer_->read(deadline);
}

// A callback that returns false ends the loop with the same empty result as the real end of the
// body, so a caller that stops early has to remember that itself.
std::optional<HttpError> HttpResponse::read_body(const std::function<bool(std::string_view)>& on_data) {
  for (;;) {
    BodyChunk chunk = read();
    if (chunk.is_end()) return std::nullopt;
    if (chunk.is_error()) return chunk.error;
    if (!on_data(chunk.data)) return std::nullopt;
  }
}

// ---- HttpClient ----

HttpClient::HttpClient(HttpClientOptions options) : shared_(std::make_shared<detail::ClientShared>(options)) {}
HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return shared_->options; }

namespace {

// What no connection could send safely, before anything is sent.
std::optional<HttpError> refused_request(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name)) return HttpError(HttpErrorKind::InvalidRequest, "invalid header name");
    if (!is_valid_header_value(value)) {
      return HttpError(HttpErrorKind::InvalidRequest, "invalid value for header " + name);
    }
  }
  // HTTP gives methods the same token syntax as header names, so the same check serves both.
  if (!is_valid_header_name(request.method)) return HttpError(HttpErrorKind::InvalidRequest, "invalid request method");
  return std::nullopt;
}

}  // namespace

SendResult HttpClient::send(HttpRequest request, const CancellationToken& cancel) const {
  if (cancel.is_cancelled()) return HttpError(HttpErrorKind::Cancelled, "request cancelled");
  if (auto refused = refused_request(request)) return std::move(*refused);
  std::optional<Clock::time_point> total_deadline;
  // Fixed once before the first hop, so redirects share the budget: if the first hop uses 4 of 10
  // seconds, the next has 6 left.
  if (request.total_timeout) total_deadline = Clock::now() + *request.total_timeout;
  std::string url = request.url;
  // Each hop of a redirect is carried by whichever connection fits its URL.
  for (int followed = 0;;) {
    std::unique_ptr<detail::Transfer> transfer;
    try {
      auto parsed = UrlHandle::parse(url);
      // A URL that does not parse goes to the libcurl transfer, where libcurl's own error
      // describes it.
      if (!shared_->options.plain_http_through_curl && parsed && detail::goes_plainly(request, *parsed)) {
        transfer = detail::make_plain_transfer(shared_->plain_pool, shared_->options, cancel, std::move(request),
                                               std::move(*parsed), total_deadline);
      } else {
        transfer = std::make_unique<detail::CurlTransfer>(shared_, cancel, std::move(request), url, total_deadline);
      }
    } catch (const std::exception& e) {
      // Setting up libcurl can throw, for example when no engine can be created; the exception
      // becomes a returned error like other failures.
      return HttpError(HttpErrorKind::Other, e.what());
    }
    if (auto err = transfer->open()) return std::move(*err);
    // The request was moved into the transfer, so until it is moved back below, only this
    // reference has its contents.
    HttpRequest& sent = transfer->request();
    int status = transfer->status_;
    if (sent.redirects != RedirectPolicy::SameOrigin || !is_redirect_status(status)) {
      return HttpResponse(std::move(transfer));
    }
    auto location = transfer->headers_.get("location");
    if (!location || location->empty())
      return HttpResponse(std::move(transfer));  // a 3xx without a Location is the answer
    auto resolved = resolve_reference(url, *location);
    if (!resolved) return HttpError(HttpErrorKind::Redirect, "redirect to an unusable location");
    if (auto err = transfer->skip_body()) return std::move(*err);
    // With a maximum of 0 the first redirect already fails; with 2, the third does.
    if (++followed > sent.max_redirects) return HttpError(HttpErrorKind::Redirect, "too many redirects");
    auto from = url_origin(url);
    auto to = url_origin(*resolved);
    // A missing target origin also covers schemes other than http and https. Going from http to
    // https on the same host is refused too, because the scheme and the default port differ.
    if (!to || from != to) {
      return HttpError(HttpErrorKind::Redirect,
                       "redirect to another origin refused" + (to ? ": " + *to : std::string()));
    }
    request = std::move(sent);
    // A 303 turns everything but HEAD into a GET, and 301 and 302 do so for POST only. With 307
    // and 308 the method and the body are sent again unchanged.
    if ((status == 303 && request.method != "HEAD") || ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
      request.shared_body.reset();
    }
    // The hop's connection goes back to its pool before the next hop looks for one.
    transfer.reset();
    url = std::move(*resolved);
  }
}

// Normalises a URL for comparison: scheme and host are lowercased and a missing port is filled in,
// so an https URL without a port equals one that names 443. URLs that do not parse or use another
// scheme have no origin.
std::optional<std::string> url_origin(std::string_view url) {
  auto parsed = UrlHandle::parse(url);
  if (!parsed) return std::nullopt;
  auto scheme = parsed->get(UrlPart::Scheme);
  auto host = parsed->get(UrlPart::Host);
  auto port = parsed->get(UrlPart::Port, {.default_port = true});
  if (!scheme || !host || !port) return std::nullopt;
  std::string s = text::ascii_lower(*scheme);
  if (s != "http" && s != "https") return std::nullopt;
  return s + "://" + text::ascii_lower(*host) + ":" + *port;
}

}  // namespace tamsu::core::http
