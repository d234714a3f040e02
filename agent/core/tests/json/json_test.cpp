/*
 * Checks how JSON text becomes typed values and how values become text again. On the reading side,
 * text is parsed into a `json::Value`, from which the record, tag and enum readers take what they
 * need; a failure is compared by its whole message, position included. The repairing parser is
 * held to the same syntax but replaces or leaves out what the strict one refuses. On the writing
 * side, exact output is compared, and some of it is parsed again to show that it reads back. The
 * tests share only the helpers at the top and no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tamsu/core/json/nullable.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/testing/error_of.hpp"

namespace json = tamsu::core::json;

namespace {

// A small record whose fields cover the three kinds of presence: two required, one optional and
// one with a default.
struct Sample {
  std::uint64_t count = 0;
  std::string name;
  std::optional<std::string> note;
  bool flag = false;
};

// `read_struct` matches members to this table and calls the reader beside each name, which stores
// into `s`. The order of the entries matters as well: in the positional form the first array
// element is `count`, the second `name`, and so on.
Sample read_sample(const json::Value& v, bool positional = false) {
  Sample s;
  json::read_struct(
      v, "Sample",
      {
          {"count", json::Required, [&](const json::Value& x) { s.count = json::read_u64(x); }},
          {"name", json::Required, [&](const json::Value& x) { s.name = json::read_string(x); }},
          {"note", json::Optional, [&](const json::Value& x) { s.note = json::read_optional(x, json::read_string); }},
          {"flag", json::Defaulted, [&](const json::Value& x) { s.flag = json::read_bool(x); }},
      },
      {.positional = positional});
  return s;
}

// Fixes the exception type to ReadError, so that the tests only pass the call that should fail and
// compare the text it gives.
template <class F>
std::string error_of(F&& f) {
  return ::tamsu::testing::error_of<json::ReadError>(std::forward<F>(f));
}

}  // namespace

// The texts are compared whole, so a change of wording or position fails here. Columns count from
// 1 and usually name the last character read: a missing field is noticed at the closing brace,
// column 11 of `{"count":1}`, and a duplicate at the end of the second key, before its value is
// read. Empty input has no character to name and gives column 0.
TEST(JsonRecordReader, ErrorTexts) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {R"({"name":"a"})", "missing field `count` at line 1 column 12"},
      {R"({"count":1,"name":"a","count":2})", "duplicate field `count` at line 1 column 29"},
      {R"({"count":2000.0,"name":"a"})", "invalid type: floating point `2000.0`, expected u64 at line 1 column 15"},
      {R"({"count":1.7e12,"name":"a"})",
       "invalid type: floating point `1700000000000.0`, expected u64 at line 1 column 15"},
      {R"({"count":-3,"name":"a"})", "invalid value: integer `-3`, expected u64 at line 1 column 11"},
      {R"({"count":"7","name":"a"})", "invalid type: string \"7\", expected u64 at line 1 column 12"},
      {R"({"count":1,"name":null})", "invalid type: unit value, expected a string at line 1 column 22"},
      {R"({"count":1,"name":"a","flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 30"},
      {R"("hello")", "invalid type: string \"hello\", expected struct Sample at line 1 column 7"},
      {"[1]", "invalid type: sequence, expected struct Sample at line 1 column 3"},
      {"{\n  \"count\": 1,\n  \"name\": 5\n}", "invalid type: integer `5`, expected a string at line 3 column 11"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {R"({"count":1,})", "trailing comma at line 1 column 12"},
      {R"({"count":1} x)", "trailing characters at line 1 column 13"},
      {R"({"count":01})", "invalid number at line 1 column 11"},
      {R"({"count" 1})", "expected `:` at line 1 column 10"},
      {R"({count:1})", "key must be a string at line 1 column 2"},
      {R"({"a":"x)", "EOF while parsing a string at line 1 column 7"},
      {"{\"a\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {R"({"a":1e400})", "number out of range at line 1 column 10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { read_sample(json::parse(c.input)); }), c.error) << c.input;
  }
}

TEST(JsonRecordReader, SkipsUnknownKeysAndKeepsOptionalAbsent) {
  // The count is the largest 64-bit unsigned number and must arrive exactly, which a detour
  // through a double would not allow. The unknown member is passed over with all that is nested in
  // it, and a null note reads the same as no note.
  auto s = read_sample(json::parse(R"({"extra":{"deep":[1,2]},"name":"n","count":18446744073709551615,"note":null})"));
  EXPECT_EQ(s.count, 18446744073709551615ull);
  EXPECT_EQ(s.name, "n");
  EXPECT_FALSE(s.note.has_value());
  EXPECT_FALSE(s.flag);
}

// Only a reader called with `positional` takes an array; `ErrorTexts` shows the same record
// refusing one. The last field has a default and may be left out, but an array that ends before a
// required field, or goes on past the last one, is refused with its length.
TEST(JsonRecordReader, PositionalForm) {
  auto s = read_sample(json::parse(R"([3,"n",null])"), true);
  EXPECT_EQ(s.count, 3u);
  EXPECT_EQ(error_of([] { read_sample(json::parse(R"([3])"), true); }),
            "invalid length 1, expected struct Sample with 4 elements at line 1 column 3");
  EXPECT_EQ(error_of([] { read_sample(json::parse(R"([3,"n",null,true,5])"), true); }),
            "invalid length 5, expected fewer elements in array at line 1 column 19");
}

// A tree no longer knows where its members stood in the text, so the message ends after the field
// name instead of giving a made-up position.
TEST(JsonRecordReader, TreeSourcesHaveNoPosition) {
  auto tree = nlohmann::json::parse(R"({"count":1})");
  EXPECT_EQ(error_of([&] { read_sample(json::Value::from_tree(tree)); }), "missing field `name`");
}

// The result is the index of the tag in `kTags`, so `image` gives 1, and the tag need not be the
// first member. Names are matched with their case, and a second tag is an error even when it
// repeats the same value.
TEST(JsonTaggedUnion, TagRules) {
  static constexpr std::string_view kTags[] = {"text", "image"};
  auto tag_of = [](const char* text) {
    return json::read_tag(json::parse(text), "type", kTags, "internally tagged enum ContentBlock");
  };
  EXPECT_EQ(tag_of(R"({"data":"x","type":"image"})"), 1u);
  EXPECT_EQ(error_of([&] { tag_of(R"({"type":"Text"})"); }),
            "unknown variant `Text`, expected one of `text`, `image` at line 1 column 14");
  EXPECT_EQ(error_of([&] { tag_of(R"({"text":"a"})"); }), "missing field `type` at line 1 column 12");
  EXPECT_EQ(error_of([&] { tag_of(R"({"type":"text","type":"text"})"); }),
            "duplicate field `type` at line 1 column 21");
  EXPECT_EQ(error_of([&] { tag_of(R"({"type":7})"); }),
            "invalid type: integer `7`, expected variant identifier at line 1 column 9");
  EXPECT_EQ(error_of([&] { tag_of(R"("text")"); }),
            "invalid type: string \"text\", expected internally tagged enum ContentBlock at line 1 column 6");
  // The tag is resolved where it stands: a bad tag fails before a bad later member.
  EXPECT_EQ(error_of([&] { tag_of(R"({"type":"x","type":5})"); }),
            "unknown variant `x`, expected one of `text`, `image` at line 1 column 11");
}

// The result is an index into `kNames`. A name must match exactly: `tool_use` is not taken for
// `toolUse`.
TEST(JsonEnum, UnknownName) {
  static constexpr std::string_view kNames[] = {"stop", "toolUse"};
  EXPECT_EQ(json::read_enum(json::parse(R"("toolUse")"), kNames, "enum StopReason"), 1u);
  EXPECT_EQ(error_of([&] { json::read_enum(json::parse(R"("tool_use")"), kNames, "enum StopReason"); }),
            "unknown variant `tool_use`, expected one of `stop`, `toolUse` at line 1 column 10");
}

TEST(JsonParse, StringsAndNumbers) {
  // Each number sits at an edge. -0 becomes a float, since an integer has no negative zero. The
  // next is the smallest signed 64-bit integer and stays exact. The one after it is one past the
  // largest unsigned 64-bit integer and falls back to a float. 1e-400 is too small for a double
  // and reads as zero, where `1e400` is an error. The two surrogate escapes join into one
  // four-byte character.
  auto v = json::parse(R"(["\u00e9\ud83d\ude00\n", -0, -9223372036854775808, 18446744073709551616, 1e-400])");
  const auto& items = v.items();
  EXPECT_EQ(items[0].as_string(), "\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(items[1].kind(), json::Value::Kind::Float);
  EXPECT_EQ(items[2].as_neg_int(), INT64_MIN);
  EXPECT_EQ(items[3].kind(), json::Value::Kind::Float);
  EXPECT_EQ(items[4].as_float(), 0.0);
  EXPECT_EQ(error_of([] { json::parse("\"\xff\""); }), "invalid unicode code point at line 1 column 2");
  // 127 levels read; the 128th fails.
  EXPECT_NO_THROW(json::parse(std::string(127, '[') + std::string(127, ']')));
  std::string deep(200, '[');
  // The column is that of the 128th bracket, so the parser stops there and does not go on to the
  // end of the text, where it would find the brackets unclosed.
  EXPECT_EQ(error_of([&] { json::parse(deep); }), "recursion limit exceeded at line 1 column 128");
}

// A page hands bytes over as a list of numbers: a long one is laid out at once, and the look ahead that sizes it
// changes nothing that is read or refused.
TEST(JsonParse, ListsOfNumbersReadAsWrittenAndALongOneIsLaidOutOnce) {
  std::string bytes = "[";
  // The values run from 0 to 250 and start over, so they all fit in a byte. Element 299,999 is
  // therefore 54.
  for (int i = 0; i < 300'000; ++i) bytes += (i ? "," : "") + std::to_string(i % 251);
  const json::Value long_list = json::parse(R"({"data":)" + bytes + "]}");
  const auto& items = long_list.find("data")->items();
  ASSERT_EQ(items.size(), 300'000u);
  // A vector that grew step by step would normally end with room to spare. Equal capacity and size
  // show that the space was set aside once, at the right count.
  EXPECT_EQ(items.capacity(), items.size());
  EXPECT_EQ(items[299'999].as_pos_int(), 299'999u % 251);
  // Commas that do not separate elements of the outer list must not change the result:
  // `[1,"a,b,c",2]` holds four commas but only three elements.
  for (const auto& [text, tree] : std::vector<std::pair<std::string, std::string>>{
           {"[ ]", "[]"},
           {"[ 1 ,\n 2 ]", "[1,2]"},
           {R"([1,"a,b,c",2])", R"([1,"a,b,c",2])"},
           {"[1,[2,3],4]", "[1,[2,3],4]"},
           {R"([1,{"k":[5,6]},-7.5])", R"([1,{"k":[5,6]},-7.5])"},
       }) {
    EXPECT_EQ(json::to_text(json::parse(text).to_tree()), tree) << text;
  }
  // Malformed lists must fail with the usual message at the usual place. `[,,,,,,,,]` looks like a
  // long list when its commas are counted, yet it is refused at the first one.
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {"[1,,2]", "expected value at line 1 column 4"},
           {"[,,,,,,,,]", "expected value at line 1 column 2"},
           {"[1,2,]", "trailing comma at line 1 column 6"},
           {"[1 2]", "expected `,` or `]` at line 1 column 4"},
           {"[1,2", "EOF while parsing a list at line 1 column 4"},
       }) {
    EXPECT_EQ(error_of([&] { json::parse(text); }), error) << text;
  }
}

// The look runs over text that may not be valid JSON and answers whether `levels` or more
// containers are open at once. Objects and arrays both count: `{"a":[{"b":[]}]}` reaches 4.
// Siblings do not add up, and brackets inside strings are ignored, so an escaped quote must not
// end a string, while a quote after an escaped backslash must. Closers with nothing to close do
// not disturb the count, as `]]]][[` shows.
TEST(JsonParse, NestingLookCountsTheLevelsTheParserRefuses) {
  struct Case {
    std::string text;
    std::size_t levels;
    bool deep;
  };
  const std::vector<Case> cases = {
      {"[[1]]", 2, true},
      {"[[1]]", 3, false},
      {"[][][][]", 2, false},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 5, false},
      {R"(["[[[[", "{{{{"])", 2, false},
      {R"(["\"[[[[", "\\", [[]]])", 3, true},
      {R"(["\"[[[[", "\\", [[]]])", 4, false},
      {"]]]][[", 3, false},
      {"", 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(json::nests_as_deep_as(c.text, c.levels), c.deep) << c.text << " " << c.levels;
  // The default is the parser's own limit, so what passes the look parses.
  const std::string readable = std::string(127, '[') + std::string(127, ']');
  EXPECT_FALSE(json::nests_as_deep_as(readable));
  EXPECT_NO_THROW(json::parse(readable));
  // No closing bracket is needed for the answer: reaching the 128th level is enough.
  EXPECT_TRUE(json::nests_as_deep_as(std::string(128, '[')));
  EXPECT_TRUE(json::nests_as_deep_as(std::string(300'000, '[') + std::string(300'000, ']')));
}

TEST(JsonParse, RepairingReadsUnpairedSurrogatesAndOverDeepValuesWhereTheyStand) {
  // Each step opens an object and an array, so `levels` steps add twice as many levels of nesting
  // around `inner`.
  const auto nested = [](std::size_t levels, const std::string& inner) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += R"({"k":[)";
    text += inner;
    for (std::size_t i = 0; i < levels; ++i) text += "]}";
    return text;
  };
  struct Case {
    std::string text;
    std::string tree;  // compact text of what is read
    std::size_t surrogates;
    std::size_t dropped;
  };
  const std::vector<Case> cases = {
      {R"(["\ud800", "a\udc00b", "\ud83d\ude00", "\ud800\u0041", "\udbff\udbff\udfff", "\ud800x"])",
       "[\"\uFFFD\",\"a\uFFFDb\",\"\U0001F600\",\"\uFFFDA\",\"\uFFFD\U0010FFFF\",\"\uFFFDx\"]", 5, 0},
      {R"({"\udc00":1})", "{\"\uFFFD\":1}", 1, 0},
      // Level 127 is kept; the array or object that would open level 128 is left out.
      {"[" + std::string(126, '[') + std::string(126, ']') + ",2]",
       "[" + std::string(126, '[') + std::string(126, ']') + ",2]", 0, 0},
      {"[" + std::string(127, '[') + std::string(127, ']') + ",2]",
       "[" + std::string(125, '[') + "[]" + std::string(125, ']') + ",2]", 0, 1},
      {std::string(127, '[') + R"([], {}, [[{"a":[1,{"b":"\ud800"}]}]], 3)" + std::string(127, ']'),
       std::string(127, '[') + "3" + std::string(127, ']'), 1, 3},
      {R"({"keep":1,"deep":)" + nested(100, "0") + "}", R"({"deep":)" + nested(63, "") + R"(,"keep":1})", 0, 1},
      // Far deeper than any stack would take recursion.
      {"[1," + std::string(200'000, '[') + std::string(200'000, ']') + "]",
       "[1," + std::string(126, '[') + std::string(126, ']') + "]", 0, 1},
  };
  for (const auto& c : cases) {
    // A new count for each case, so that the numbers below belong to this text alone. Surrogates
    // inside a dropped value count too, as the case with 1 surrogate and 3 dropped values shows.
    json::Repairs repairs;
    const json::Value v = json::parse_repairing(c.text, repairs);
    EXPECT_EQ(json::to_text(v.to_tree()), c.tree) << c.text.substr(0, 200);
    EXPECT_EQ(repairs.surrogates, c.surrogates) << c.text.substr(0, 200);
    EXPECT_EQ(repairs.dropped, c.dropped) << c.text.substr(0, 200);
    // What was kept must stay below the strict parser's limit when it is written out again, or the
    // repaired value could not be read back.
    EXPECT_FALSE(json::nests_as_deep_as(json::to_text(v.to_tree())));
  }
  // Syntax still fails, in the parts read over too, with the strict reader's sentences.
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {std::string(127, '[') + "[1,]" + std::string(127, ']'), "trailing comma at line 1 column 131"},
           {std::string(127, '[') + R"([{"a" 1}])" + std::string(127, ']'), "expected `:` at line 1 column 134"},
           {std::string(127, '[') + "[{1:2}]" + std::string(127, ']'), "key must be a string at line 1 column 130"},
           {std::string(127, '[') + "[tru]" + std::string(127, ']'), "expected ident at line 1 column 132"},
           {std::string(127, '[') + "[[1}" + std::string(127, ']'), "expected `,` or `]` at line 1 column 131"},
           {std::string(300, '['), "EOF while parsing a list at line 1 column 300"},
           {R"(["\ud800\uZZ"])", "invalid escape at line 1 column 11"},
       }) {
    json::Repairs repairs;
    // Dropping a value does not mean skipping its text unread. The columns count from the start of
    // the whole input: after 127 brackets, the `]` of `[1,]` is column 131.
    EXPECT_EQ(error_of([&] { json::parse_repairing(text, repairs); }), error) << text.substr(0, 200);
  }
  // The strict reader keeps refusing both.
  EXPECT_EQ(error_of([] { json::parse(R"(["\ud800"])"); }), "unexpected end of hex escape at line 1 column 8");
  // The column is that of the last hex digit of the escape that settles the matter. Here that is
  // the lone escape itself, at column 8; below it is the one that follows, at column 14, because
  // only then is it known that no second half comes.
  EXPECT_EQ(error_of([] { json::parse(R"(["\udc00"])"); }), "lone leading surrogate in hex escape at line 1 column 8");
  EXPECT_EQ(error_of([] { json::parse(R"(["\ud800\u0041"])"); }),
            "lone leading surrogate in hex escape at line 1 column 14");
}

// A tree differs from `read_struct` here, which refuses a repeated field. The keys come out sorted
// because nlohmann's default object is an ordered map, so `a` stands before `b` whatever the input
// order was.
TEST(JsonParse, RepeatedKeysInTreesKeepLastValue) {
  auto tree = json::parse_tree(R"({"b":1,"a":2,"b":3})");
  EXPECT_EQ(json::to_text(tree), R"({"a":2,"b":3})");
}

TEST(JsonWriter, NumberForms) {
  struct Case {
    double value;
    const char* text;
  };
  // A whole number keeps its `.0`, so that it reads back as a float and not as an integer. The
  // form changes with size: 1e15 is written out and 1e16 takes an exponent, and among the small
  // values 1e-5 is written out while 1.5e-7 is not. 5e-324 is the smallest positive double.
  const Case cases[] = {
      {0.0, "0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"},
      {123456.789, "123456.789"},
      {1e-5, "0.00001"},
      {1.2345e20, "1.2345e20"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_f64(c.value), c.text) << c.value;
  // `display_float` writes these values without an exponent, even where `format_f64` would use
  // one. The first is the spelling that the reader's message for `1.7e12` shows.
  EXPECT_EQ(json::display_float(1.7e12), "1700000000000.0");
  EXPECT_EQ(json::display_float(1.5), "1.5");
  EXPECT_EQ(json::display_float(1e-7), "0.0000001");
}

TEST(JsonWriter, RecordsAndTrees) {
  std::string out;
  json::Writer w(out);
  auto args = nlohmann::json::parse(R"({"b":[1,2.0,null],"a":"\u0001\"é"})");
  // The calls append to `out` as they go, and the writer puts in the commas and colons. The tree's
  // keys come out sorted, 2.0 stays a float, and é is written as it is, while the control
  // character is escaped.
  w.begin_object().key("type").string("toolCall").key("arguments").value(args).key("n").i64(-5).end_object();
  EXPECT_EQ(out, "{\"type\":\"toolCall\",\"arguments\":{\"a\":\"\\u0001\\\"é\",\"b\":[1,2.0,null]},\"n\":-5}");

  // Invalid UTF-8 never fails: it becomes U+FFFD.
  out.clear();
  // `\xff` can start no sequence and is replaced by itself. `\xe2\x82` is a three-byte sequence
  // cut short by `z` and is replaced as one, so two replacements come out and the `z` is kept.
  json::Writer(out).string("a\xff\xe2\x82z");
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD\xEF\xBF\xBDz\"");
}

TEST(JsonWriter, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain / text ~", R"("plain / text ~")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is no control character to JSON
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      // Each broken sequence is one U+FFFD: a lone continuation byte, an
      // overlong form, a surrogate, past U+10FFFF, bytes no sequence starts with.
      {"\x80|\xC0\x80|\xED\xA0\x80|\xF4\x90\x80\x80|\xF5\xFF",
       "\"\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|"
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\""},
      // A sequence cut short, by the next character or by the end.
      {"\xE2\x82z\xF0\x9F\x98", "\"\xEF\xBF\xBDz\xEF\xBF\xBD\""},
  };
  for (const auto& [text, expected] : cases) {
    // Text that is already in `out` must stay: the function appends and does not start over.
    std::string out = "prefix";
    json::append_quoted(out, text);
    EXPECT_EQ(out, "prefix" + expected) << testing::PrintToString(text);
  }
}

// The writer scans whole blocks of bytes: every special piece at every offset
// around the block edges, and random mixes, must come out as a byte-at-a-time
// escaper writes them.
TEST(JsonWriter, StringsAreEscapedAsByteAtATime) {
  // Works out the expected text in the simplest way, one character at a time, with no blocks whose
  // edges could matter.
  const auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        // The scan says how many bytes belong together. A valid sequence is copied whole, a broken
        // one becomes a single U+FFFD, and either way the index moves on by the scanned length, so
        // no byte is handled twice.
        const auto scan = tamsu::core::text::scan_utf8(s, i);
        out += scan.kind == tamsu::core::text::Utf8Scan::Kind::Valid ? std::string(s.substr(i, scan.length))
                                                                     : std::string("\xEF\xBF\xBD");
        i += scan.length;
        continue;
      }
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\b') {
        out += "\\b";
      } else if (c == '\f') {
        out += "\\f";
      } else if (c < 0x20) {
        out += fmt::format("\\u{:04x}", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
    }
    return out + "\"";
  };
  // Quotes, escapes and control bytes stand beside whole characters of two to four bytes and
  // sequences that are cut short or not allowed. DEL and the blank are here because they must pass
  // unchanged.
  const std::vector<std::string> pieces = {"\"",   "\\",      "\n",       std::string(1, '\0'), "\x1f",
                                           "\x7f", " ",       "\xC3\xA9", "\xE2\x82\xAC",       "\xF0\x9F\x98\x80",
                                           "\x80", "\xC3",    "\xE2\x82", "\xF0\x9F\x98",       "\xED\xA0\x80",
                                           "\xFF", "\xC0\xAF"};
  const auto check = [&](const std::string& text) {
    std::string out;
    json::append_quoted(out, text);
    // ASSERT_EQ returns from this lambda only, so the loops go on to the next text after a
    // mismatch.
    ASSERT_EQ(out, reference(text)) << testing::PrintToString(text);
  };
  for (const auto& piece : pieces) {
    // The first text ends right after the piece, where a sequence can be cut short by the end. The
    // second fills up to 40 letters around it, so ordinary bytes follow, except at 40, where none
    // are left. Moving the piece one byte at a time puts it before, on and after each possible
    // edge in that range.
    for (std::size_t at = 0; at <= 40; ++at) {
      check(std::string(at, 'a') + piece);
      check(std::string(at, 'a') + piece + std::string(40 - at, 'b'));
    }
  }
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int parts = static_cast<int>(random() % 24);
    for (int k = 0; k < parts; ++k) {
      if (random() % 2 == 0) {
        // Runs of 0 to 19 equal letters shift the pieces to changing offsets. Pieces can also meet
        // without a run between them and form something new: `\xC3` followed by `\x80` is a valid
        // character, though each alone is broken.
        text += std::string(random() % 20, static_cast<char>('a' + random() % 26));
      } else {
        text += pieces[random() % pieces.size()];
      }
    }
    check(text);
  }
}

TEST(JsonWriter, OptionalFieldsAreTheirValueOrNull) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  json::nullable(w, "text", std::optional<std::string>("a\"b"));
  json::nullable(w, "none", std::optional<std::string>());
  json::nullable(w, "signed", std::optional<std::int64_t>(-9'000'000'000));
  json::nullable(w, "unsigned", std::optional<std::uint64_t>(18'446'744'073'709'551'615u));
  // The call gives the writer back, which lets the object be closed in the same statement. An
  // empty optional still writes its key, with null as the value, and the largest unsigned number
  // keeps all its digits.
  json::nullable(w, "absent", std::optional<std::uint64_t>()).end_object();
  EXPECT_EQ(out, R"({"text":"a\"b","none":null,"signed":-9000000000,"unsigned":18446744073709551615,"absent":null})");
}

// With a limit, a tree is written as is while the text still reads back, and
// as its text (a string) once it would reach the reader's limit.
TEST(JsonWriter, TreesNestedToTheReadersLimitAreWrittenAsText) {
  // One level is an empty array, and each further step wraps it in another, so `levels` must be at
  // least 1 and is exactly the depth of the result.
  auto nested = [](std::size_t levels) {
    nlohmann::json tree = nlohmann::json::array();
    for (std::size_t i = 1; i < levels; ++i) tree = nlohmann::json::array({tree});
    return tree;
  };
  auto record_with = [](const nlohmann::json& tree) {
    std::string out;
    json::Writer w(out);
    // The limit is set before anything is written. The object and the array around the tree count
    // towards it, so what matters is the depth of the whole record and not that of the tree alone.
    w.limit_tree_nesting(json::kMaxNestingDepth);
    w.begin_object().key("a").begin_array().value(tree).end_array().end_object();
    return out;
  };
  // Two levels of record around the tree: 125 levels of tree make 127.
  for (std::size_t levels : {1u, 125u}) {
    std::string text = record_with(nested(levels));
    EXPECT_EQ(text, "{\"a\":[" + json::to_text(nested(levels)) + "]}") << levels;
    EXPECT_NO_THROW(json::parse(text)) << levels;
  }
  // With the two levels around it, 126 makes 128, the first depth the parser refuses. The element
  // then reads back as a string that holds the tree's compact text, so nothing of the content is
  // lost.
  for (std::size_t levels : {126u, 127u, 400u}) {
    std::string text = record_with(nested(levels));
    EXPECT_EQ(json::parse_tree(text)["a"][0], json::to_text(nested(levels))) << levels;
  }
  // A tree that is a plain string has no nesting and is quoted once, not turned into text a second
  // time.
  EXPECT_EQ(record_with(nlohmann::json("x")), "{\"a\":[\"x\"]}");
}

// Each level is indented by two blanks and keys come out sorted, but empty objects and arrays stay
// on one line as `{}` and `[]`.
TEST(JsonWriter, PrettyForm) {
  auto tree = nlohmann::json::parse(R"({"b":{},"a":[1,{"c":true}],"d":[]})");
  EXPECT_EQ(json::to_pretty_text(tree),
            "{\n  \"a\": [\n    1,\n    {\n      \"c\": true\n    }\n  ],\n  \"b\": {},\n  \"d\": []\n}");
}
