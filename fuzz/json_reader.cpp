// The strict record reader on arbitrary text: parsing, the nesting bound,
// the tree round trip and the record readers, which may only throw ReadError.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "tamsu/core/json/reader.hpp"

namespace json = tamsu::core::json;

namespace {

// Pairs Required, Optional and Defaulted fields with the u64, string, string list and i32 readers,
// so one parsed value can reach each of them. The results are dropped: the caller cares only
// whether this returns or throws ReadError.
void read_probe_record(const json::Value& v) {
  json::read_struct(v, "Probe",
                    {
                        {"count", json::Required, [](const json::Value& x) { (void)json::read_u64(x); }},
                        {"name", json::Optional, [](const json::Value& x) { (void)json::read_string(x); }},
                        {"tags", json::Defaulted, [](const json::Value& x) { (void)json::read_string_list(x); }},
                        {"delta", json::Defaulted, [](const json::Value& x) { (void)json::read_i32(x); }},
                    },
                    {.positional = true});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Measured on the raw text before parsing, so that a parse which accepts text nested this deep
  // aborts at the check below.
  const bool too_deep = json::nests_as_deep_as(text);
  json::Value value;
  try {
    value = json::parse(text);
  } catch (const json::ReadError&) {
    return 0;
  }
  FUZZ_CHECK(!too_deep);
  (void)json::describe(value);
  nlohmann::json tree = value.to_tree();
  FUZZ_CHECK(json::Value::from_tree(tree).to_tree() == tree);
  // An arbitrary value need not fit the record, so ReadError passes here; another exception type
  // leaves the target and ends the run.
  try {
    read_probe_record(value);
  } catch (const json::ReadError&) {
  }
  return 0;
}
