#include "tamsu/core/http/sse.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tamsu::core::http {
namespace {

struct Ev {
  std::string event, data, id;
  bool operator==(const Ev&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{event=" << e.event << " data=" << e.data << " id=" << e.id << "}";
}

// Feeds `stream` in pieces of `piece` bytes (0: whole) and collects the events.
std::vector<Ev> read_all(SseReader& reader, const std::string& stream, std::size_t piece = 0) {
  std::vector<Ev> out;
  SseEvent event;
  if (piece == 0) piece = stream.size() + 1;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    reader.feed(std::string_view(stream).substr(at, piece));
    while (reader.next(event)) out.push_back({event.event, event.data, event.id});
  }
  reader.finish();
  EXPECT_FALSE(reader.next(event));
  return out;
}

TEST(SseReader, AssemblesEventsFromFields) {
  const std::string stream =
      "\xEF\xBB\xBF"    // a byte order mark at the start is dropped
      ": keep-alive\n"  // comment
      "event: delta\n"
      "data: {\"text\":\"caf\xC3\xA9\"}\n"
      "\n"
      "id: 7\n"
      "data:first\n"         // no space after the colon
      "data\n"               // a field without a colon has an empty value
      "data:  two spaces\n"  // only one leading space is removed
      "retry: 2500\n"
      "unknown: ignored\n"
      "\n"
      "event: lonely\n"
      "\n"  // no data: nothing is dispatched and the type is reset
      "data: after\n"
      "\n"
      "data: never finished\n";
  const std::vector<Ev> expected = {
      {"delta", "{\"text\":\"caf\xC3\xA9\"}", ""},
      {"", "first\n\n two spaces", "7"},
      {"", "after", "7"},  // the id stays in force
  };
  for (std::size_t piece : {0, 1, 2, 3, 5, 7, 64}) {
    SseReader reader;
    EXPECT_EQ(read_all(reader, stream, piece), expected) << "piece " << piece;
    EXPECT_EQ(reader.retry_ms(), 2500u);
    EXPECT_FALSE(reader.failed());
  }
}

TEST(SseReader, CrLfAndLfStreamsReadAlike) {
  std::string lf = "event: a\ndata: 1\n\ndata: 2\ndata: 3\n\n";
  std::string crlf = "event: a\r\ndata: 1\r\n\r\ndata: 2\r\ndata: 3\r\n\r\n";
  for (std::size_t piece : {0, 1, 4}) {
    SseReader a, b;
    auto from_lf = read_all(a, lf, piece);
    EXPECT_EQ(from_lf, read_all(b, crlf, piece));
    EXPECT_EQ(from_lf, (std::vector<Ev>{{"a", "1", ""}, {"", "2\n3", ""}}));
  }
}

TEST(SseReader, ALineWithoutEndFailsPastTheCap) {
  SseReader reader(1024);
  SseEvent event;
  reader.feed("data: ok\n\n");
  ASSERT_TRUE(reader.next(event));
  std::string filler(300, 'x');
  for (int i = 0; i < 3; ++i) {
    reader.feed(filler);
    EXPECT_FALSE(reader.next(event));
    EXPECT_FALSE(reader.failed());
  }
  reader.feed(filler);  // 1200 bytes without a line feed
  EXPECT_FALSE(reader.next(event));
  EXPECT_TRUE(reader.failed());
  EXPECT_EQ(reader.error(), "event stream line longer than 1024 bytes");
  reader.feed("\n\ndata: late\n\n");  // a failed stream stays failed
  EXPECT_FALSE(reader.next(event));

  // Many short data lines with no blank line are bounded the same way.
  SseReader lines(1024);
  std::string many;
  for (int i = 0; i < 200; ++i) many += "data: 0123456789\n";
  lines.feed(many);
  EXPECT_FALSE(lines.next(event));
  EXPECT_TRUE(lines.failed());
  EXPECT_EQ(lines.error(), "event stream event larger than 1024 bytes");
}

TEST(SseReader, DefaultCapIsGenerous) {
  SseReader reader;
  SseEvent event;
  std::string big(4 * 1024 * 1024, 'y');
  reader.feed("data: ");
  ASSERT_FALSE(reader.next(event));
  for (std::size_t at = 0; at < big.size(); at += 65536) {
    reader.feed(std::string_view(big).substr(at, 65536));
    ASSERT_FALSE(reader.next(event));
  }
  reader.feed("\n\n");
  ASSERT_TRUE(reader.next(event));
  EXPECT_EQ(event.data.size(), big.size());
  EXPECT_FALSE(reader.failed());
}

TEST(SseReader, KeepsAnUnreadPieceWhenTheNextArrives) {
  SseReader reader;
  SseEvent event;
  // Feeding again before taking the events loses nothing.
  reader.feed("data: a\n\nda");
  reader.feed("ta: \xC3");
  reader.feed("\xA9\n\n");
  ASSERT_TRUE(reader.next(event));
  EXPECT_EQ(event.data, "a");
  ASSERT_TRUE(reader.next(event));
  EXPECT_EQ(event.data, "\xC3\xA9");
  EXPECT_FALSE(reader.next(event));
}

TEST(SseReader, KeepsNothingOfTheCallersBytes) {
  // The bytes are freed, or overwritten, before the events are taken.
  SseReader freed;
  SseEvent event;
  {
    auto piece = std::make_unique<std::string>("data: a\n\ndata: b\n\ndata: c");
    freed.feed(*piece);
    ASSERT_TRUE(freed.next(event));
    EXPECT_EQ(event.data, "a");
  }
  freed.finish();
  ASSERT_TRUE(freed.next(event));
  EXPECT_EQ(event.data, "b");  // complete before the end, so still there
  EXPECT_FALSE(freed.next(event));

  SseReader reused;
  std::string buffer = "data: one\n\nda";
  reused.feed(buffer);
  buffer.assign("XXXXXXXXXXXXXX");
  buffer.assign("ta: two\n\n");
  reused.feed(buffer);
  buffer.assign(buffer.size(), 'Z');
  std::vector<std::string> got;
  while (reused.next(event)) got.push_back(event.data);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

TEST(LineSplitter, JoinsLinesAcrossPiecesAndKeepsTheRest) {
  LineSplitter lines(16);
  std::vector<std::string> got;
  for (std::string_view piece : {"one\r\ntw", "o\n", "\r\nthr", "ee\rx\n", "tail\r"}) {
    lines.feed(piece);
    while (auto line = lines.next_line()) got.emplace_back(*line);
  }
  // Only a carriage return right before the line feed is dropped.
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "three\rx"}));
  auto rest = lines.take_rest();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "tail");
  EXPECT_FALSE(lines.take_rest());

  LineSplitter small(4);
  small.feed("12345\n");  // too long even within one piece
  EXPECT_FALSE(small.next_line());
  EXPECT_TRUE(small.failed());
}

}  // namespace
}  // namespace tamsu::core::http
