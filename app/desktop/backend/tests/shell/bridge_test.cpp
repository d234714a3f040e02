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
  EXPECT_NE(token, bridge_token());
  EXPECT_THAT(bridge_script(token, "main"), ::testing::HasSubstr('"' + token + '"'));

  const auto message = read_bridge_message(
      nlohmann::json{{"token", token}, {"name", "desktop_chat_state"}, {"args", {{"a", 1}}}}.dump(), token);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->name, "desktop_chat_state");
  EXPECT_EQ(message->args.to_tree(), nlohmann::json::parse(R"({"a":1})"));

  std::string other = token;
  other[0] = other[0] == '0' ? '1' : '0';
  for (const std::string& text :
       {nlohmann::json{{"token", other}, {"name", "x"}}.dump(), nlohmann::json{{"name", "x"}}.dump(),
        nlohmann::json{{"token", token}, {"name", 5}}.dump(), std::string("not json"), std::string("[1]")}) {
    EXPECT_FALSE(read_bridge_message(text, token)) << text;
  }
}

TEST(Bridge, RepliesAndPages) {
  EXPECT_EQ(bridge_reply_text({true, R"({"a":[1]})"}), R"({"ok":true,"value":{"a":[1]}})");
  EXPECT_EQ(bridge_reply_text({false, "URL \"x\" is required"}), R"({"ok":false,"error":"URL \"x\" is required"})");
  for (std::string_view uri : {"tamsu://localhost", "tamsu://localhost/", "tamsu://localhost/index.html?a=1"}) {
    EXPECT_TRUE(is_app_page(uri)) << uri;
  }
  for (std::string_view uri : {"tamsu://localhost.evil/", "tamsu://other/", "https://localhost/",
                               "tamsu-asset://localhost/x", "about:blank"}) {
    EXPECT_FALSE(is_app_page(uri)) << uri;
  }
  EXPECT_EQ(event_script("tamsu://call-window-visibility", nlohmann::json{{"folded", true}}),
            R"(window.__TAMSU_EMIT__ && window.__TAMSU_EMIT__("tamsu://call-window-visibility", {"folded":true});)");
}

TEST(AssetScope, ServesOnlyRegularFilesWhoseCanonicalPathIsInsideAnAllowedFolder) {
  tamsu::testing::TempDir dir("assets");
  const auto allowed = dir.path() / "attachments";
  tamsu::testing::write_text(allowed / "a" / "photo.png", "png");
  tamsu::testing::write_text(dir.path() / "secret.txt", "secret");
  tamsu::testing::write_text(dir.path() / "attachments-other" / "x.txt", "x");
  std::filesystem::create_symlink(dir.path() / "secret.txt", allowed / "link-out");
  std::filesystem::create_symlink(allowed / "a" / "photo.png", dir.path() / "link-in");

  AssetScope scope;
  EXPECT_FALSE(scope.resolve(allowed / "a" / "photo.png"));  // nothing allowed yet
  EXPECT_EQ(scope.allow(allowed), std::nullopt);
  EXPECT_TRUE(scope.allow(dir.path() / "missing"));

  const auto canonical = std::filesystem::canonical(allowed / "a" / "photo.png");
  EXPECT_EQ(scope.resolve(allowed / "a" / "photo.png"), canonical);
  EXPECT_EQ(scope.resolve(dir.path() / "link-in"), canonical);  // a link from outside to a file inside
  for (const auto& refused :
       {allowed / "link-out", allowed / ".." / "secret.txt", allowed / "a", dir.path() / "attachments-other" / "x.txt",
        allowed / "missing.png", std::filesystem::path("attachments/a/photo.png")}) {
    EXPECT_FALSE(scope.resolve(refused)) << refused;
  }
}

}  // namespace
}  // namespace tamsu::desktop::shell
