// A chat-sync page as the window's bridge script sends it: message texts of
// arbitrary UTF-16 code units written as JSON.stringify writes them (an
// unpaired surrogate as its escape) and content nested to any depth. The
// bridge reads every such page, every message in it, with text that is UTF-8
// and nesting that the strict reader takes back. The input read as a bridge
// message of its own may be refused, but only with a sentence.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "check.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/shell/bridge.hpp"

namespace json = tamsu::core::json;
namespace shell = tamsu::desktop::shell;

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

using tamsu::core::text::append_utf8;

// JSON.stringify's string literal of `units`, and the UTF-8 the bridge must
// read from it (U+FFFD for each unpaired surrogate).
void stringify(const std::vector<std::uint16_t>& units, std::string& literal, std::string& expected) {
  literal = "\"";
  expected.clear();
  char escape[8];
  for (std::size_t i = 0; i < units.size(); ++i) {
    const unsigned u = units[i];
    const bool high = u >= 0xD800 && u <= 0xDBFF;
    const bool low = u >= 0xDC00 && u <= 0xDFFF;
    if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      const unsigned cp = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      append_utf8(literal, cp);
      append_utf8(expected, cp);
      ++i;
    } else if (high || low) {
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      literal += escape;
      append_utf8(expected, 0xFFFD);
    } else if (u == '"' || u == '\\') {
      literal += '\\';
      literal += static_cast<char>(u);
      expected += static_cast<char>(u);
    } else if (u < 0x20) {
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      literal += escape;
      expected += static_cast<char>(u);
    } else {
      append_utf8(literal, u);
      append_utf8(expected, u);
    }
  }
  literal += '"';
}

// Arrays and objects `levels` deep around a text, as a hostile sender nests content.
std::string nested(FuzzedDataProvider& input, std::size_t levels, const std::string& inner) {
  std::string open, close;
  for (std::size_t i = 0; i < levels; ++i) {
    if (input.ConsumeBool()) {
      open += "[1,";
      close.insert(0, "]");
    } else {
      open += R"({"a":)";
      close.insert(0, "}");
    }
  }
  return open + inner + close;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Each repaired page is logged; the log is not under test.
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    const shell::BridgeRead raw =
        shell::read_bridge_message(std::string_view(reinterpret_cast<const char*>(data), size), kToken);
    FUZZ_CHECK(raw.message.has_value() != !raw.refusal.empty());
  }

  FuzzedDataProvider input(data, size);
  const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(1, 6);
  std::vector<std::string> texts;
  std::string messages;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::uint16_t> units(input.ConsumeIntegralInRange<std::size_t>(0, 24));
    for (auto& u : units) u = input.ConsumeIntegral<std::uint16_t>();
    std::string literal, expected;
    stringify(units, literal, expected);
    texts.push_back(expected);
    const std::size_t depth = input.ConsumeIntegralInRange<std::size_t>(0, 600);
    if (i) messages += ',';
    messages += R"({"id":"m)" + std::to_string(i) + R"(","conversation_id":"c1","text":)" + literal + R"(,"content":)" +
                nested(input, depth, literal) + "}";
  }
  const std::string page = R"({"token":")" + std::string(kToken) +
                           R"(","name":"desktop_chat_sync_apply","args":{"request":{"accountId":"a",)"
                           R"("bootstrap":false,"messages":[)" +
                           messages + "]}}}";

  const shell::BridgeRead read = shell::read_bridge_message(page, kToken);
  FUZZ_CHECK(read.message.has_value());
  FUZZ_CHECK(read.message->name == "desktop_chat_sync_apply");
  const nlohmann::json args = read.message->args.to_tree();
  const nlohmann::json& got = args["request"]["messages"];
  FUZZ_CHECK(got.is_array() && got.size() == count);
  for (std::size_t i = 0; i < count; ++i) {
    FUZZ_CHECK(got[i]["id"] == "m" + std::to_string(i));
    FUZZ_CHECK(got[i]["text"] == texts[i]);
    FUZZ_CHECK(tamsu::core::text::is_valid_utf8(got[i]["text"].get_ref<const std::string&>()));
  }
  // What is kept reads back strictly, as a stored snapshot is read.
  const std::string stored = args.dump();
  FUZZ_CHECK(!json::nests_as_deep_as(stored));
  (void)json::parse(stored);
  return 0;
}
