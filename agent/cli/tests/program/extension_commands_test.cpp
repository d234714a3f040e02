/*
 * Checks how a typed slash command is recognised and how a plugin's JSON reply becomes something
 * to show. parse_command_invocation splits the text into name and arguments,
 * command_outcome_from_result picks one outcome for a reply of loose shape, and into_text renders
 * that outcome. The last test covers running a command when the registry has no plugin host behind
 * it.
 */
#include "tamsu/cli/program/extension_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tamsu/runtime/extensions/plugin_session.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace tamsu::cli::program {
namespace {

using nlohmann::json;

TEST(CommandInvocation, SplitsNameAndArguments) {
  using Result = std::optional<std::pair<std::string, std::optional<std::string>>>;
  // The outer optional is empty when the text is no command at all; the inner one is empty when a
  // command has no arguments.
  const std::vector<std::pair<std::string, Result>> cases = {
      {"  /deploy   prod now  ", Result{{"deploy", "prod now"}}},
      {"/deploy", Result{{"deploy", std::nullopt}}},
      {"/deploy\xe3\x80\x80x", Result{{"deploy", "x"}}},  // an ideographic space splits too
      {"/", std::nullopt},
      {"/   ", std::nullopt},
      {"deploy", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_command_invocation(text), expected) << text;
}

// Builds a fresh outcome for each call and goes through the same two steps a plain-text caller
// would: choose the outcome, then render it.
std::optional<std::string> text_of(std::string_view command, const json& result) {
  return command_outcome_from_result(command, result).into_text();
}

TEST(CommandResults, EachShapeBecomesItsOutcomeAndText) {
  // A row fixes both the structured outcome and its text, because the text may say less: the
  // prompt's resume token, for one, is not in it.
  struct Case {
    json result;
    ExtensionCommandOutcome outcome;
    std::optional<std::string> text;
  };
  // The rows show the fallbacks. A menu without a title takes the command's name, an item without
  // a label takes its value, and an item blank in both is dropped. Texts such as detail, note and
  // resume are trimmed, and a blank one counts as absent. A value of the wrong type is skipped, so
  // a numeric message gives way to text. A reply that fits no shape is shown as its JSON.
  const std::vector<Case> cases = {
      {json::parse(R"({"menu":{"items":[{"value":"a"},{"label":" ","value":""}]}})"),
       {outcome::Menu{"pick", "pick", {{"a", "a", std::nullopt}}}},
       "pick\n  1. a"},
      {json::parse(R"({"menu":{"title":"Choose","items":[{"label":"One","value":"1","detail":" first "}]}})"),
       {outcome::Menu{"pick", "Choose", {{"One", "1", "first"}}}},
       "Choose\n  1. One — first"},
      // An empty or blank menu is no menu: the plain rendering follows.
      {json::parse(R"({"menu":{"items":[]},"message":"none"})"), {outcome::Text{"none"}}, "none"},
      {json::parse(R"({"prompt":{"resume":" r1 ","lines":["a",3,"b"],"inputLabel":5,"input_label":"Name"}})"),
       {outcome::Prompt{{"pick", "pick", {"a", "b"}, "r1", std::nullopt, std::nullopt}}},
       "pick\na\nb"},
      {json::parse(R"({"prompt":{"resume":"r","title":"T","input_label":"Name"}})"),
       {outcome::Prompt{{"pick", "T", {}, "r", "Name", std::nullopt}}},
       "T\n\nName:"},
      {json::parse(R"({"prompt":{"resume":"  "}})"),
       {outcome::Text{json::parse(R"({"prompt":{"resume":"  "}})").dump(2)}},
       json::parse(R"({"prompt":{"resume":"  "}})").dump(2)},
      {json::parse(R"({"dispatch":{"text":"run tests","note":"  "},"message":"Queued"})"),
       {outcome::Dispatch{"run tests", "Queued"}},
       "Queued\nrun tests"},
      {json::parse(R"({"dispatch":" go "})"), {outcome::Dispatch{"go", std::nullopt}}, "go"},
      {json::parse(R"({"activate_agent":{"agentId":"  helper  "}})"),
       {outcome::ActivateAgent{"helper", std::nullopt}},
       "Activate agent: helper"},
      {json::parse(R"({"activateAgent":"a1","note":"Switched"})"),
       {outcome::ActivateAgent{"a1", "Switched"}},
       "Switched"},
      {json(42), {outcome::Text{"42"}}, "42"},
      {json::parse(R"({"message":"Done","text":"x"})"), {outcome::Text{"Done"}}, "Done"},
      {json::parse(R"({"message":3,"text":"x"})"), {outcome::Text{"x"}}, "x"},
      {json("  spaced  "), {outcome::Text{"  spaced  "}}, "  spaced  "},
      {json(nullptr), {outcome::Nothing{}}, std::nullopt},
      // Both a menu and a dispatch: the menu wins.
      {json::parse(R"({"menu":{"items":[{"value":"v"}]},"dispatch":"go"})"),
       {outcome::Menu{"pick", "pick", {{"v", "v", std::nullopt}}}},
       "pick\n  1. v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.dump());
    // The command name is passed in because it serves as the default title.
    EXPECT_EQ(command_outcome_from_result("pick", c.result), c.outcome);
    EXPECT_EQ(text_of("pick", c.result), c.text);
  }
}

TEST(CommandResults, WithoutAPluginHostARegisteredCommandIsAnError) {
  // The registry knows the name "deploy" but has no host to run it.
  runtime::extensions::ExtensionCommandRegistry registry({}, nullptr, {"deploy"}, nullptr);
  EXPECT_TRUE(is_registered(registry, "/deploy now"));
  EXPECT_FALSE(is_registered(registry, "/other"));
  // An unregistered name is not an error: the empty result tells the caller that the text was not
  // a command for this registry.
  EXPECT_EQ(testing::run_sync(execute_text_structured(registry, "/other")), std::nullopt);
  try {
    testing::run_sync(execute_text_structured(registry, "/deploy"));
    // Reached only if nothing was thrown. FAIL records the failure and returns, so a silent
    // success cannot pass.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "extension command runtime is not available");
  }
}

}  // namespace
}  // namespace tamsu::cli::program
