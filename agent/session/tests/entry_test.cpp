/*
 * Checks the JSON form of session entries in both directions: entries built in memory are written
 * and read back, literal texts are read and compared, and malformed texts must fail with a telling
 * message. The builders at the top give entries one fixed time, so whole texts can be compared as
 * literals. Later tests probe how deep a value may nest before it is stored as text. The last test
 * covers generated ids and stands apart from the JSON.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/session/entry.hpp"

namespace tamsu::session {
namespace {

namespace types = core::types;
using core::json::ReadError;

// A null `parent` leaves parent_id unset, which the writer shows as null. The time is the same
// instant as in kTs, so entries built here and texts built from kTs agree.
EntryBase base_at_fixed_time(const char* id, const char* parent = nullptr) {
  EntryBase b;
  b.id = EntryId(id);
  if (parent) b.parent_id = EntryId(parent);
  b.timestamp = *core::time::parse_rfc3339("2025-03-01T09:15:02.123Z");
  return b;
}

// Gives the ReadError's message, or a marker that contains none of the fragments the callers look
// for, so a text accepted by mistake fails the comparison. Other exceptions pass through.
std::string read_error(std::string_view text) {
  try {
    parse_session_entry(text);
  } catch (const ReadError& e) {
    return e.message();
  }
  return "(no error)";
}

const char* kTs = "\"timestamp\":\"2025-03-01T09:15:02.123Z\"";

TEST(SessionEntryJson, EveryVariantRoundTrips) {
  types::UserMessage user;
  user.content.push_back(types::ContentBlock::Text{"hi ü"});
  user.timestamp = 1740820502123;
  // The order must match kEntryTags, as the loop below pairs the two by index. Optional parts are
  // set in some entries and left out in others, so both forms make the round trip.
  std::vector<SessionEntry> entries = {
      SessionEntry::Message{base_at_fixed_time("a"), types::AgentMessage(user)},
      SessionEntry::Compaction{base_at_fixed_time("b", "a"), "sum", EntryId("a"), 42, nlohmann::json{{"k", 1}}, true},
      SessionEntry::BranchSummary{base_at_fixed_time("c", "b"), EntryId("root"), "left", std::nullopt, false},
      SessionEntry::ModelChange{base_at_fixed_time("d", "c"), "openai", "gpt-x"},
      SessionEntry::ThinkingLevelChange{base_at_fixed_time("e", "d"), ThinkingLevel::XHigh},
      SessionEntry::Custom{base_at_fixed_time("f", "e"), "state", nlohmann::json::array({1, "x"})},
      SessionEntry::CustomMessage{
          base_at_fixed_time("g", "f"), "note", {types::ContentBlock::Image{"AAAA", "image/png"}}, true, std::nullopt},
      SessionEntry::SessionInfo{base_at_fixed_time("h", "g"), std::nullopt},
      SessionEntry::Label{base_at_fixed_time("i", "h"), EntryId("a"), "keep"},
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    EXPECT_EQ(entry.tag(), kEntryTags[i]);
    std::string text = to_json_text(entry);
    EXPECT_EQ(parse_session_entry(text), entry) << text;
    EXPECT_EQ(read_session_entry_from_tree(to_json_value(entry)), entry) << text;
    // With a start position of 0, rfind can match only at the beginning, so this is a starts-with
    // test: the tag comes first and the id second.
    EXPECT_EQ(text.rfind(std::string("{\"type\":\"") + std::string(entry.tag()) + "\",\"id\":", 0), 0u) << text;
  }
}

TEST(SessionEntryJson, WrittenFormsFollowDeclarationOrder) {
  // The expected texts are spelled out in full, so a renamed, added or reordered member shows up.
  // An unset parent_id is written as null, while unset details are left out altogether.
  EXPECT_EQ(to_json_text(SessionEntry::Compaction{base_at_fixed_time("b"), "s", EntryId("a"), 5, std::nullopt, false}),
            std::string("{\"type\":\"compaction\",\"id\":\"b\",\"parent_id\":null,") + kTs +
                ",\"summary\":\"s\",\"first_kept_entry_id\":\"a\",\"tokens_before\":5,\"from_plugin\":false}");
  EXPECT_EQ(to_json_text(SessionEntry::SessionInfo{base_at_fixed_time("h", "g"), std::nullopt}),
            std::string("{\"type\":\"session_info\",\"id\":\"h\",\"parent_id\":\"g\",") + kTs + ",\"name\":null}");
  EXPECT_EQ(to_json_text(SessionEntry::Label{base_at_fixed_time("i"), EntryId("a"), std::nullopt}),
            std::string("{\"type\":\"label\",\"id\":\"i\",\"parent_id\":null,") + kTs +
                ",\"target_id\":\"a\",\"label\":null}");
  // The details go in as z, a and come out as a, z, because nlohmann::json keeps object keys
  // sorted. The entry's own members are not sorted.
  EXPECT_EQ(to_json_text(SessionEntry::CustomMessage{
                base_at_fixed_time("g"), "n", {}, false, nlohmann::json{{"z", 1}, {"a", 2}}}),
            std::string("{\"type\":\"custom_message\",\"id\":\"g\",\"parent_id\":null,") + kTs +
                ",\"custom_type\":\"n\",\"content\":[],\"display\":false,\"details\":{\"a\":2,\"z\":1}}");
  EXPECT_EQ(to_json_text(SessionEntry::ThinkingLevelChange{base_at_fixed_time("e"), ThinkingLevel::Default}),
            std::string("{\"type\":\"thinking_level_change\",\"id\":\"e\",\"parent_id\":null,") + kTs +
                ",\"thinking_level\":\"default\"}");
}

TEST(SessionEntryJson, ReadingIsLenientWhereItShouldBe) {
  // Tag last, unknown members dropped, null details and a missing from_plugin.
  auto e = parse_session_entry(
      "  {\"summary\":\"s\",\"extra\":[1],\"first_kept_entry_id\":\"a\",\"tokens_before\":0,\"details\":null,"
      "\"timestamp\":\"2025-03-01 10:15:02.5 +02:00\",\"id\":\"x\",\"type\":\"compaction\"}\n");
  const auto* c = e.as<SessionEntry::Compaction>();
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->base.parent_id);
  EXPECT_FALSE(c->details);
  EXPECT_FALSE(c->from_plugin);
  // Writing normalizes the entry: 10:15:02.5 at +02:00 becomes 08:15:02.500Z, with the fraction
  // padded to three digits, and the absent from_plugin is spelled out as false.
  EXPECT_EQ(to_json_text(e),
            "{\"type\":\"compaction\",\"id\":\"x\",\"parent_id\":null,\"timestamp\":\"2025-03-01T08:15:02.500Z\","
            "\"summary\":\"s\",\"first_kept_entry_id\":\"a\",\"tokens_before\":0,\"from_plugin\":false}");

  // "Extra High" is accepted as another spelling of XHigh, yet XHIGH is among the rejected cases
  // below, so the match does not simply ignore case.
  auto level = parse_session_entry(std::string("{\"type\":\"thinking_level_change\",\"id\":\"e\",") + kTs +
                                   ",\"thinking_level\":\"Extra High\"}");
  EXPECT_EQ(level.as<SessionEntry::ThinkingLevelChange>()->thinking_level, ThinkingLevel::XHigh);

  // Ids of any form are kept.
  for (const char* id : {"root", "0123456789abcdef0123456789abcdef0123", "ünï"}) {
    // The text has no name member, so this also shows that a missing name is accepted.
    auto info = parse_session_entry(std::string("{\"type\":\"session_info\",\"id\":\"") + id + "\"," + kTs + "}");
    EXPECT_EQ(info.base().id.str(), id);
    EXPECT_EQ(parse_session_entry(to_json_text(info)), info);
  }
}

TEST(SessionEntryJson, RejectsMalformedEntries) {
  const std::string ts = kTs;
  struct Case {
    std::string text;
    std::string error_contains;
  };
  // Each fragment pins which complaint is raised. The three label cases show the order: with
  // everything missing, the variant's own target_id is reported, then id, then timestamp. Others
  // mark where the leniency above ends: from_plugin may be absent but not null.
  const Case cases[] = {
      {"{\"type\":\"Message\",\"id\":\"a\"," + ts + "}",
       "unknown variant `Message`, expected one of `message`, "
       "`compaction`, `branch_summary`, `model_change`, "
       "`thinking_level_change`, `custom`, `custom_message`, "
       "`session_info`, `label`"},
      {"{\"id\":\"a\"," + ts + "}", "missing field `type`"},
      {"[\"session_info\",\"a\"]", "invalid type"},
      {"{\"type\":\"session_info\",\"id\":\"a\",\"id\":\"b\"," + ts + "}", "duplicate field `id`"},
      {"{\"type\":\"label\"}", "missing field `target_id`"},
      {"{\"type\":\"label\",\"target_id\":\"t\"}", "missing field `id`"},
      {"{\"type\":\"label\",\"target_id\":\"t\",\"id\":\"a\"}", "missing field `timestamp`"},
      {"{\"type\":\"custom_message\",\"id\":\"a\"," + ts + ",\"custom_type\":\"n\",\"content\":[]}",
       "missing field `display`"},
      {"{\"type\":\"custom_message\",\"id\":\"a\"," + ts + ",\"custom_type\":\"n\",\"content\":{},\"display\":true}",
       "invalid type"},
      {"{\"type\":\"compaction\",\"id\":\"a\"," + ts +
           ",\"summary\":\"s\",\"first_kept_entry_id\":\"b\",\"tokens_before\":1,\"from_plugin\":null}",
       "invalid type"},
      {"{\"type\":\"compaction\",\"id\":\"a\"," + ts +
           ",\"summary\":\"s\",\"first_kept_entry_id\":\"b\",\"tokens_before\":-1}",
       "invalid"},
      {"{\"type\":\"thinking_level_change\",\"id\":\"a\"," + ts + ",\"thinking_level\":\"maximum\"}",
       "unknown variant `maximum`"},
      {"{\"type\":\"thinking_level_change\",\"id\":\"a\"," + ts + ",\"thinking_level\":\"XHIGH\"}",
       "unknown variant `XHIGH`"},
      {"{\"type\":\"session_info\",\"id\":\"a\",\"timestamp\":\"yesterday\"}", "RFC 3339"},
      {"{\"type\":\"session_info\",\"id\":7," + ts + "}", "invalid type"},
      {"{\"type\":\"session_info\",\"id\":\"a\"," + ts + "} x", "trailing"},
      {"{\"type\":\"message\",\"id\":\"a\"," + ts + ",\"message\":{\"role\":\"robot\"}}", "unknown variant `robot`"},
  };
  for (const auto& c : cases)
    EXPECT_NE(read_error(c.text).find(c.error_contains), std::string::npos) << c.text << " -> " << read_error(c.text);

  // Deep nesting is refused by the JSON reader (the entry counting as the first level).
  auto nested = [&](int depth) {
    // The entry object takes one level, which leaves depth - 1 for the arrays: nested(127) has 126
    // brackets on each side and nested(129) has 128.
    std::string data(depth - 1, '[');
    data += std::string(depth - 1, ']');
    return "{\"type\":\"custom\",\"id\":\"a\"," + ts + ",\"custom_type\":\"x\",\"data\":" + data + "}";
  };
  EXPECT_NO_THROW(parse_session_entry(nested(127)));
  EXPECT_THROW(parse_session_entry(nested(129)), ReadError);
}

// Objects nested `levels` deep, the outermost counting as 1.
nlohmann::json nested_object(int levels) {
  // The empty object is level 1 and each pass wraps it once more, so nested_object(3) is
  // {"a":{"a":{}}}.
  nlohmann::json tree = nlohmann::json::object();
  for (int i = 1; i < levels; ++i) tree = nlohmann::json{{"a", tree}};
  return tree;
}

// Whatever is written reads back. Tool-call arguments sit four levels down
// (entry, message, content, block) and are kept up to 123 levels; data sits one
// level down and is kept up to 126. Deeper values are kept as their JSON text.
// The provider clients read arguments nested up to 127 levels.
TEST(SessionEntryJson, ValuesTooDeepForTheReaderAreWrittenAsText) {
  // The arguments start at the fifth level of the text, so 123 levels end at 4 + 123 = 127, while
  // 124 would reach 128.
  auto tool_call = [](int levels) -> SessionEntry {
    types::AssistantMessage m;
    m.content.push_back(types::AssistantContent::ToolCall{"c1", "read", nested_object(levels)});
    return SessionEntry::Message{base_at_fixed_time("a"), m};
  };
  // Data starts at the second level: 1 + 126 = 127 is kept, 1 + 127 = 128 is not.
  auto custom = [](int levels) -> SessionEntry {
    return SessionEntry::Custom{base_at_fixed_time("a"), "x", nested_object(levels)};
  };
  auto arguments = [](const SessionEntry& e) {
    const auto& m = std::get<types::AssistantMessage>(e.as<SessionEntry::Message>()->message.value);
    return std::get<types::AssistantContent::ToolCall>(m.content[0].value).arguments;
  };
  auto data = [](const SessionEntry& e) { return *e.as<SessionEntry::Custom>()->data; };
  struct Case {
    std::function<SessionEntry(int)> make;
    std::function<nlohmann::json(const SessionEntry&)> value;
    int levels;
    bool kept;
  };
  const Case cases[] = {
      {tool_call, arguments, 1, true},    {tool_call, arguments, 123, true},  {tool_call, arguments, 124, false},
      {tool_call, arguments, 127, false}, {tool_call, arguments, 500, false}, {custom, data, 126, true},
      {custom, data, 127, false},
  };
  for (const auto& c : cases) {
    SessionEntry entry = c.make(c.levels);
    SessionEntry back;
    ASSERT_NO_THROW(back = parse_session_entry(to_json_text(entry))) << c.levels;
    if (c.kept) {
      EXPECT_EQ(back, entry) << c.levels;
    } else {
      // The value comes back as a JSON string holding the serialized object, so it is compared
      // with text; the entry as a whole no longer equals the original.
      EXPECT_EQ(c.value(back), core::json::to_text(nested_object(c.levels))) << c.levels;
    }
  }
}

TEST(EntryId, GeneratedIdsAreEightRandomHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    EntryId id = EntryId::generate();
    ASSERT_EQ(id.str().size(), 8u);
    for (char c : id.str()) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id.str());
  }
  // Eight hex digits give about 4.3 billion ids, so even one repeat among 1000 is rare. The bound
  // tolerates up to nine repeats, so chance does not fail the test.
  EXPECT_GT(seen.size(), 990u);
}

}  // namespace
}  // namespace tamsu::session
