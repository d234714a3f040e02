// The plain-http response reader on a response cut into arbitrary pieces: a
// head reads the same however much of what follows has arrived, and a body
// reads to the same content, or fails, however it is cut; nothing it holds
// passes its bounds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "check.hpp"
#include "http/http1_reader.hpp"

namespace http1 = tamsu::core::http::http1;

namespace {

struct Body {
  std::string content;
  http1::BodyDecoder::State state;
};

Body decode(http1::Framing framing, const std::vector<std::string>& pieces, bool closed) {
  http1::BodyDecoder decoder(framing);
  std::string pending, content;
  for (const std::string& piece : pieces) {
    pending += piece;
    if (decoder.state() != http1::BodyDecoder::State::More) break;
    pending.erase(0, decoder.decode(pending, content));
    FUZZ_CHECK(pending.size() <= piece.size() + http1::kMaxHeadBytes + http1::kMaxChunkLineBytes);
  }
  if (closed) decoder.end_of_input();
  return {content, decoder.state()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool closed = input.ConsumeBool();
  const auto kind = input.ConsumeIntegralInRange<int>(0, 3);
  const auto length = input.ConsumeIntegralInRange<std::uint64_t>(0, 64);
  std::vector<std::string> pieces;
  std::string whole;
  while (input.remaining_bytes() > 0) {
    pieces.push_back(input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 32)));
    whole += pieces.back();
  }

  http1::HeadRead head = http1::read_head(whole);
  if (head.state == http1::HeadRead::State::Done) {
    FUZZ_CHECK(head.consumed <= whole.size() && head.consumed <= http1::kMaxHeadBytes);
    FUZZ_CHECK(http1::blank_line_end(whole, 0) == head.consumed);
    // The head alone reads as the head with more after it.
    http1::HeadRead alone = http1::read_head(whole.substr(0, head.consumed));
    FUZZ_CHECK(alone.state == http1::HeadRead::State::Done && alone.head.status == head.head.status &&
               alone.head.headers.fields() == head.head.headers.fields());
    (void)http1::body_framing(head.head, "GET");
  }

  const http1::Framing framing{static_cast<http1::Framing::Kind>(kind), length};
  Body cut = decode(framing, pieces, closed);
  Body in_one = decode(framing, {whole}, closed);
  FUZZ_CHECK(cut.state == in_one.state);
  if (cut.state != http1::BodyDecoder::State::Bad) FUZZ_CHECK(cut.content == in_one.content);
  FUZZ_CHECK(cut.content.size() <= whole.size());
  return 0;
}
