// The terminal input decoder on bytes cut into arbitrary reads: what it holds
// back stays within its bound, and the reads decode to the same events as one
// read of all the bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "check.hpp"
#include "tamsu/tui/terminal/input.hpp"

namespace terminal = tamsu::tui::terminal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::string all;
  std::vector<terminal::InputEvent> events;
  terminal::InputDecoder decoder;
  while (input.remaining_bytes() > 0) {
    std::string piece = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(1, 24));
    all += piece;
    auto got = decoder.feed(piece);
    events.insert(events.end(), got.begin(), got.end());
    if (decoder.has_pending()) FUZZ_CHECK(decoder.pending_bytes() <= terminal::kMaxPendingBytes);
  }
  auto rest = decoder.flush();
  events.insert(events.end(), rest.begin(), rest.end());
  FUZZ_CHECK(!decoder.has_pending());
  for (const auto& event : events) {
    if (const auto* paste = std::get_if<terminal::PasteEvent>(&event)) {
      FUZZ_CHECK(paste->text.size() <= terminal::kMaxPasteBytes);
    }
  }
  FUZZ_CHECK(events == terminal::decode_input(all));
  return 0;
}
