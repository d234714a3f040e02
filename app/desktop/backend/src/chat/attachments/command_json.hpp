#pragma once
// What the attachment commands share: byte arrays in and out of JSON, a
// text or a record as JSON text, and a sentence turned into the rejection.

#include <stdexcept>
#include <string>
#include <string_view>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/desktop/chat/models.hpp"
#include "tamsu/desktop/checked.hpp"

namespace tamsu::desktop::chat::attachments::detail {

// An array of byte values 0-255 as bytes; throws core::json::ReadError.
inline std::string read_byte_array(const core::json::Value& value) {
  core::json::expect_array(value);
  std::string bytes;
  bytes.reserve(value.items().size());
  for (const core::json::Value& item : value.items()) {
    bytes.push_back(static_cast<char>(core::json::read_u8(item)));
  }
  return bytes;
}

inline std::string byte_array_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out.push_back(']');
  return out;
}

inline std::string string_text(std::string_view s) {
  std::string out;
  core::json::Writer(out).string(s);
  return out;
}

template <class T>
std::string record_text(const T& record) {
  std::string out;
  core::json::Writer w(out);
  write_json(w, record);
  return out;
}

// The value, or the sentence thrown as the command's rejection.
template <class T>
T value_or_throw(Checked<T> checked) {
  if (const std::string* failure = failure_of(checked)) throw std::runtime_error(*failure);
  return std::get<T>(std::move(checked));
}

}  // namespace tamsu::desktop::chat::attachments::detail
