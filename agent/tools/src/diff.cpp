/*
 * Turns two texts into a line diff and renders it with line numbers and colours. compact_diff()
 * splits both texts into lines, diff_lines() replaces the lines by small integers and lets Differ
 * find the edit steps, and compact_diff() then keeps the changes with a little context around
 * them. render_diff() formats that list as one string. The line views point into the caller's
 * texts, so those must outlive the split lines; the DiffLine results hold their own copies.
 */
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "tamsu/tools/edit.hpp"

namespace tamsu::tools {

namespace {

using Seq = std::vector<std::uint32_t>;

// Appends the steps for two id sequences to `out_` in reading order. run() strips what is equal at
// both ends, bisect() looks for a meeting point in the rest, and split() calls run() again on both
// halves. The ranges are half-open and index the full sequences, so the steps need no shifting
// afterwards.
class Differ {
 public:
  Differ(const Seq& a, const Seq& b, std::vector<LineOp>& out) : a_(a), b_(b), out_(out) {}

  // For a = 1 2 3 and b = 1 4 3 the head takes the 1 and the tail the 3, leaving 2 against 4 for
  // bisect(). The steps are Equal(0,0), Delete 1, Insert 1, Equal(2,2).
  void run(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
    // Common head and tail first: edits are usually local.
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) out_.push_back({LineOp::Kind::Equal, a0++, b0++});
    // The tail is only counted here and written after the middle, because the steps must come out
    // in order. The bounds checks against a0 and b0 keep it from taking lines the head already
    // used.
    std::size_t tail = 0;
    while (a1 - tail > a0 && b1 - tail > b0 && a_[a1 - tail - 1] == b_[b1 - tail - 1]) ++tail;
    a1 -= tail;
    b1 -= tail;
    if (a0 == a1) {
      // A one-sided step still carries a position on the other side: an insert names the old index
      // it stands before, a delete the new one.
      for (std::size_t j = b0; j < b1; ++j) out_.push_back({LineOp::Kind::Insert, a0, j});
    } else if (b0 == b1) {
      for (std::size_t i = a0; i < a1; ++i) out_.push_back({LineOp::Kind::Delete, i, b0});
    } else {
      bisect(a0, a1, b0, b1);
    }
    for (std::size_t t = 0; t < tail; ++t) out_.push_back({LineOp::Kind::Equal, a1 + t, b1 + t});
  }

