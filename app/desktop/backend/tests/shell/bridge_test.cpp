/*
 * Exercises the path between the page and the program: a message's text is read against the token,
 * its arguments are repaired and handed on, and replies and events are turned into text for the
 * page. It also checks which addresses count as the application's own page and which files an
 * asset request may reach. The messages are built as raw JSON text where member order, escapes or
 * broken syntax matter. File tests work in a temporary folder with real links, since the result
 * depends on canonical paths.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tamsu/desktop/shell/assets.hpp"
#include "tamsu/desktop/shell/bridge.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::shell {
namespace {

TEST(Bridge, MessagesAreTakenOnlyWithTheScriptsToken) {
  const std::string token = bridge_token();
  EXPECT_EQ(token.size(), 32u);
  // Each call makes a new token, so a caller must keep the one it put into the script.
  EXPECT_NE(token, bridge_token());
  EXPECT_THAT(bridge_script(token, "main"), ::testing::HasSubstr('"' + token + '"'));

  const auto message =
      read_bridge_message(nlohmann::json{{"token", token}, {"name", "desktop_chat_state"}, {"args", {{"a", 1}}}}.dump(),
                          token)
          .message;
  ASSERT_TRUE(message);
  EXPECT_EQ(message->name, "desktop_chat_state");
  EXPECT_EQ(message->args.to_tree(), nlohmann::json::parse(R"({"a":1})"));
  // Without arguments the command gets an empty object; the arguments come whatever the members' order.
  const auto bare = read_bridge_message(R"({"token":")" + token + R"(","name":"desktop_chat_state"})", token).message;
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->args.to_tree(), nlohmann::json::object());
  const auto first = read_bridge_message(R"({"args":[1,2],"token":")" + token + R"(","name":"x"})", token).message;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->args.to_tree(), nlohmann::json::parse("[1,2]"));

  std::string other = token;
  // Swaps the first character for a different one, so the token keeps its length but cannot match.
  other[0] = other[0] == '0' ? '1' : '0';
  struct Case {
    std::string text;
    std::string refusal;
  };
  // The order of the checks shows here: syntax first, then the token, then the command's name. The
  // last row has no token either, yet is refused for its comma; column 28 is the bracket that
  // follows it.
  const Case cases[] = {
      {nlohmann::json{{"token", other}, {"name", "x"}}.dump(), std::string(kForeignMessage)},
      {nlohmann::json{{"name", "x"}}.dump(), std::string(kForeignMessage)},
      {"[1]", std::string(kForeignMessage)},
      {nlohmann::json{{"token", token}, {"name", 5}}.dump(), "the command bridge's message names no command"},
      // Text that is no JSON is not blamed on the page it came from.
      {"not json", "the command bridge could not read the message: expected ident at line 1 column 2"},
      {R"({"name":"x","args":{"a":[1,]}})",
       "the command bridge could not read the message: trailing comma at line 1 column 28"},
  };
  for (const Case& c : cases) {
    const BridgeRead read = read_bridge_message(c.text, token);
    EXPECT_FALSE(read.message) << c.text;
    EXPECT_EQ(read.refusal, c.refusal) << c.text;
  }
}

TEST(Bridge, ArgumentsNoRecordCanHoldAreRepairedWhereTheyStand) {
  // As the page's JSON.stringify writes them: an unpaired surrogate as its
  // escape, and a part nested past the readers' bound beside what is kept.
  const std::string token = bridge_token();
  std::string deep;
  // Each round opens an object and an array, so the part is 600 levels deep around a single
  // string.
  for (int i = 0; i < 300; ++i) deep += R"({"a":[)";
  deep += R"("x")";
  for (int i = 0; i < 300; ++i) deep += "]}";
  const std::string text = R"({"token":")" + token + R"(","name":"desktop_chat_sync_apply","args":{"request":)" +
                           R"({"messages":[{"id":"m1","text":"a\ud800b\udc00\ud83d\ude00","parts":[)" + deep +
                           R"(,"kept"],"more":)" + deep + R"(},{"id":"m2","text":"fine"}]}}})";
  const BridgeRead read = read_bridge_message(text, token);
  ASSERT_TRUE(read.message) << read.refusal;
  const nlohmann::json args = read.message->args.to_tree();
  const nlohmann::json& first = args["request"]["messages"][0];
  // In the raw string the escapes reach the reader unprocessed. The two lone surrogates become
  // U+FFFD each, while the valid pair d83d de00 joins into U+1F600.
  EXPECT_EQ(first["text"], "a\uFFFDb\uFFFD\U0001F600");
  EXPECT_EQ(first["parts"][1], "kept");
  // Kept down to the bound, left out below it.
  EXPECT_TRUE(core::json::nests_as_deep_as(first["parts"][0].dump(), 100));
  // The arguments are wrapped in an object again, so the level they had inside the message counts
  // towards the bound.
  EXPECT_FALSE(core::json::nests_as_deep_as(nlohmann::json{{"args", args}}.dump()));
  EXPECT_EQ(args["request"]["messages"][1], nlohmann::json({{"id", "m2"}, {"text", "fine"}}));
}

TEST(Bridge, RepliesAndPages) {
  // A successful body is already JSON text and goes in as it is, whereas an error is plain text
  // and must be quoted and escaped.
  EXPECT_EQ(bridge_reply_text({true, R"({"a":[1]})"}), R"({"ok":true,"value":{"a":[1]}})");
  EXPECT_EQ(bridge_reply_text({false, "URL \"x\" is required"}), R"({"ok":false,"error":"URL \"x\" is required"})");
  for (std::string_view uri : {"tamsu://localhost", "tamsu://localhost/", "tamsu://localhost/index.html?a=1"}) {
    EXPECT_TRUE(is_app_page(uri)) << uri;
  }
  // The first address shares its opening characters with the real one, so the host has to be
  // matched to its end.
  for (std::string_view uri : {"tamsu://localhost.evil/", "tamsu://other/", "https://localhost/",
                               "tamsu-asset://localhost/x", "about:blank"}) {
    EXPECT_FALSE(is_app_page(uri)) << uri;
  }
  // The guard before the call makes the script do nothing on a page that has not defined the
  // receiver.
  EXPECT_EQ(event_script("tamsu://call-window-visibility", nlohmann::json{{"folded", true}}),
            R"(window.__TAMSU_EMIT__ && window.__TAMSU_EMIT__("tamsu://call-window-visibility", {"folded":true});)");
}

TEST(AssetScope, ServesOnlyRegularFilesWhoseCanonicalPathIsInsideAnAllowedFolder) {
  tamsu::testing::TempDir dir("assets");
  const auto allowed = dir.path() / "attachments";
  tamsu::testing::write_text(allowed / "a" / "photo.png", "png");
  tamsu::testing::write_text(dir.path() / "secret.txt", "secret");
  // This folder's name begins with the allowed folder's name, which a plain comparison of string
  // prefixes would let through.
  tamsu::testing::write_text(dir.path() / "attachments-other" / "x.txt", "x");
  std::filesystem::create_symlink(dir.path() / "secret.txt", allowed / "link-out");
  std::filesystem::create_symlink(allowed / "a" / "photo.png", dir.path() / "link-in");

  AssetScope scope;
  EXPECT_FALSE(scope.resolve(allowed / "a" / "photo.png"));  // nothing allowed yet
  EXPECT_EQ(scope.allow(allowed), std::nullopt);
  // A returned value is the failure here; nullopt above means the folder was allowed.
  EXPECT_TRUE(scope.allow(dir.path() / "missing"));

  const auto canonical = std::filesystem::canonical(allowed / "a" / "photo.png");
  EXPECT_EQ(scope.resolve(allowed / "a" / "photo.png"), canonical);
  EXPECT_EQ(scope.resolve(dir.path() / "link-in"), canonical);  // a link from outside to a file inside
  // In turn: a link leading out, a climb through "..", a folder instead of a file, the similarly
  // named neighbour, a file that does not exist, and a relative path.
  for (const auto& refused :
       {allowed / "link-out", allowed / ".." / "secret.txt", allowed / "a", dir.path() / "attachments-other" / "x.txt",
        allowed / "missing.png", std::filesystem::path("attachments/a/photo.png")}) {
    EXPECT_FALSE(scope.resolve(refused)) << refused;
  }
}

}  // namespace
}  // namespace tamsu::desktop::shell
