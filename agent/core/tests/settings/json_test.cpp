/*
 * Checks how a Settings record is read from JSON text and written back. Tests feed literal text to
 * parse and compare single fields or the whole record; some write the record again and read that
 * text to show that nothing is lost. Rejected inputs go through parse_error, which turns the
 * exception into its message so that it can be searched. The tests share only constants and small
 * helpers, so they do not depend on each other's order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tamsu/core/error.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/settings/json.hpp"
#include "tamsu/core/settings/settings.hpp"

namespace {

using tamsu::core::IoError;
using namespace tamsu::core::settings;
namespace json = tamsu::core::json;

// Exact file text of an untouched record, down to the indentation and the lack of a final newline.
// Unset fields such as project_name appear as null, while execution_mode, agent_name and the
// enabled switches are left out. A change to the written fields, their order or their defaults has
// to be made here and in the size check below.
constexpr std::string_view kDefaultText = R"({
  "project_name": null,
  "project_context": null,
  "project_system_prompt": null,
  "project_shared_sources": [],
  "compaction": {
    "reserve_tokens": 16384,
    "keep_recent_tokens": 20000
  },
  "retry": {
    "max_retries": 3,
    "base_delay_ms": 2000,
    "max_delay_ms": 60000
  },
  "default_provider": null,
  "default_model": null,
  "default_thinking": null,
  "tools": null,
  "extensions": [],
  "skills": [],
  "disabled_skills": [],
  "prompts": [],
  "packages": [],
  "enable_skill_commands": true,
  "models": null,
  "providers": null,
  "compatibility_mode": false,
  "update_check": {
    "ttl_hours": 24
  },
  "storage": {
    "root_dir": null,
    "db_path": null,
    "artifacts_dir": null
  }
})";

Settings parse(std::string_view text) { return Settings::parse_result(text); }

// Returns the message of the IoError that parsing raises. Input that parses gives "no error",
// which lacks the text the callers look for and so fails their checks. An exception of another
// type is not caught and fails the test by itself.
std::string parse_error(std::string_view text) {
  try {
    parse(text);
  } catch (const IoError& e) {
    // This has to be EXPECT: the ASSERT macros return without a value and do not compile in a
    // function that returns a string.
    EXPECT_EQ(e.kind(), IoError::Kind::InvalidData);
    return e.what();
  }
  return "no error";
}

// Writes through a plain json::Writer, without the line breaks and indents of
// to_settings_file_text, so that tests can search for fragments without regard to layout.
std::string compact(const Settings& s) {
  std::string out;
  json::Writer w(out);
  write_settings(w, s);
  return out;
}

TEST(SettingsJson, DefaultRecordWritesTheKnownFileText) {
  std::string text = to_settings_file_text(Settings{});
  EXPECT_EQ(text, kDefaultText);
  EXPECT_EQ(text.size(), 726u);
  // The text has 36 lines, so 35 line feeds mean that none follows the closing brace.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 35);
}

TEST(SettingsJson, EmptyObjectAndDefaultTextReadAsDefaults) {
  EXPECT_EQ(parse("{}"), Settings{});
  // Blanks around the top-level value are accepted; other text after it is an error, as the "{} x"
  // case below shows.
  EXPECT_EQ(parse(" \n{}\n "), Settings{});
  EXPECT_EQ(parse(kDefaultText), Settings{});
}

// Camel-case keys go in and snake-case keys must come out, so the record keeps no trace of the
// spelling that was read.
TEST(SettingsJson, SecondSpellingsReadAndWriteBackAsSnakeCase) {
  Settings s = parse(R"({"executionMode": "yolo", "projectName": "x", "projectContext": "c",
      "projectSystemPrompt": "p", "agentName": "Ada", "projectSharedSources": [{"label": "wiki"}],
      "disabledSkills": ["a"], "enableSkillCommands": false, "compatibilityMode": true,
      "updateCheck": {"ttlHours": 6}, "storage": {"rootDir": "/r", "dbPath": "~/db.sqlite", "artifactsDir": "/a"}})");
  EXPECT_EQ(s.execution_mode, ExecutionMode::Yolo);
  EXPECT_EQ(s.project_name, "x");
  EXPECT_EQ(s.project_context, "c");
  EXPECT_EQ(s.project_system_prompt, "p");
  EXPECT_EQ(s.agent_name, "Ada");
  ASSERT_EQ(s.project_shared_sources.size(), 1u);
  EXPECT_EQ(s.project_shared_sources[0].label, "wiki");
  EXPECT_EQ(s.disabled_skills, std::vector<std::string>{"a"});
  EXPECT_FALSE(s.enable_skill_commands);
  EXPECT_TRUE(s.compatibility_mode);
  // The update_check object gives only ttlHours, so the switch keeps its default of true.
  EXPECT_TRUE(s.update_check.enabled);
  EXPECT_EQ(s.update_check.ttl_hours, 6u);
  EXPECT_EQ(s.storage.db_path, "~/db.sqlite");  // kept as written, no expansion

  std::string text = compact(s);
  EXPECT_EQ(text.find("executionMode"), std::string::npos);
  EXPECT_EQ(text.find("ttlHours"), std::string::npos);
  EXPECT_EQ(text.find("dbPath"), std::string::npos);
  // rfind with position 0 can match only at the start, which makes this a prefix test. It also
  // fixes execution_mode as the first key and project_name as the second.
  EXPECT_EQ(text.rfind(R"({"execution_mode":"yolo","project_name":"x",)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("agent_name":"Ada")"), std::string::npos);
  // The input did not give the enabled switch, so it is not written either: ttl_hours stands alone
  // between the braces.
  EXPECT_NE(text.find(R"("update_check":{"ttl_hours":6})"), std::string::npos);
  EXPECT_NE(text.find(R"("storage":{"root_dir":"/r","db_path":"~/db.sqlite","artifacts_dir":"/a"})"),
            std::string::npos);
  EXPECT_EQ(parse(text), s);
}

// Unknown values may be nested, and the reader has to consume them whole to find the next key.
// Since the record does not keep them, reading and saving a file loses them.
TEST(SettingsJson, UnknownKeysAreSkippedAndDropped) {
  // No second spelling for these four: the camel-case forms are unknown keys.
  Settings s = parse(R"({"defaultModel": "m", "defaultProvider": "p", "defaultThinking": "high",
      "colorTheme": "pink", "extra": {"nested": [1, {"a": null}]}, "more": [true]})");
  EXPECT_EQ(s, Settings{});
  EXPECT_EQ(to_settings_file_text(s), kDefaultText);
}

TEST(SettingsJson, PartialNestedRecordsKeepTheirDefaults) {
  // 4294967295 is the largest u32; one more is refused in the table of rejected inputs.
  Settings s = parse(R"({"compaction": {"enabled": false}, "retry": {"max_retries": 4294967295}})");
  EXPECT_FALSE(s.compaction.enabled);
  EXPECT_EQ(s.compaction.reserve_tokens, 16384u);
  EXPECT_EQ(s.compaction.keep_recent_tokens, 20000u);
  EXPECT_EQ(s.retry.max_retries, 4294967295u);
  EXPECT_EQ(s.retry.base_delay_ms, 2000u);
  EXPECT_TRUE(s.retry.enabled);

  // This is 2^64 - 1, the top of the u64 range. A double holds only 53 bits of precision, so the
  // value survives only if integers are never read through floating point.
  Settings big = parse(R"({"compaction": {"reserve_tokens": 18446744073709551615}})");
  EXPECT_EQ(big.compaction.reserve_tokens, 18446744073709551615u);
}

// Null leaves an optional field without a value, while an empty list or string is a value and must
// still be there after writing. The merge depends on the difference: an empty tools list in a
// project replaces the global list.
TEST(SettingsJson, NullEmptyAndSetAreDistinct) {
  Settings unset = parse(R"({"tools": null, "models": null, "project_name": null})");
  EXPECT_FALSE(unset.tools.has_value());
  EXPECT_FALSE(unset.project_name.has_value());

  Settings empty = parse(R"({"tools": [], "models": [], "providers": [], "project_name": ""})");
  ASSERT_TRUE(empty.tools.has_value());
  EXPECT_TRUE(empty.tools->empty());
  EXPECT_EQ(empty.project_name, "");
  std::string text = compact(empty);
  EXPECT_NE(text.find(R"("tools":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("models":[],"providers":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("project_name":"")"), std::string::npos);

  // The reader keeps repeated items as they stand; removing duplicates is left to the merge.
  Settings dup = parse(R"({"extensions": ["a", "a"]})");
  EXPECT_EQ(dup.extensions, (std::vector<std::string>{"a", "a"}));
}

TEST(SettingsJson, ModelsProvidersAndPackagesRoundTrip) {
  Settings s = parse(R"({
    "models": [{"id": "m1", "provider": "openai"},
               {"id": "m2", "name": "Two", "provider": "p", "api": "openai-completions", "base_url": "http://x",
                "context_window": 1000, "max_tokens": 10, "reasoning": true, "input": ["text", "image"]}],
    "providers": [{"name": "openai", "headers": {"X-A": "1", "X-A": "2", "X-B": "b"}}],
    "packages": ["npm:foo", {"source": "git:host/repo", "skills": ["one"]}]})");
  // ASSERT ends the test here if the list is unset or has another length, because the next lines
  // dereference it and index into it.
  ASSERT_TRUE(s.models && s.models->size() == 2);
  EXPECT_EQ((*s.models)[1].input, (std::vector<std::string>{"text", "image"}));
  ASSERT_TRUE(s.providers && s.providers->size() == 1);
  // X-A is given twice and the last value, 2, wins. Header names are map keys, unlike the fields
  // of a record, where a repeat is an error.
  std::map<std::string, std::string> headers{{"X-A", "2"}, {"X-B", "b"}};
  EXPECT_EQ((*s.providers)[0].headers, headers);
  ASSERT_EQ(s.packages.size(), 2u);
  EXPECT_EQ(s.packages[0], PackageEntry("npm:foo"));
  ASSERT_TRUE(s.packages[1].is_filter());
  EXPECT_EQ(s.packages[1].source(), "git:host/repo");

  std::string text = compact(s);
  // m1 gave only id and provider, so the other seven fields are written as null.
  EXPECT_NE(text.find(R"({"id":"m1","name":null,"provider":"openai","api":null,"base_url":null,)"
                      R"("context_window":null,"max_tokens":null,"reasoning":null,"input":null})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"name":"openai","base_url":null,"api_key_env":null,"api":null,)"
                      R"("headers":{"X-A":"2","X-B":"b"}})"),
            std::string::npos)
      << text;
  // A filter writes only the lists it was given, here skills, with no null for the others. An
  // entry read from a plain string is written as a plain string again.
  EXPECT_NE(text.find(R"("packages":["npm:foo",{"source":"git:host/repo","skills":["one"]}])"), std::string::npos)
      << text;
  EXPECT_EQ(parse(text), s);
  EXPECT_EQ(parse(to_settings_file_text(s)), s);
}

TEST(SettingsJson, RejectedInputsFailTheWholeRead) {
  struct Case {
    std::string_view text;
    std::string_view message;  // part of the error text
  };
  // Both spellings of a key count as one field, so project_name with projectName is a duplicate
  // even though the first value is null. Null is accepted only for optional fields, not for lists,
  // switches or nested records. Numbers written with a fraction or an exponent are not integers,
  // so 2000.0 and 2e3 fail although their values are whole. The last row shows that the value of
  // an unknown key must still be well-formed JSON.
  const Case cases[] = {
      {"", "Failed to parse settings JSON: "},
      {"   ", "Failed to parse settings JSON: "},
      {"{", "Failed to parse settings JSON: "},
      {"{} x", "Failed to parse settings JSON: "},
      {"[]", "expected struct Settings"},
      {"null", "expected struct Settings"},
      {R"({"execution_mode": "YOLO"})", "unknown variant `YOLO`, expected one of `safety`, `yolo`"},
      {R"({"executionMode": "yolo", "execution_mode": "yolo"})", "duplicate field `execution_mode`"},
      {R"({"update_check": {}, "updateCheck": {}})", "duplicate field `update_check`"},
      {R"({"project_name": null, "projectName": "x"})", "duplicate field `project_name`"},
      {R"({"storage": {"db_path": "a", "dbPath": "b"}})", "duplicate field `db_path`"},
      {R"({"updateCheck": {"ttl_hours": 1, "ttlHours": 2}})", "duplicate field `ttl_hours`"},
      {R"({"skills": [], "skills": []})", "duplicate field `skills`"},
      {R"({"compaction": null})", "invalid type: unit value, expected struct CompactionConfig"},
      {R"({"extensions": null})", "invalid type: unit value, expected a sequence"},
      {R"({"enable_skill_commands": null})", "invalid type: unit value, expected a boolean"},
      {R"({"retry": {"max_retries": 4294967296}})", "u32"},
      {R"({"retry": {"base_delay_ms": 2000.0}})", "invalid type: floating point `2000.0`, expected u64"},
      {R"({"retry": {"base_delay_ms": -1}})", "u64"},
      {R"({"retry": {"base_delay_ms": 2e3}})", "u64"},
      {R"({"compaction": {"reserve_tokens": 18446744073709551616}})", "Failed to parse settings JSON: "},
      {R"({"compaction": {"reserve_tokens": "5"}})", "expected u64"},
      {R"({"extensions": ["a", 1]})", "expected a string"},
      {R"({"providers": [{"name": "p", "headers": {"a": 1}}]})", "expected a string"},
      {R"({"packages": [{"skills": []}]})", "missing field `source`"},
      {R"({"packages": [5]})", "PackageEntry"},
      {R"({"packages": [null]})", "PackageEntry"},
      {R"({"models": [{"id": "m"}]})", "missing field `provider`"},
      {R"({"models": [{"provider": "p"}]})", "missing field `id`"},
      {R"({"providers": [{"api": "x"}]})", "missing field `name`"},
      {R"({"project_shared_sources": [{"path": "/x"}]})", "missing field `label`"},
      {R"({"unknown": "unterminated)", "Failed to parse settings JSON: "},
  };
  for (const auto& c : cases) {
    std::string message = parse_error(c.text);
    // The common prefix must open the message and the text of the case must follow somewhere. Rows
    // that list only the prefix check that the input fails, not in what way.
    EXPECT_EQ(message.rfind("Failed to parse settings JSON: ", 0), 0u) << c.text << " -> " << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << c.text << " -> " << message;
  }
}

TEST(SettingsJson, ParseErrorsNameLineAndColumn) {
  EXPECT_NE(parse_error("{\n  \"retry\": 5\n}").find("at line 2 column"), std::string::npos)
      << parse_error("{\n  \"retry\": 5\n}");
  // The very first character is wrong here, which shows that columns count from 1 too.
  EXPECT_NE(parse_error("x").find("at line 1 column 1"), std::string::npos) << parse_error("x");
}

}  // namespace