 private:
  // Myers' middle snake; splits the problem where the forward and reverse paths meet.
  void bisect(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
    const auto n = static_cast<std::int64_t>(a1 - a0);
    const auto m = static_cast<std::int64_t>(b1 - b0);
    // The two searches share the work, so each needs at most half of the n + m edits, rounded up:
    // n = 3 and m = 2 give 3.
    const std::int64_t max_d = (n + m + 1) / 2;
    const std::int64_t offset = max_d;
    const std::int64_t length = 2 * max_d + 2;
    // Each array holds, per diagonal k = x - y, the furthest x reached, stored at offset + k
    // because k can be negative. -1 marks a diagonal not reached yet. The two spare slots keep the
    // k + 1 lookups within the array.
    std::vector<std::int64_t> v1(static_cast<std::size_t>(length), -1), v2(static_cast<std::size_t>(length), -1);
    // Seeds the first round: with d = 0 and k = 0 the step reads slot k + 1 and so starts at x =
    // 0.
    v1[static_cast<std::size_t>(offset + 1)] = 0;
    v2[static_cast<std::size_t>(offset + 1)] = 0;
    const std::int64_t delta = n - m;
    // The edit total has the same parity as n - m. After the forward half of round d the two paths
    // add up to an odd number of edits, after the reverse half to an even one, so just one of the
    // loops has to test for a meeting.
    const bool front = (delta % 2) != 0;
    // These trim diagonals whose paths have left the grid, so later rounds do not walk them again.
    std::int64_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    auto A = [&](std::int64_t i) { return a_[a0 + static_cast<std::size_t>(i)]; };
    auto B = [&](std::int64_t j) { return b_[b0 + static_cast<std::size_t>(j)]; };
    auto at = [](std::vector<std::int64_t>& v, std::int64_t i) -> std::int64_t& {
      return v[static_cast<std::size_t>(i)];
    };

    for (std::int64_t d = 0; d < max_d; ++d) {
      for (std::int64_t k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        std::int64_t k1o = offset + k1;
        // Takes the neighbouring diagonal that got further: from k + 1 x stays, which is an
        // insert, and from k - 1 x grows by one, which is a delete. At the rims k = -d and k = d
        // just one neighbour counts.
        std::int64_t x1 =
            (k1 == -d || (k1 != d && at(v1, k1o - 1) < at(v1, k1o + 1))) ? at(v1, k1o + 1) : at(v1, k1o - 1) + 1;
        std::int64_t y1 = x1 - k1;
        while (x1 < n && y1 < m && A(x1) == B(y1)) ++x1, ++y1;
        at(v1, k1o) = x1;
        if (x1 > n) {
          k1end += 2;
        } else if (y1 > m) {
          k1start += 2;
        } else if (front) {
          // The reverse search counts from the far corner, so its diagonal k2 is the forward
          // diagonal delta - k2. The paths meet when the forward x is at or beyond the reverse x,
          // which is n - x2 in forward terms.
          std::int64_t k2o = offset + delta - k1;
          if (k2o >= 0 && k2o < length && at(v2, k2o) != -1 && x1 >= n - at(v2, k2o)) {
            return split(a0, a1, b0, b1, static_cast<std::size_t>(x1), static_cast<std::size_t>(y1));
          }
        }
      }
      for (std::int64_t k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
        std::int64_t k2o = offset + k2;
        std::int64_t x2 =
            (k2 == -d || (k2 != d && at(v2, k2o - 1) < at(v2, k2o + 1))) ? at(v2, k2o + 1) : at(v2, k2o - 1) + 1;
        // Same walk as above from the far end: x2 and y2 count the lines consumed from the back,
        // hence the n - x2 - 1 and m - y2 - 1 lookups.
        std::int64_t y2 = x2 - k2;
        while (x2 < n && y2 < m && A(n - x2 - 1) == B(m - y2 - 1)) ++x2, ++y2;
        at(v2, k2o) = x2;
        if (x2 > n) {
          k2end += 2;
        } else if (y2 > m) {
          k2start += 2;
        } else if (!front) {
          std::int64_t k1o = offset + delta - k2;
          if (k1o >= 0 && k1o < length && at(v1, k1o) != -1) {
            std::int64_t x1 = at(v1, k1o);
            // Equals x1 minus its diagonal, since k1o is offset plus the diagonal.
            std::int64_t y1 = offset + x1 - k1o;
            if (x1 >= n - x2) {
              return split(a0, a1, b0, b1, static_cast<std::size_t>(x1), static_cast<std::size_t>(y1));
            }
          }
        }
      }
    }
    // Nothing in common.
    for (std::size_t i = a0; i < a1; ++i) out_.push_back({LineOp::Kind::Delete, i, b0});
    for (std::size_t j = b0; j < b1; ++j) out_.push_back({LineOp::Kind::Insert, a1, j});
  }

  // x and y are relative to a0 and b0. The left half must run first to keep the steps in order.
  void split(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1, std::size_t x, std::size_t y) {
    run(a0, a0 + x, b0, b0 + y);
    run(a0 + x, a1, b0 + y, b1);
  }

