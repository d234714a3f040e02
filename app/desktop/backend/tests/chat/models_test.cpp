/*
 * Fixes the exact JSON text of the chat view models. The comparisons are on strings, not on parsed
 * values, so key order, key spelling and the choice between null, empty and absent are all part of
 * what is checked; reordering fields breaks these tests.
 */
#include "tamsu/desktop/chat/models.hpp"

#include <gtest/gtest.h>

namespace tamsu::desktop::chat {
namespace {

TEST(ChatViewModels, ChatStateWritesEveryKeyWithEmptyListsAndAFullActiveSession) {
  // Only a few fields are set, so the rest show how defaults are written: "" for text, [] for
  // lists and {} for the failure map, with no key left out.
  DesktopChatState state;
  state.cwd = "/home/u";
  state.active_session_id = "draft:local-chat";
  state.active_session.id = "draft:local-chat";
  state.active_session.draft = true;
  state.local_agent.label = "Tamsu";
  const std::string text = to_json_text(state);
  EXPECT_TRUE(text.starts_with(R"({"cwd":"/home/u","activeSessionId":"draft:local-chat","sessions":[],)"
                               R"("projects":[],"activeSession":{"id":"draft:local-chat","cwd":"",)"))
      << text;
  // The start and end are compared as whole runs of text; the draft flag lies between them and is
  // searched for on its own.
  EXPECT_NE(text.find(R"("draft":true,)"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"("localAgent":{"label":"Tamsu","systemPrompt":"","loadedSkills":[],)"
                             R"("loadedTools":[],"loadedPlugins":[],"identityFiles":[],"defaultProvider":"",)"
                             R"("defaultModel":"","workspaceRoot":"","lastActivities":[]},"modelOptions":[],)"
                             R"("slashCommands":[],"modelListFailures":{}})"))
      << text;
  // A provider whose list could not be read says why.
  state.model_list_failures["xai"] = "The provider refused the saved key.";
  EXPECT_TRUE(to_json_text(state).ends_with(
      R"("slashCommands":[],"modelListFailures":{"xai":"The provider refused the saved key."}})"));
}

TEST(ChatViewModels, AbsentSizesAndTypesAreWrittenAsNull) {
  // An empty size is written as null and not as 0, so a reader can tell an unknown size from an
  // empty file.
  EXPECT_EQ(to_json_text(DesktopArtifactDirectoryEntry{"a", "/a", "folder", true, std::nullopt}),
            R"({"name":"a","path":"/a","kind":"folder","isDirectory":true,"sizeBytes":null})");
  EXPECT_EQ(to_json_text(DesktopArtifactDirectoryEntry{"b", "/b", "file", false, 7}),
            R"({"name":"b","path":"/b","kind":"file","isDirectory":false,"sizeBytes":7})");
  EXPECT_EQ(to_json_text(DesktopChatArtifactPreviewLine{3, "x"}), R"({"number":3,"text":"x"})");
  // Each of the three optional fields keeps its key when empty; the next case fills all three in
  // the same order.
  EXPECT_EQ(to_json_text(DesktopStoredChatAttachment{"/p", "p", "file", std::nullopt, std::nullopt, std::nullopt}),
            R"({"path":"/p","name":"p","kind":"file","mimeType":null,"formatLabel":null,"sizeBytes":null})");
  EXPECT_EQ(to_json_text(DesktopStoredChatAttachment{"/p.png", "p.png", "image", "image/png", "PNG", 1}),
            R"({"path":"/p.png","name":"p.png","kind":"image","mimeType":"image/png","formatLabel":"PNG",)"
            R"("sizeBytes":1})");
}

}  // namespace
}  // namespace tamsu::desktop::chat
