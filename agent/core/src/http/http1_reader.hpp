#pragma once
// The reading half of HTTP/1.1 for the client's own plain-http connections:
// a response head and the body's framing (chunked, counted, until close),
// fed the bytes as they arrive. Pure: no sockets, so a fuzz target and the
// tests can give it any bytes. Every length it reads is bounded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/core/http/headers.hpp"

namespace tamsu::core::http::http1 {

// Past these a response is refused rather than held.
inline constexpr std::size_t kMaxHeadBytes = 256 * 1024;
inline constexpr std::size_t kMaxChunkLineBytes = 4 * 1024;

struct Head {
  int status = 0;
  std::string reason;
  HttpHeaders headers;
  bool http10 = false;  // "HTTP/1.0": the connection ends with the response
};

// One head (status line to the empty line) at the front of `bytes`.
struct HeadRead {
  enum class State { More, Done, Bad };
  State state = State::More;
  std::size_t consumed = 0;  // with Done: the head's bytes, its empty line included
  Head head;
  std::string error;  // with Bad
};
HeadRead read_head(std::string_view bytes);
// Where the first empty line at or after a line feed at `from` ends; npos
// while there is none. Lets a reader look only at the bytes that came last.
std::size_t blank_line_end(std::string_view bytes, std::size_t from);

// How the body after `head` ends, for a request of `method`.
struct Framing {
  enum class Kind { None, Length, Chunked, UntilClose };
  Kind kind = Kind::None;
  std::uint64_t length = 0;  // with Length
};
// Nothing when the head's framing cannot be trusted (differing lengths, a
// length that is not a number).
std::optional<Framing> body_framing(const Head& head, std::string_view method);

// Whether the connection can carry another exchange after this one.
bool keeps_alive(const Head& head, const HttpHeaders& request_headers);

// Takes body bytes off the wire and gives back the content.
class BodyDecoder {
 public:
  explicit BodyDecoder(Framing framing);

  enum class State { More, Done, Bad };
  // Appends the content found at the front of `in` to `out` and says how many
  // bytes of `in` it used; bytes after the body's end are left unused.
  std::size_t decode(std::string_view in, std::string& out);
  // The peer closed the connection: the body ends here if its framing allows.
  void end_of_input();

  State state() const { return state_; }
  const std::string& error() const { return error_; }
  std::uint64_t remaining() const { return remaining_; }

 private:
  enum class Step { Size, Data, DataEnd, Trailer };
  void fail(std::string why);

  Framing framing_;
  State state_ = State::More;
  Step step_ = Step::Size;
  std::uint64_t remaining_ = 0;  // of the length or of the current chunk
  std::size_t trailer_bytes_ = 0;
  std::string error_;
};

}  // namespace tamsu::core::http::http1
