// The plugin host's reading of node's output: bytes cut into arbitrary
// reads, split into lines under a small bound and parsed as messages, with
// the registrations read from them, as the host does.

#include <cstddef>
#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "check.hpp"
#include "tamsu/plugin_host/error.hpp"
#include "tamsu/plugin_host/host.hpp"
#include "tamsu/plugin_host/message_lines.hpp"

namespace plugin_host = tamsu::plugin_host;

namespace {

// False when the host would end here.
bool take_line(const std::string& line, std::size_t bound) {
  FUZZ_CHECK(line.size() <= bound);
  std::optional<nlohmann::json> message;
  try {
    message = plugin_host::parse_message_line(line);
  } catch (const plugin_host::PluginHostError& e) {
    FUZZ_CHECK(e.kind() == plugin_host::PluginHostError::Kind::Protocol);
    return false;
  }
  if (message && message->is_object()) {
    if (auto params = message->find("params"); params != message->end()) {
      (void)plugin_host::read_registered_tool(*params);
      (void)plugin_host::read_registered_command(*params);
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every line that is not JSON is logged; the log is not under test.
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto bound = input.ConsumeIntegralInRange<std::size_t>(1, 1024);
  plugin_host::MessageLineReader reader(bound);
  while (input.remaining_bytes() > 0) {
    reader.append(input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(1, 96)));
    while (auto line = reader.next_line()) {
      if (!take_line(*line, bound)) return 0;
    }
    if (reader.overlong()) return 0;
  }
  if (auto rest = reader.take_rest()) take_line(*rest, bound);
  return 0;
}
