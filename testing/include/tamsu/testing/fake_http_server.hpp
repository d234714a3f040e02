#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests of anything that talks
// HTTP. It binds an ephemeral loopback port, records every request and answers
// the scripted responses in order: any status and headers, a body sent in
// parts split at exact byte offsets with delays between them or held until the
// test opens a gate, and endings that misbehave on purpose (closing mid-body,
// stalling, no answer at all).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsu::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Holds body parts back until the test opens it, once what the test needs
// happened meanwhile: a wait on that state instead of a guess of its time.
class Gate {
 public:
  void open();
  // Whether it is open by the end of `limit`.
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  bool open_ = false;
};

// One write of the body, sent after waiting `delay_before`; with a `gate`,
// only once it is open (or the server stops) and then after the delay.
struct BodyPart {
  std::string bytes;
  std::chrono::milliseconds delay_before{0};
  std::shared_ptr<Gate> gate{};
};

// How the end of the body is marked. Content-Length and chunked framing are
// only added when the scripted headers carry neither header themselves.
enum class Framing { ContentLength, Chunked, UntilClose };

enum class Ending {
  Complete,      // the body is complete; the connection stays open for more
  CloseMidBody,  // close after the parts, before the declared end
  Stall,         // keep the connection open after the parts, sending nothing
};

struct FakeResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  HeaderList headers;  // sent in this order, repeats kept
  std::vector<BodyPart> body;
  Framing framing = Framing::ContentLength;
  Ending ending = Ending::Complete;
  std::chrono::milliseconds head_delay{0};
  // Read the request, then hold the connection without sending anything.
  bool stall_before_head = false;
  // Read the request, then close the connection without answering.
  bool close_without_response = false;
  // The Content-Length to declare instead of the parts' total (with
  // CloseMidBody the default is one byte more than is sent).
  std::optional<std::size_t> declared_length;

  static FakeResponse text(int status, std::string body, HeaderList headers = {});
  static FakeResponse json(int status, std::string body, HeaderList headers = {});
  // 200 with "text/event-stream", chunked, the parts as given.
  static FakeResponse event_stream(std::vector<BodyPart> parts);

  FakeResponse& with_header(std::string name, std::string value);
};

// Splits `bytes` at the given offsets (ascending, any byte, also inside a
// UTF-8 character); every part after the first waits `delay` before it is sent.
std::vector<BodyPart> split_at(std::string_view bytes, const std::vector<std::size_t>& offsets,
                               std::chrono::milliseconds delay = std::chrono::milliseconds(0));
// Splits `bytes` into parts of `size` bytes (the last may be shorter).
std::vector<BodyPart> split_every(std::string_view bytes, std::size_t size,
                                  std::chrono::milliseconds delay = std::chrono::milliseconds(0));

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;  // without the "?"
  std::string version;
  HeaderList headers;
  std::string body;
  std::size_t connection = 0;  // which accepted connection carried it, from 1

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_values(std::string_view name) const;
};

class FakeHttpServer {
 public:
  FakeHttpServer();  // listening when constructed
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // base_url() followed by `path`.
  std::string url(std::string_view path) const;

  // Queues the answer to the next unanswered request.
  void enqueue(FakeResponse response);
  // The answer once the queue is empty (by default 500 "no scripted response").
  void set_fallback(FakeResponse response);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  std::size_t connections_accepted() const;
  // Waits until `count` connections have ended (closed by either side).
  bool wait_for_closed_connections(std::size_t count, std::chrono::milliseconds timeout) const;

  // Closes every connection and the listener; the destructor calls it.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsu::testing
