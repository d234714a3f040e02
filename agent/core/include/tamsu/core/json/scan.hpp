#pragma once
// A second JSON reader, for large listings read often: one pass over the
// text hands each object's scalar members to a visitor, in the order a walk
// of the parsed tree takes (an object before what it holds, its members by
// key, array elements in order), and builds no tree. The record reader
// (reader.hpp) and nlohmann's parser both build one: over a 12 MB
// `lms ls --json` the record reader's parse alone takes about three times the
// scan's processor time, and the models read through nlohmann's tree nearly
// three times the read through the scan (bench/local_models_bench.cpp).
//
// It gives up (nothing) on anything it does not read exactly as the tree
// parser would: invalid JSON, a repeated key, deep nesting, a byte-order
// mark. The caller then reads the text through the tree parser, which
// accepts it or names the fault.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::core::json {

// One JSON object's members that are not objects or arrays.
class ScannedObject {
 public:
  struct Member {
    std::string_view key;  // unescaped
    enum class Kind { String, Number, Other } kind;
    std::string_view raw;  // a string without its quotes, still escaped; a number as written
    bool escaped = false;
  };

  // The member's text when it is a JSON string.
  std::optional<std::string> string(std::string_view key) const;
  bool is_string(std::string_view key) const;
  // The member's value when it is a JSON integer of at least zero (as the
  // tree reads it: "-0" is 0, an integer beyond 64 bits is a float).
  std::optional<std::uint64_t> unsigned_integer(std::string_view key) const;

  std::span<const Member> members;

 private:
  const Member* find(std::string_view key) const;
};

// Calls `visit` for every object; false when the text must go to the tree parser.
bool scan_objects(std::string_view text, const std::function<void(const ScannedObject&)>& visit);

}  // namespace tamsu::core::json