  const Seq& a_;
  const Seq& b_;
  std::vector<LineOp>& out_;
};

std::size_t digits(std::size_t n) {
  std::size_t d = 1;
  while (n >= 10) n /= 10, ++d;
  return d;
}

// Removes the kept line end, so that the colour reset lands on the same output line. Two lines
// that differ just in trailing blanks are therefore printed with the same text, once as removed
// and once as added.
std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// "a\nb" gives "a\n" and "b", "a\n" gives one line, and an empty text gives none. Keeping the ends
// makes a missing final line feed count as a difference.
std::vector<std::string_view> split_lines_keep_ends(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::vector<LineOp> diff_lines(const std::vector<std::string_view>& old_lines,
                               const std::vector<std::string_view>& new_lines) {
  std::unordered_map<std::string_view, std::uint32_t> ids;
  auto intern = [&](const std::vector<std::string_view>& lines) {
    Seq seq;
    seq.reserve(lines.size());
    // Both sides share one map, so equal ids mean equal lines. A new line gets the number of
    // distinct lines seen so far and a repeated one keeps its first id: a, b, a becomes 0, 1, 0,
    // and a following b, c becomes 1, 2.
    for (auto line : lines) seq.push_back(ids.emplace(line, static_cast<std::uint32_t>(ids.size())).first->second);
    return seq;
  };
  Seq a = intern(old_lines);
  Seq b = intern(new_lines);
  std::vector<LineOp> ops;
  ops.reserve(std::max(a.size(), b.size()));
  Differ(a, b, ops).run(0, a.size(), 0, b.size());
  return ops;
}

std::vector<DiffLine> compact_diff(std::string_view old_text, std::string_view new_text) {
  auto old_lines = split_lines_keep_ends(old_text);
  auto new_lines = split_lines_keep_ends(new_text);
  auto ops = diff_lines(old_lines, new_lines);

  constexpr std::size_t kContext = 4;
  std::vector<bool> shown(ops.size(), false);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind == LineOp::Kind::Equal) continue;
    std::size_t lo = i >= kContext ? i - kContext : 0;
    // The loop body runs only with at least one step, so size() - 1 cannot wrap. A change at step
    // 10 shows steps 6 to 14.
    std::size_t hi = std::min(ops.size() - 1, i + kContext);
    for (std::size_t k = lo; k <= hi; ++k) shown[k] = true;
  }

  std::vector<DiffLine> lines;
  bool any_shown = false;
  bool hidden_since = false;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!shown[i]) {
      // Hidden steps before the first shown one leave no gap mark, and those after the last are
      // never followed by a shown step. With changes at steps 0 and 10, step 5 alone is hidden and
      // becomes a Gap.
      hidden_since = any_shown;
      continue;
    }
    if (hidden_since) lines.push_back({DiffLine::Kind::Gap, "", 0});
    hidden_since = false;
    any_shown = true;
    const LineOp& op = ops[i];
    switch (op.kind) {
      case LineOp::Kind::Equal:
        // Unchanged and added lines carry the new text's numbers, removed ones the old text's, all
        // counted from 1.
        lines.push_back({DiffLine::Kind::Unchanged, std::string(new_lines[op.new_index]), op.new_index + 1});
        break;
      case LineOp::Kind::Delete:
        lines.push_back({DiffLine::Kind::Removed, std::string(old_lines[op.old_index]), op.old_index + 1});
        break;
      case LineOp::Kind::Insert:
        lines.push_back({DiffLine::Kind::Added, std::string(new_lines[op.new_index]), op.new_index + 1});
        break;
    }
  }
  return lines;
}

std::optional<std::string> render_diff(std::string_view old_text, std::string_view new_text, const DiffColors& colors) {
  auto lines = compact_diff(old_text, new_text);
  // No lines means no step other than Equal, so the two texts are the same.
  if (lines.empty()) return std::nullopt;
  std::size_t largest = 0;
  for (const auto& l : lines) largest = std::max(largest, l.number);
  const std::size_t width = digits(largest);
  auto padded = [&](std::size_t n) {
    std::string s = std::to_string(n);
    return std::string(width - std::min(width, s.size()), ' ') + s;
  };

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    const DiffLine& l = lines[i];
    std::string_view text = trim_end(l.text);
    switch (l.kind) {
      case DiffLine::Kind::Removed:
        out += colors.removed_bg + "    " + colors.removed_text + "-" + padded(l.number) + " ";
        out.append(text);
        out += colors.reset;
        break;
      case DiffLine::Kind::Added:
        out += colors.added_bg + "    " + colors.added_text + "+" + padded(l.number) + " ";
        out.append(text);
        out += colors.reset;
        break;
      case DiffLine::Kind::Unchanged:
        out += "    " + colors.muted + " " + padded(l.number) + " ";
        out.append(text);
        out += colors.reset;
        break;
      // The blanks stand in for the sign, the number and the space after it, so the dots line up
      // with the text column.
      case DiffLine::Kind::Gap: out += "    " + std::string(width, ' ') + "  ..."; break;
    }
  }
  return out;
}

}  // namespace tamsu::tools
