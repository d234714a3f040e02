#pragma once
// The textual forms of a UUID that outside ids may use: hyphenated
// (8-4-4-4-12), 32 digits without hyphens, hyphenated in braces, and
// "urn:uuid:" followed by the hyphenated form. Hexadecimal digits in either
// case. The text is kept as it was written.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamsu::desktop::chat {

struct UuidText {
  std::array<std::uint8_t, 16> bytes{};
  std::string text{};  // as written
  // Lower-case hyphenated form.
  std::string hyphenated() const;
  bool operator==(const UuidText&) const = default;
};

// Nothing when the text is not exactly one of the four forms.
std::optional<UuidText> read_uuid_text(std::string_view text);
bool is_uuid_text(std::string_view text);

}  // namespace tamsu::desktop::chat
