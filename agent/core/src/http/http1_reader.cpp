/*
 * Turns raw response bytes into a parsed head and then into body content. A caller runs read_head
 * until it stops saying More, passes the head to body_framing to learn how the body ends, and
 * builds a BodyDecoder from that framing. The head functions hold no state and begin again on each
 * call, while the decoder remembers its step between calls. Bytes the decoder reports as unused
 * have to be presented again with later ones behind them. Once the peer has closed, end_of_input
 * decides whether the body was complete.
 */
#include "http/http1_reader.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace tamsu::core::http::http1 {

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The line at the front of `bytes` without its LF or CRLF; nothing until its LF is here.
std::optional<std::string_view> front_line(std::string_view bytes, std::size_t* length) {
  // The length counts the line ending too, so a caller can step straight to the next line:
  // "ab\r\n" gives "ab" and 4. An empty result is a blank line, which is not the same as nothing.
  std::size_t lf = bytes.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  *length = lf + 1;
  std::string_view line = bytes.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Whether any comma-separated element of the header's values is `token`.
bool has_token(const HttpHeaders& headers, std::string_view name, std::string_view token) {
  for (std::string_view value : headers.get_all(name)) {
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      // Without a further comma substr takes all that is left, so the last element is still
      // compared before the loop ends.
      if (header_name_equals(trim_blanks(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace

std::size_t blank_line_end(std::string_view bytes, std::size_t from) {
  // For "A\r\n\r\n" the LF at 2 is followed by CRLF and the result is 5. An LF among the last two
  // bytes may still turn out to precede the blank line, so a resumed scan must start no later than
  // that LF.
  for (std::size_t lf = bytes.find('\n', from); lf != std::string_view::npos; lf = bytes.find('\n', lf + 1)) {
    if (lf + 1 < bytes.size() && bytes[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < bytes.size() && bytes[lf + 1] == '\r' && bytes[lf + 2] == '\n') return lf + 3;
  }
  return std::string_view::npos;
}

HeadRead read_head(std::string_view bytes) {
  HeadRead read;
  std::size_t end = blank_line_end(bytes, 0);
  // An end past the bound counts as no end, and since the bytes reach at least that far, the size
  // check below turns it into Bad. A shorter input without an end stays More.
  if (end == std::string_view::npos || end > kMaxHeadBytes) {
    if (bytes.size() > kMaxHeadBytes) {
      read.state = HeadRead::State::Bad;
      read.error = "the response head is larger than " + std::to_string(kMaxHeadBytes / 1024) + " KiB";
    }
    return read;
  }
  std::vector<HttpHeaders::Field> fields;
  std::size_t offset = 0;
  for (bool first = true;; first = false) {
    std::size_t length = 0;
    // The dereference holds because `end` lies just after an LF and the loop leaves at the blank
    // line that ends there.
    std::string_view line = *front_line(bytes.substr(offset, end - offset), &length);
    offset += length;
    if (first) {
      if (line.starts_with("HTTP/1.0 ")) {
        read.head.http10 = true;
      } else if (!line.starts_with("HTTP/1.1 ")) {
        read.state = HeadRead::State::Bad;
        read.error = "the server's answer is not HTTP/1.1";
        return read;
      }
      std::string_view rest = line.substr(9);
      int code = 0;
      auto [stop, ec] = std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), code);
      // Exactly three characters must be consumed: "20 OK" stops after two, "2000" has no space in
      // fourth place, and "-12" parses but is below 100. A bare "200" passes with an empty reason.
      if (ec != std::errc() || stop != rest.data() + 3 || code < 100 || (rest.size() > 3 && rest[3] != ' ')) {
        read.state = HeadRead::State::Bad;
        read.error = "the server's status line is malformed";
        return read;
      }
      read.head.status = code;
      if (rest.size() > 4) read.head.reason = std::string(rest.substr(4));
      continue;
    }
    if (line.empty()) break;
    // Directly after the status line there is no field to continue, so such a line is parsed like
    // any other. Otherwise "a" followed by a line "  b" becomes "a b".
    if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
      // A folded line continues the field before it.
      std::string& value = fields.back().second;
      if (!value.empty()) value += ' ';
      value += trim_blanks(line);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // not a field: skipped, as curl does
    fields.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                        std::string(trim_blanks(line.substr(colon + 1))));
  }
  // Fields are handed over only now because a folded line could still have extended the latest
  // one.
  for (auto& field : fields) read.head.headers.add(std::move(field.first), std::move(field.second));
  read.state = HeadRead::State::Done;
  read.consumed = end;
  return read;
}

std::optional<Framing> body_framing(const Head& head, std::string_view method) {
  // This comes before any header is looked at: the answer to a HEAD may state a length although no
  // body follows, and waiting for it would hang.
  if (method == "HEAD" || head.status < 200 || head.status == 204 || head.status == 304) return Framing{};
  // Returning from this branch means a Content-Length beside a Transfer-Encoding is never
  // consulted.
  auto codings = head.headers.get_all("transfer-encoding");
  if (!codings.empty()) {
    // The last coding decides; one that is not chunked runs until the close.
    std::string_view last = codings.back();
    std::size_t comma = last.rfind(',');
    if (comma != std::string_view::npos) last.remove_prefix(comma + 1);
    if (header_name_equals(trim_blanks(last), "chunked")) return Framing{Framing::Kind::Chunked, 0};
    return Framing{Framing::Kind::UntilClose, 0};
  }
  std::optional<std::uint64_t> length;
  for (std::string_view value : head.headers.get_all("content-length")) {
    while (true) {
      std::size_t comma = value.find(',');
      std::string_view digits = trim_blanks(value.substr(0, comma));
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The number must fill the whole element, so an empty one, "12a", a sign or a value beyond
      // 64 bits all give nothing. Repeats are accepted while they agree: "5, 5" is 5, "5, 6" is
      // refused.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
      if (length && *length != n) return std::nullopt;
      length = n;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (length) return Framing{Framing::Kind::Length, *length};
  return Framing{Framing::Kind::UntilClose, 0};
}

bool keeps_alive(const Head& head, const HttpHeaders& request_headers) {
  if (head.http10) return false;
  // Either side can end the connection, so the request's own fields count as much as the
  // response's.
  return !has_token(head.headers, "connection", "close") && !has_token(request_headers, "connection", "close");
}

BodyDecoder::BodyDecoder(Framing framing) : framing_(framing) {
  switch (framing_.kind) {
    case Framing::Kind::None: state_ = State::Done; break;
    case Framing::Kind::Length:
      remaining_ = framing_.length;
      // A body of no bytes is complete at once; decode would never get a byte with which to notice
      // it.
      if (remaining_ == 0) state_ = State::Done;
      break;
    case Framing::Kind::Chunked:
    case Framing::Kind::UntilClose: break;
  }
}

void BodyDecoder::fail(std::string why) {
  state_ = State::Bad;
  error_ = std::move(why);
}

std::size_t BodyDecoder::decode(std::string_view in, std::string& out) {
  std::size_t used = 0;
  auto take_content = [&] {
    // The minimum is taken in 64 bits before narrowing, so a large remaining_ cannot be cut down
    // to a wrong count.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - used));
    out.append(in.substr(used, n));
    used += n;
    remaining_ -= n;
  };
  while (state_ == State::More && used < in.size()) {
    if (framing_.kind == Framing::Kind::UntilClose) {
      // The state stays More here, as only end_of_input can finish this kind of body.
      out.append(in.substr(used));
      return in.size();
    }
    if (framing_.kind == Framing::Kind::Length) {
      take_content();
      if (remaining_ == 0) state_ = State::Done;
      continue;
    }
    std::string_view rest = in.substr(used);
    std::size_t length = 0;
    switch (step_) {
      case Step::Size: {
        // The LF has to be within the first kMaxChunkLineBytes bytes. A shorter unfinished line is
        // left unused, and parsing starts at its front again next time.
        auto line = front_line(rest.substr(0, kMaxChunkLineBytes), &length);
        if (!line) {
          if (rest.size() >= kMaxChunkLineBytes) fail("a chunk size line is too long");
          return used;
        }
        // Anything after the digits, such as a chunk extension, is ignored: "1a;x=y" gives "1a",
        // which is 26. A "0x" prefix is refused because parsing stops at the x.
        std::string_view digits = line->substr(0, line->find_first_of("; \t"));
        std::uint64_t size = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || size > (1ULL << 62)) {
          fail("a chunk size is not a hexadecimal number");
          return used;
        }
        used += length;
        remaining_ = size;
        // A chunk of size zero carries no data and is the last, so what follows is trailer lines
        // up to an empty one.
        step_ = size == 0 ? Step::Trailer : Step::Data;
        break;
      }
      case Step::Data:
        take_content();
        if (remaining_ == 0) step_ = Step::DataEnd;
        break;
      case Step::DataEnd:
        if (rest.starts_with("\r\n")) {
          used += 2;
        } else if (rest.starts_with("\n")) {
          used += 1;
        } else if (rest == "\r") {
          // A lone CR may be half of a CRLF, so it stays unused until the next byte shows which.
          return used;
        } else {
          fail("a chunk does not end where its size says");
          return used;
        }
        step_ = Step::Size;
        break;
      case Step::Trailer: {
        auto line = front_line(rest, &length);
        if (!line) {
          // Lines already taken and the unfinished one count together, so neither many short lines
          // nor one endless line gets past the bound. Trailer fields are dropped, not stored.
          if (trailer_bytes_ + rest.size() > kMaxHeadBytes) fail("the trailer fields are too large");
          return used;
        }
        used += length;
        trailer_bytes_ += length;
        if (line->empty()) {
          state_ = State::Done;
        } else if (trailer_bytes_ > kMaxHeadBytes) {
          fail("the trailer fields are too large");
        }
        break;
      }
    }
  }
  return used;
}

void BodyDecoder::end_of_input() {
  // A body already Done or Bad keeps its state, so a close after the last byte is no error.
  if (state_ != State::More) return;
  if (framing_.kind == Framing::Kind::UntilClose) {
    state_ = State::Done;
  } else if (framing_.kind == Framing::Kind::Length) {
    fail("the connection closed with " + std::to_string(remaining_) + " bytes of the body unread");
  } else {
    fail("the connection closed inside a chunked body");
  }
}

}  // namespace tamsu::core::http::http1
