// The event-stream reader on a body cut into arbitrary pieces, under a small
// line cap: lines and event data never pass the cap, and the same body reads
// to the same events, or fails, however it is cut.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "check.hpp"
#include "tamsu/core/http/sse.hpp"

namespace http = tamsu::core::http;

namespace {

struct Read {
  std::vector<http::SseEvent> events;
  bool failed = false;
};

void drain(http::SseReader& reader, std::size_t cap, Read& out) {
  http::SseEvent event;
  while (reader.next(event)) {
    FUZZ_CHECK(event.data.size() <= cap);
    out.events.push_back(std::move(event));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto cap = input.ConsumeIntegralInRange<std::size_t>(1, 512);
  std::vector<std::string> pieces;
  while (input.remaining_bytes() > 0) {
    pieces.push_back(input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 48)));
  }

  Read cut;
  http::SseReader reader(cap);
  http::LineSplitter splitter(cap);
  for (const auto& piece : pieces) {
    reader.feed(piece);
    drain(reader, cap, cut);
    splitter.feed(piece);
    while (auto line = splitter.next_line()) FUZZ_CHECK(line->size() <= cap);
    if (!splitter.failed()) splitter.keep_input();
  }
  reader.finish();
  drain(reader, cap, cut);
  cut.failed = reader.failed();
  if (auto rest = splitter.take_rest()) FUZZ_CHECK(rest->size() <= cap);

  std::string body;
  for (const auto& piece : pieces) body += piece;
  Read whole;
  http::SseReader one_piece(cap);
  one_piece.feed(body);
  one_piece.finish();
  drain(one_piece, cap, whole);
  whole.failed = one_piece.failed();

  // A stream fails on what it holds, not on where it was cut; the events of a
  // failed one stop wherever the failure was found, so only whole reads compare.
  FUZZ_CHECK(cut.failed == whole.failed);
  if (!cut.failed) {
    FUZZ_CHECK(cut.events.size() == whole.events.size());
    for (std::size_t i = 0; i < cut.events.size(); ++i) {
      FUZZ_CHECK(cut.events[i].event == whole.events[i].event);
      FUZZ_CHECK(cut.events[i].data == whole.events[i].data);
      FUZZ_CHECK(cut.events[i].id == whole.events[i].id);
    }
  }
  return 0;
}
