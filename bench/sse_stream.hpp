#pragma once
// The 1 MB chat-completions event stream the streaming benchmarks share:
// deltas of a few tokens each (some with a multi-byte character and a quote),
// ending with [DONE].

#include <cstddef>
#include <string>

namespace tamsu::bench {

inline constexpr std::size_t kStreamBytes = 1024 * 1024;

inline std::string make_sse_stream() {
  std::string out;
  for (int i = 0; out.size() < kStreamBytes; ++i) {
    out += "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"tok";
    out += std::to_string(i % 1000);
    out += i % 7 == 0 ? " caf\xC3\xA9 \"" : " \"";
    out += "}}]}\n\n";
  }
  out += "data: [DONE]\n\n";
  return out;
}

}  // namespace tamsu::bench
