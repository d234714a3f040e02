#pragma once
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace tamsu::core::json {

// Shortest round-trip digits of a finite, non-zero |d| and the decimal
// exponent of the first digit: d = 0.D1D2... * 10^(exp10 + 1).
inline void shortest_digits(double d, std::string& digits, int& exp10) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  auto e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  exp10 = std::stoi(std::string(s.substr(e + 1)));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

}  // namespace tamsu::core::json
