// Node's output as message lines: cut at line feeds whatever the reads,
// bounded, and parsed one message per line.

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "tamsu/plugin_host/error.hpp"
#include "tamsu/plugin_host/message_lines.hpp"

namespace tamsu::plugin_host {
namespace {

using ::testing::ElementsAreArray;

struct Read {
  std::vector<std::string> lines;
  bool overlong = false;
};

// Takes out the complete lines after each read and only then asks overlong(), so lines ahead of
// the long one are kept. With a bound of 4, "ok\nabcde\n" gives "ok" and then stops. The
// unterminated rest is taken only if no line was too long.
Read read_all(std::size_t bound, const std::vector<std::string>& reads) {
  MessageLineReader reader(bound);
  Read out;
  for (const auto& bytes : reads) {
    reader.append(bytes);
    while (auto line = reader.next_line()) out.lines.push_back(*line);
    if (reader.overlong()) {
      out.overlong = true;
      return out;
    }
  }
  if (auto rest = reader.take_rest()) out.lines.push_back(*rest);
  return out;
}

TEST(MessageLineReader, CutsLinesAtLineFeedsUpToTheBound) {
  struct Case {
    const char* name;
    // Counts a line's bytes without its line feed: "abcd\n" fits a bound of 4.
    std::size_t bound;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
    bool overlong;
  };
  const Case cases[] = {
      {"lines in one read", 16, {"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}, false},
      {"a line over three reads", 16, {"{\"a", "\":", "1}\nx"}, {"{\"a\":1}", "x"}, false},
      {"empty lines stay", 16, {"\n\nz\n"}, {"", "", "z"}, false},
      {"a line of exactly the bound", 4, {"abcd\n"}, {"abcd"}, false},
      {"a longer line with its line feed", 4, {"ok\nabcde\n"}, {"ok"}, true},
      {"a longer line still unterminated", 4, {"ab", "cde"}, {}, true},
      {"an unterminated rest at the end", 4, {"ok\nabc"}, {"ok", "abc"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Read got = read_all(c.bound, c.reads);
    EXPECT_THAT(got.lines, ElementsAreArray(c.lines));
    EXPECT_EQ(got.overlong, c.overlong);
  }
}

TEST(MessageLineReader, AnEndlessLineHoldsNoMoreThanTheBoundAndOnePiece) {
  // As the host reads node's pipe: 64 KiB pieces, lines drained before each.
  constexpr std::size_t kPiece = 64 * 1024;
  // 1 MiB is exactly 16 pieces, while the second bound falls inside a piece, so the limit is
  // crossed both from a piece's edge and partway through one.
  for (const std::size_t bound : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1000}) {
    SCOPED_TRACE(bound);
    MessageLineReader reader(bound);
    const std::string piece(kPiece, 'x');
    std::size_t fed = 0;
    // The cap of four times the bound ends the loop if overlong() never turns true, and the check
    // after the loop then fails.
    while (!reader.overlong() && fed < 4 * bound) {
      reader.append(piece);
      fed += piece.size();
      EXPECT_FALSE(reader.next_line());
      // Looks at the capacity and not the length, so a buffer that doubles past 1 MiB would fail:
      // the most allowed there is 1 MiB + 64 KiB.
      EXPECT_LE(reader.capacity(), bound + kPiece) << "after " << fed << " bytes";
    }
    EXPECT_TRUE(reader.overlong());
  }

  // A line that ends just within the bound still reads when a piece carries
  // its line feed and the next line's start past the bound.
  MessageLineReader reader(10);
  reader.append("0123456");
  EXPECT_FALSE(reader.next_line());
  // The reader now holds 7 + 12 = 19 bytes, more than its bound of 10, but the first line is
  // exactly 10 long and the 8 bytes after it belong to the next.
  reader.append("789\nabcdefgh");
  EXPECT_EQ(reader.next_line(), "0123456789");
  EXPECT_FALSE(reader.next_line());
  EXPECT_FALSE(reader.overlong());
  // Completes the held 8 bytes to a second line of exactly 10, which shows that the start of a
  // line survives the taking of the one before it.
  reader.append("ij\n");
  EXPECT_EQ(reader.next_line(), "abcdefghij");
  // Eleven bytes without a line feed are over the bound by themselves, and overlong() says so
  // without a call to next_line() in between.
  reader.append("abcdefghijk");
  EXPECT_TRUE(reader.overlong());
}

TEST(MessageLineReader, ClearDropsTheHeldLine) {
  MessageLineReader reader(4);
  reader.append("abcdef");
  EXPECT_FALSE(reader.next_line());
  EXPECT_TRUE(reader.overlong());
  // Resets both the overlong state and the held bytes, so take_rest() has nothing left to give.
  reader.clear();
  EXPECT_FALSE(reader.overlong());
  EXPECT_FALSE(reader.take_rest());
}

TEST(ParseMessageLine, ReadsJsonSkipsTheRestAndRefusesDeepNesting) {
  EXPECT_EQ(parse_message_line(R"({"jsonrpc":"2.0","method":"ready"})"),
            nlohmann::json({{"jsonrpc", "2.0"}, {"method", "ready"}}));
  // Text that is not JSON, the empty line included, gives nullopt rather than an exception, so a
  // reader can skip it and go on.
  EXPECT_EQ(parse_message_line("plugin says hello"), std::nullopt);
  EXPECT_EQ(parse_message_line(""), std::nullopt);
  try {
    // 200 open brackets are incomplete JSON as well, yet the result is a Protocol error and not
    // nullopt: the depth is refused before the missing end is noticed.
    parse_message_line(std::string(200, '['));
    FAIL() << "a message nested too deeply was read";
  } catch (const PluginHostError& e) {
    EXPECT_EQ(e.kind(), PluginHostError::Kind::Protocol);
  }
}

}  // namespace
}  // namespace tamsu::plugin_host
