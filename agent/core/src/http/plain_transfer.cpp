// The client's own HTTP/1.1 exchange over a plain TCP connection: the request
// written as libcurl writes it (Host, Accept, the caller's fields in order,
// Content-Length), the response read through http1_reader, the connection
// kept alive for the next request to the same host and port.

#include <algorithm>

#include "http/http1_reader.hpp"
#include "http/transfer.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::core::http::detail {

namespace {

using namespace std::chrono_literals;
using plain::Io;

constexpr std::size_t kMaxIdleConnections = 16;
constexpr std::size_t kReceiveLimit = 64 * 1024;
// A body this small goes out in the request's first write.
constexpr std::size_t kInlineBody = 64 * 1024;
// libcurl's own limit for a connection when none is set.
constexpr auto kDefaultConnectTimeout = 300s;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the proxy variables libcurl reads for an http:// URL certainly send
// a request to `host` straight there: none is set, or the no-proxy list
// names the host as it stands (libcurl's other matches are left to it).
bool no_proxy_for(const std::string& host) {
  bool proxied = false;
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    auto value = env::get(name);
    if (value && !value->empty()) proxied = true;
  }
  if (!proxied) return true;
  auto list = env::get("no_proxy");
  if (!list) list = env::get("NO_PROXY");
  if (!list) return false;
  if (*list == "*") return true;
  std::string_view rest = *list;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view entry = trimmed(rest.substr(0, comma));
    if (!entry.empty() && text::ascii_lower(entry) == text::ascii_lower(host)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

class PlainTransfer final : public Transfer {
 public:
  PlainTransfer(std::shared_ptr<PlainPool> pool, const HttpClientOptions& options, CancellationToken token,
                HttpRequest request, UrlHandle url, std::optional<Clock::time_point> total_deadline)
      : Transfer(options, std::move(token), std::move(request), total_deadline),
        pool_(std::move(pool)),
        url_handle_(std::move(url)),
        url_parts_(*url_handle_.plain()),
        origin_(url_parts_.host + ":" + std::to_string(url_parts_.port_number())) {
    wake_ = token_.on_cancel([this] { waker_.wake(); });
  }

  ~PlainTransfer() override { wake_.reset(); }

  std::optional<HttpError> open() override {
    url_ = url_handle_.get(UrlPart::Url).value_or(request_.url);
    const std::string& body = request_.shared_body ? *request_.shared_body : request_.body;
    bool sends_body = sends_a_body(body);
    std::string head = request_head(sends_body ? std::optional<std::size_t>(body.size()) : std::nullopt);
    std::string_view rest_of_body;
    if (sends_body && body.size() <= kInlineBody) {
      head += body;
    } else if (sends_body) {
      rest_of_body = body;
    }
    socket_ = pool_->take(origin_);
    bool reused = socket_.is_open();
    for (;;) {
      if (!socket_.is_open()) {
        auto deadline = Clock::now() + (connect_timeout_.count() > 0 ? connect_timeout_ : kDefaultConnectTimeout);
        if (total_deadline_) deadline = std::min(deadline, *total_deadline_);
        auto connected = plain::connect_to(url_parts_.host, url_parts_.port_number(), waker_, deadline);
        if (connected.error) {
          if (connected.error->is_timeout() && total_deadline_ && Clock::now() >= *total_deadline_) {
            return total_timeout_error();
          }
          return connected.error;
        }
        socket_ = std::move(connected.socket);
      }
      bool nothing_back = true;
      auto error = exchange(head, rest_of_body, nothing_back);
      // A kept-alive connection the server closed meanwhile: once more on a new one.
      if (error && reused && nothing_back && error->kind() == HttpErrorKind::Send) {
        reused = false;
        socket_ = plain::Socket();
        in_.clear();
        continue;
      }
      return error;
    }
  }

  BodyChunk read(std::optional<Clock::time_point> deadline) override {
    if (final_) return *final_;
    last_activity_ = Clock::now();
    out_.clear();
    for (;;) {
      if (!in_.empty() && decoder_->state() == http1::BodyDecoder::State::More) {
        in_.erase(0, decoder_->decode(in_, out_));
      }
      if (decoder_->state() == http1::BodyDecoder::State::Bad) {
        return finish_with(HttpError(HttpErrorKind::ResponseBody, decoder_->error()));
      }
      if (!out_.empty()) {
        bytes_copied_ += out_.size();
        return BodyChunk{BodyChunk::Status::Data, out_, std::nullopt};
      }
      if (decoder_->state() == http1::BodyDecoder::State::Done) return finish_body();
      switch (plain::receive(socket_, in_, kReceiveLimit, waker_, next_deadline(deadline))) {
        case Io::Done: last_activity_ = Clock::now(); break;
        case Io::Closed:
          keep_alive_ = false;
          decoder_->end_of_input();
          break;
        case Io::Failed:
          return finish_with(HttpError(HttpErrorKind::ResponseBody, "the connection failed while the body was read"));
        case Io::Woken: return finish_with(HttpError(HttpErrorKind::Cancelled, "request cancelled"));
        case Io::Expired:
          if (!timed_out()) {
            // The caller's own limit: the transfer stays usable.
            return BodyChunk{BodyChunk::Status::Error, {}, HttpError(HttpErrorKind::Timeout, "read deadline passed")};
          }
          return finish_with(expired());
      }
    }
  }

  std::optional<HttpError> skip_body() override {
    for (;;) {
      BodyChunk chunk = read(std::nullopt);
      if (chunk.is_end()) return std::nullopt;
      if (chunk.is_error()) return chunk.error;
    }
  }

 private:
  bool sends_a_body(const std::string& body) const {
    const std::string& method = request_.method;
    if (method == "HEAD" || (method == "GET" && body.empty())) return false;
    return !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  }

  std::string request_head(std::optional<std::size_t> body_size) const {
    std::string head = request_.method + " " + url_parts_.path;
    if (url_parts_.query) head.append("?").append(*url_parts_.query);
    head += " HTTP/1.1\r\n";
    // A Host field of the caller's takes the place of libcurl's own.
    if (auto host = request_.headers.get("host")) {
      head.append("Host:").append(host->empty() ? "" : " ").append(*host).append("\r\n");
    } else {
      head += "Host: " + url_parts_.host;
      if (url_parts_.port_number() != 80) head += ":" + std::to_string(url_parts_.port_number());
      head += "\r\n";
    }
    if (!request_.headers.contains("accept")) head += "Accept: */*\r\n";
    bool host_written = false;
    for (const auto& [name, value] : request_.headers) {
      if (!host_written && header_name_equals(name, "host")) {
        host_written = true;
        continue;
      }
      head.append(name).append(":");
      if (!value.empty()) head.append(" ").append(value);
      head += "\r\n";
    }
    if (body_size && !request_.headers.contains("content-length")) {
      head += "Content-Length: " + std::to_string(*body_size) + "\r\n";
    }
    head += "\r\n";
    return head;
  }

  // The earliest of the read time-out from the last progress, the whole
  // exchange's deadline and the caller's.
  plain::Deadline next_deadline(plain::Deadline caller) const {
    plain::Deadline deadline = caller;
    auto pick = [&](Clock::time_point t) { deadline = deadline ? std::min(*deadline, t) : t; };
    if (read_timeout_.count() > 0) pick(last_activity_ + read_timeout_);
    if (total_deadline_) pick(*total_deadline_);
    return deadline;
  }

  // Whether the exchange's own limits have passed (not only a caller's deadline).
  bool timed_out() const {
    auto now = Clock::now();
    return (total_deadline_ && now >= *total_deadline_) ||
           (read_timeout_.count() > 0 && now >= last_activity_ + read_timeout_);
  }

  HttpError expired() const {
    if (total_deadline_ && Clock::now() >= *total_deadline_) return total_timeout_error();
    return read_timeout_error();
  }

  HttpError io_error(Io io, const char* failed) const {
    switch (io) {
      case Io::Woken: return HttpError(HttpErrorKind::Cancelled, "request cancelled");
      case Io::Expired: return expired();
      case Io::Closed: return HttpError(HttpErrorKind::Send, "the connection ended without a response");
      case Io::Failed:
      case Io::Done: break;
    }
    return HttpError(HttpErrorKind::Send, failed);
  }

  // Writes the request and reads the final head; `nothing_back` stays true
  // while the server has sent nothing.
  std::optional<HttpError> exchange(std::string_view head, std::string_view body, bool& nothing_back) {
    last_activity_ = Clock::now();
    auto progress = [this] {
      last_activity_ = Clock::now();
      return next_deadline(std::nullopt);
    };
    for (std::string_view bytes : {head, body}) {
      Io io = plain::send_all(socket_, bytes, waker_, progress);
      if (io != Io::Done) return io_error(io, "the connection failed while the request was sent");
    }
    last_activity_ = Clock::now();
    std::size_t scanned = 0;
    // Interim answers (100 Continue, 103 Early Hints) come before the real
    // one; all heads of the response share one bound, so a server cannot
    // hold the request with an endless run of them.
    std::size_t interim_bytes = 0;
    for (;;) {
      const bool past_bound = interim_bytes + in_.size() > http1::kMaxHeadBytes;
      if (http1::blank_line_end(in_, scanned) != std::string::npos || past_bound) {
        http1::HeadRead read = http1::read_head(in_);
        if (read.state == http1::HeadRead::State::Bad) return HttpError(HttpErrorKind::Send, read.error);
        if (read.state == http1::HeadRead::State::Done) interim_bytes += read.consumed;
        if (read.state == http1::HeadRead::State::More || interim_bytes > http1::kMaxHeadBytes) {
          return HttpError(HttpErrorKind::Send, "the response heads are larger than " +
                                                    std::to_string(http1::kMaxHeadBytes / 1024) + " KiB");
        }
        in_.erase(0, read.consumed);
        scanned = 0;
        if (read.head.status >= 200 || read.head.status == 101) return take_head(std::move(read.head));
        continue;
      }
      scanned = in_.size() > 3 ? in_.size() - 3 : 0;
      Io io = plain::receive(socket_, in_, kReceiveLimit, waker_, next_deadline(std::nullopt));
      if (io != Io::Done) return io_error(io, "the connection failed before the response arrived");
      nothing_back = false;
      last_activity_ = Clock::now();
    }
  }

  std::optional<HttpError> take_head(http1::Head head) {
    auto framing = http1::body_framing(head, request_.method);
    if (!framing || head.status == 101) {
      return HttpError(HttpErrorKind::Send, framing ? "the server switched protocols"
                                                    : "the response's length is given twice, or is not a number");
    }
    keep_alive_ = http1::keeps_alive(head, request_.headers) && framing->kind != http1::Framing::Kind::UntilClose;
    status_ = head.status;
    reason_ = std::move(head.reason);
    headers_ = std::move(head.headers);
    decoder_.emplace(*framing);
    // A response without a body is over now: its connection is free at once.
    if (decoder_->state() == http1::BodyDecoder::State::Done) finish_body();
    return std::nullopt;
  }

  BodyChunk finish_body() {
    if (keep_alive_ && in_.empty() && socket_.is_open()) {
      pool_->give_back(origin_, std::move(socket_));
    } else {
      socket_ = plain::Socket();
    }
    final_ = BodyChunk{BodyChunk::Status::End, {}, std::nullopt};
    return *final_;
  }

  BodyChunk finish_with(HttpError error) {
    socket_ = plain::Socket();
    final_ = BodyChunk{BodyChunk::Status::Error, {}, std::move(error)};
    return *final_;
  }

  std::shared_ptr<PlainPool> pool_;
  UrlHandle url_handle_;
  UrlHandle::Plain url_parts_;
  std::string origin_;
  plain::Socket socket_;
  std::string in_;   // received and not yet taken by the decoder
  std::string out_;  // the piece the last read handed out
  std::optional<http1::BodyDecoder> decoder_;
  bool keep_alive_ = false;
  Clock::time_point last_activity_ = Clock::now();
  std::optional<BodyChunk> final_;
  plain::Waker waker_;
  // Declared last so it is dropped first: no wake reaches a closed waker.
  CancelRegistration wake_;
};

}  // namespace

plain::Socket PlainPool::take(const std::string& origin) {
  std::lock_guard lock(mutex_);
  while (true) {
    auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto& entry) { return entry.first == origin; });
    if (it == idle_.rend()) return plain::Socket();
    plain::Socket socket = std::move(it->second);
    idle_.erase(std::next(it).base());
    if (socket.is_idle_and_open()) return socket;
  }
}

void PlainPool::give_back(std::string origin, plain::Socket socket) {
  std::lock_guard lock(mutex_);
  if (idle_.size() >= kMaxIdleConnections) idle_.erase(idle_.begin());
  idle_.emplace_back(std::move(origin), std::move(socket));
}

std::unique_ptr<Transfer> make_plain_transfer(std::shared_ptr<PlainPool> pool, const HttpClientOptions& options,
                                              CancellationToken token, HttpRequest request, UrlHandle url,
                                              std::optional<Clock::time_point> total_deadline) {
  return std::make_unique<PlainTransfer>(std::move(pool), options, std::move(token), std::move(request), std::move(url),
                                         total_deadline);
}

bool goes_plainly(const HttpRequest& request, const UrlHandle& url) {
  const UrlHandle::Plain* plain = url.plain();
  if (plain == nullptr || plain->scheme != "http") return false;
  if (!request.resolve.empty() || request.allow_connect) return false;
  // A body the caller frames itself is libcurl's to send.
  if (request.headers.contains("transfer-encoding")) return false;
  return request.no_proxy || no_proxy_for(plain->host);
}

}  // namespace tamsu::core::http::detail
