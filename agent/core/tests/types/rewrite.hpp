#pragma once
// Reads a JSON text with a strict reader and writes the record back; a failed
// read gives "error: " and the reader's sentence, so one table column holds
// either the rewritten text or the expected error.

#include <string>
#include <string_view>

#include "tamsu/core/json/reader.hpp"

namespace tamsu::core::types::testing {

template <class Read>
std::string rewrite(std::string_view text, Read read) {
  try {
    return to_json_text(read(json::parse(text)));
  } catch (const json::ReadError& e) {
    return "error: " + e.message();
  }
}

// Table column shorthand: the input text comes back unchanged.
inline constexpr std::string_view kSame = "=";

struct RewriteCase {
  std::string_view input;
  std::string_view expected;  // rewritten text, kSame, or "error: ..."
};

}  // namespace tamsu::core::types::testing
