#pragma once
// JSON writing in the system's one text form.
//
// Records are written field by field in declaration order, tag first, with
// `Writer`; free-form values (nlohmann::json trees) are written with their
// object keys sorted byte by byte. Numbers use the shortest text that reads
// back to the same double, whole numbers of ordinary size keeping ".0"
// (0.0, 1.0, 12340000000.0; 1e16, 1.5e-7 beyond that). Strings get the
// standard escapes only (quote, backslash, control characters); other text is
// written as UTF-8, invalid bytes replaced by U+FFFD, so writing never fails.
// A non-finite float is written as null.
//
// Use:
//   std::string out;
//   json::Writer w(out);
//   w.begin_object().key("role").string("user").key("timestamp").i64(ts).end_object();
// `Writer(out, 2)` writes the two-space indented form of the settings files.
// `limit_tree_nesting(kMaxNestingDepth)` (reader.hpp) keeps free-form values
// from nesting deeper than the record reader accepts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tamsu::core::json {

class Writer {
 public:
  explicit Writer(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& null();
  Writer& boolean(bool b);
  Writer& i64(std::int64_t v);
  Writer& u64(std::uint64_t v);
  Writer& f64(double v);
  Writer& string(std::string_view s);
  // A free-form tree; with a nesting limit, one that would open a container
  // `levels` deep is written as its compact text instead (a JSON string).
  Writer& value(const nlohmann::json& tree);
  // Inserts text that is already one JSON value.
  Writer& raw(std::string_view json_text);

  // Levels counted from this writer's outermost container, as the reader counts them.
  Writer& limit_tree_nesting(std::size_t levels) {
    max_nesting_ = levels;
    return *this;
  }

  std::string& out() { return out_; }

 private:
  void before_value();
  void newline();
  void write_tree(const nlohmann::json& tree);

  std::string& out_;
  int indent_;
  // Per open container: whether it has an element yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
  std::size_t max_nesting_ = 0;  // 0: no limit
};

// Compact text of a value tree (keys sorted byte by byte).
std::string to_text(const nlohmann::json& tree);
// Two-space indented text of a value tree.
std::string to_pretty_text(const nlohmann::json& tree);
// The number form described above.
std::string format_f64(double v);
// Appends `s` as a JSON string literal with quotes.
void append_quoted(std::string& out, std::string_view s);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitize_utf8(std::string_view s);

}  // namespace tamsu::core::json
