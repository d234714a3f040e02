#pragma once
// Status codes in the words people read.

#include <optional>
#include <string>
#include <string_view>

namespace tamsu::core::http {

// The standard reason phrase of a status code, or none for a code without one.
std::optional<std::string_view> reason_phrase(int status);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_with_reason(int status);

}  // namespace tamsu::core::http
