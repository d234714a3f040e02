/*
 * Converts instants, held as seconds since the Unix epoch plus nanoseconds, to and from RFC 3339
 * text, an SQLite form and milliseconds. Seconds are rounded down, so the nanoseconds stay
 * non-negative before 1970 too. The public formatters share format and differ in suffix and
 * fraction; parsing reads left to right through a Cursor and rejects the text at the first thing
 * that does not fit.
 */
#include "tamsu/core/time.hpp"

#include <chrono>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::core::time {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Division in C++ rounds toward zero; this moves the quotient down when the signs differ and
  // something is left over, so -1 / 1000 gives -1 rather than 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Expects a non-negative value. Digits are found last first and then written in reverse; `width`
// is a minimum, so 5 at width 2 gives "05" and 12345 at width 4 stays whole.
void append_digits(std::string& out, std::int64_t value, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

std::string format(Instant t, std::string_view offset) {
  using namespace std::chrono;
  std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
  // Lies between 0 and 86,399 because the days were rounded down: -1 second is day -1 and 86,399,
  // or 1969-12-31T23:59:59.
  std::int64_t secs = t.seconds - days * kSecondsPerDay;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  int year = static_cast<int>(ymd.year());

  std::string out;
  out.reserve(36);
  if (year < 0) {
    out.push_back('-');
    append_digits(out, -static_cast<std::int64_t>(year), 4);
  } else {
    if (year > 9999) out.push_back('+');
    append_digits(out, year, 4);
  }
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  append_digits(out, secs / 3600, 2);
  out.push_back(':');
  append_digits(out, secs / 60 % 60, 2);
  out.push_back(':');
  append_digits(out, secs % 60, 2);
  // The shortest of 3, 6 or 9 digits that loses nothing: 500,000,000 gives ".500" and 1,500,000
  // gives ".001500". Whole seconds have no fraction.
  if (t.nanos != 0) {
    out.push_back('.');
    if (t.nanos % 1'000'000 == 0) {
      append_digits(out, t.nanos / 1'000'000, 3);
    } else if (t.nanos % 1'000 == 0) {
      append_digits(out, t.nanos / 1'000, 6);
    } else {
      append_digits(out, t.nanos, 9);
    }
  }
  // The suffix is only a label; the time is not shifted to match it.
  out.append(offset);
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  // The NUL at the end lets take and digits fail there without a bounds check of their own.
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // Exactly `n` ASCII digits.
  bool digits(int n, int& value) {
    // On failure the digits already read stay consumed, so a caller cannot retry from the same
    // place; parse_rfc3339 gives up instead.
    value = 0;
    for (int k = 0; k < n; ++k) {
      char c = peek();
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
      ++i_;
    }
    return true;
  }
  bool is_digit() const { return peek() >= '0' && peek() <= '9'; }
  void skip_space() {
    while (!done() && is_space(peek())) ++i_;
  }
  std::string_view rest() const { return s_.substr(i_); }
  // Does no bounds check; callers first look at what they skip.
  void advance(std::size_t n) { i_ += n; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Instant Instant::now() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::int64_t secs = floor_div(ns, 1'000'000'000);
  return {secs, static_cast<std::uint32_t>(ns - secs * 1'000'000'000)};
}

Instant Instant::from_unix_millis(std::int64_t millis) {
  std::int64_t secs = floor_div(millis, 1000);
  // For -1 ms, `secs` is -1 and the remainder 999 ms, giving 999,000,000 ns.
  return {secs, static_cast<std::uint32_t>((millis - secs * 1000) * 1'000'000)};
}

// Drops anything finer than a millisecond; -1 s with 999,000,000 ns gives -1 again.
std::int64_t Instant::unix_millis() const { return seconds * 1000 + nanos / 1'000'000; }

std::string format_rfc3339_z(Instant t) { return format(t, "Z"); }

std::string format_rfc3339_offset(Instant t) { return format(t, "+00:00"); }

std::string format_sqlite_datetime(Instant t) {
  // Zero nanoseconds make format leave out the fraction, and the empty suffix leaves out the zone.
  std::string out = format(Instant{t.seconds, 0}, "");
  out[out.find('T')] = ' ';
  return out;
}

// Takes exactly four year digits, so the signed years that format writes outside 0 to 9999 are not
// read back. A zone is required.
std::optional<Instant> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  Cursor c(text);
  int year, month, day, hour, minute, second;
  if (!c.digits(4, year) || !c.take('-') || !c.digits(2, month) || !c.take('-') || !c.digits(2, day)) {
    return std::nullopt;
  }
  if (!(c.take('T') || c.take('t') || c.take(' '))) return std::nullopt;
  if (!c.digits(2, hour) || !c.take(':') || !c.digits(2, minute) || !c.take(':') || !c.digits(2, second)) {
    return std::nullopt;
  }
  std::uint32_t nanos = 0;
  if (c.take('.')) {
    if (!c.is_digit()) return std::nullopt;
    int count = 0;
    while (c.is_digit()) {
      // Digits past the ninth are read but dropped, so the fraction is cut, not rounded. Shorter
      // ones are scaled up below: ".5" becomes 500,000,000.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(c.peek() - '0');
      ++count;
      c.advance(1);
    }
    for (int k = count; k < 9; ++k) nanos *= 10;
  }
  c.skip_space();

  std::int64_t offset = 0;
  if (c.take('Z') || c.take('z')) {
  } else if (c.rest().size() >= 3 && text::ascii_iequals(c.rest().substr(0, 3), "utc")) {
    c.advance(3);
  } else if (c.peek() == '+' || c.peek() == '-') {
    int sign = c.peek() == '-' ? -1 : 1;
    c.advance(1);
    int oh, om = 0;
    if (!c.digits(2, oh)) return std::nullopt;
    // Minutes may follow a colon, follow directly or be absent: "+02:00", "+0200" and "+02" mean
    // the same.
    if (c.take(':')) {
      if (!c.digits(2, om)) return std::nullopt;
    } else if (c.is_digit()) {
      if (!c.digits(2, om)) return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  c.skip_space();
  if (!c.done()) return std::nullopt;

  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses dates such as 30 February. A leap second written as 60 is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00.
  std::int64_t secs = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  return Instant{secs, nanos};
}

}  // namespace tamsu::core::time
