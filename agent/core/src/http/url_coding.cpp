/*
 * Encodes and decodes percent escapes, in the general form and in the form-data one, where a space
 * is written as '+'. The public functions are thin calls to one shared encode and one shared
 * decode, which differ by the set of characters left alone and by the treatment of '+'. form_pairs
 * splits a query first and decodes afterwards, so an escaped '&' or '=' stays part of its name or
 * value.
 */
#include "tamsu/core/http/url_coding.hpp"

namespace tamsu::core::http {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

template <class Plain>
std::string encode(std::string_view text, bool space_as_plus, Plain plain) {
  std::string out;
  out.reserve(text.size());
  // unsigned char keeps c >> 4 within 0 to 15 for bytes above 0x7F: 0xE9 becomes "%E9".
  for (unsigned char c : text) {
    if (plain(c)) {
      out.push_back(static_cast<char>(c));
    } else if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The escape's value, or -1 when it is not one. `high` may be "+" before a
// single digit only where the padded reading allows it.
int escape_value(char high, char low, BadEscape bad) {
  // Here "%+5" reads as 5.
  if (bad == BadEscape::Padded && high == '+') return hex_value(low);
  int h = hex_value(high), l = hex_value(low);
  return h < 0 || l < 0 ? -1 : h * 16 + l;
}

std::string decode(std::string_view text, bool plus_as_space, BadEscape bad) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else if (bad == BadEscape::Padded) {
      // Digits missing at the end count as '0', so a final "%4" decodes like "%40", to '@'.
      char high = i + 1 < text.size() ? text[i + 1] : '0';
      char low = i + 2 < text.size() ? text[i + 2] : '0';
      if (int value = escape_value(high, low, bad); value >= 0) {
        out.push_back(static_cast<char>(value));
      } else {
        // The padding is written out too: a final "%g" becomes "%g0".
        out.push_back('%');
        out.push_back(high);
        out.push_back(low);
      }
      i += 2;
    } else if (int value = i + 2 < text.size() ? escape_value(text[i + 1], text[i + 2], bad) : -1; value >= 0) {
      out.push_back(static_cast<char>(value));
      i += 2;
    } else {
      // Only the '%' is consumed and the next character is read afresh, so "%%41" gives "%A".
      out.push_back('%');
    }
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  return encode(text, false,
                [](unsigned char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; });
}

std::string form_encode(std::string_view text) {
  // Unlike percent_encode, this keeps '*' and escapes '~': "a b~" becomes "a+b%7E".
  return encode(text, true,
                [](unsigned char c) { return is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_'; });
}

std::string percent_decode(std::string_view text, BadEscape bad) { return decode(text, false, bad); }

std::string form_decode(std::string_view text, BadEscape bad) { return decode(text, true, bad); }

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces are skipped, so "a=1&&b" gives ("a", "1") and ("b", ""). Repeated names are
    // kept, in order.
    if (piece.empty()) continue;
    // Only the first '=' separates: "a=b=c" has the value "b=c".
    std::size_t eq = piece.find('=');
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(value));
  }
  return out;
}

}  // namespace tamsu::core::http
