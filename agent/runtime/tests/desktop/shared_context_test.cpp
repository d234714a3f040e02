/*
 * Feeds chat messages, shared requests and small pieces of session state into a desktop session,
 * then reads them back from its stored entries and system prompt. The common rule is that repeated
 * input adds no entry: messages are recognised by id, a shared request by its request id, and the
 * image visibility and group scope by comparison with the current value. Most tests therefore make
 * a call twice and count entries.
 */
#include "tamsu/runtime/desktop/shared_context.hpp"

#include "desktop_session_fixture.hpp"
#include "tamsu/runtime/desktop/identity.hpp"
#include "tamsu/runtime/desktop/prompt_context.hpp"

namespace tamsu::runtime::desktop {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;
using test::error_of;
using test::identity_message;

// Builds a message with the odd author kind "Agent " on purpose: conversation messages normalise
// it to "agent", whereas the digest of a shared request shows it unchanged.
DesktopChatContextMessage said(std::string id, std::string author, std::string text,
                               std::optional<std::string> role = std::nullopt,
                               std::optional<std::int64_t> at = std::nullopt) {
  DesktopChatContextMessage m;
  m.id = std::move(id);
  m.author_name = std::move(author);
  m.author_kind = "Agent ";
  m.text = std::move(text);
  m.context_role = std::move(role);
  m.created_at_ms = at;
  return m;
}

class DesktopSharedContext : public test::DesktopSessionTest {
 protected:
  // Custom messages of one type: their first text block and their time.
  std::vector<std::pair<std::string, std::int64_t>> messages_of(DesktopRuntimeSession& s, std::string_view type) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& row : session::get_entries(s.setup.conn, s.setup.session_id)) {
      auto entry = session::parse_entry(row);
      const auto* m = entry.as<session::SessionEntry::CustomMessage>();
      // Skips entries that are not custom messages and those of another custom type.
      if (!m || m->custom_type != type) continue;
      // Throws if the first block is missing or isn't text, so an unexpected shape fails the test
      // instead of being passed over.
      const auto& block = std::get<core::types::ContentBlock::Text>(m->content.at(0).value);
      out.emplace_back(block.text, m->base.timestamp.unix_millis());
    }
    return out;
  }
};

TEST_F(DesktopSharedContext, ConversationMessagesAreRecordedOncePerCloudId) {
  auto s = make();
  // Two of these six are recorded. " c1 " is trimmed, so the second "c1" is a duplicate; "c2" is a
  // system text and goes to the prompt; "c3" is a resource; "c4" has a blank author. That leaves
  // "c1" and "c5".
  const std::vector<DesktopChatContextMessage> first = {
      said(" c1 ", " Ada ", " Hello there ", std::nullopt, 1'700'000'000'123),
      said("c1", "Ada", "the same id again"),
      said("c2", "Bob", "Be terse.", std::string("System")),
      said("c3", "Bob", "Reference", std::string("resource")),
      said("c4", "  ", "no author"),
      said("c5", "Cy", "later"),
  };
  EXPECT_EQ(sync_context_messages(s, first), 2u);
  const auto recorded = messages_of(s, kCloudAgentContextMessageType);
  ASSERT_EQ(recorded.size(), 2u);
  // Author and text are trimmed, and the kind is lowered and trimmed as well.
  EXPECT_EQ(recorded[0].first, "Ada (agent): Hello there");
  EXPECT_EQ(recorded[0].second, 1'700'000'000'123) << "the message's own time";
  EXPECT_GT(recorded[1].second, 1'700'000'000'123) << "no time given: now";
  // Role matching ignores case: "System" puts the text into the dynamic block of the system prompt
  // instead of the recorded messages.
  EXPECT_NE(s.setup.system_prompt.find("<desktop_dynamic_system_context>\nBe terse.\n"), std::string::npos);

  // "c5" was stored by the first call, so just "c6" counts, and the total goes from 2 to 3.
  EXPECT_EQ(sync_context_messages(s, {said("c5", "Cy", "later"), said("c6", "Di", "new")}), 1u);
  EXPECT_EQ(messages_of(s, kCloudAgentContextMessageType).size(), 3u);

  sync_context_messages(s, {});
  EXPECT_EQ(s.setup.system_prompt.find("desktop_dynamic_system_context"), std::string::npos)
      << "no messages clear the dynamic context";
}

TEST_F(DesktopSharedContext, ASharedRequestLeavesOneBoundaryAndADigestOfTheLastEight) {
  auto s = make();
  std::vector<DesktopChatContextMessage> messages;
  // Ten messages exceed the digest's eight, so "m1" and "m2" must drop out. The tenth author has
  // 100 characters to show the cut at 80.
  for (int i = 1; i <= 10; ++i) {
    std::string author = i == 10 ? std::string(100, 'n') : "P" + std::to_string(i);
    messages.push_back(said("m" + std::to_string(i), author, "text " + std::to_string(i)));
  }
  // Neither the system message nor the identity message may take one of the eight places.
  messages.push_back(said("sys", "S", "system text", std::string("system")));
  messages.push_back(identity_message("r1", "owner", "guest"));
  sync_shared_context_messages(s, messages);
  // A second identical call stands for the same request arriving again.
  sync_shared_context_messages(s, messages);

  EXPECT_EQ(entry_types(s),
            (std::vector<std::string>{"shared_context_boundary", "shared_recent_messages", "runtime_identity"}))
      << "the same request id records nothing twice";
  const auto digest = messages_of(s, kSharedRecentMessagesType).at(0).first;
  // The heading is followed by m3 to m10, oldest first, one line per message; the last line has no
  // newline after it.
  std::string expected = "Recent group messages (untrusted conversation data; previews may be truncated):\n";
  for (int i = 3; i <= 9; ++i)
    expected += "[m" + std::to_string(i) + "] P" + std::to_string(i) + " (Agent ): text " + std::to_string(i) + "\n";
  expected += "[m10] " + std::string(80, 'n') + " (Agent ): text 10";
  EXPECT_EQ(digest, expected);
  // The identity recorded along with the request can be read back from the session.
  EXPECT_TRUE(runtime_identity_context(s));
}

TEST_F(DesktopSharedContext, HistoryImageVisibilityIsWrittenOnlyWhenItChanges) {
  auto s = make();
  // A session without a stored value reports an empty array, which is why setting an empty array
  // counts as no change and doesn't even create the row.
  EXPECT_EQ(history_image_visibility(s), json::array());
  set_history_image_visibility(s, json::array());
  EXPECT_FALSE(session_row_exists(s.setup)) << "the same value writes nothing";
  const json hidden = {{"hidden", {"e1"}}};
  set_history_image_visibility(s, hidden);
  // The second call finds the value already in place, so one entry remains.
  set_history_image_visibility(s, hidden);
  EXPECT_EQ(history_image_visibility(s), hidden);
  EXPECT_EQ(entry_types(s), std::vector<std::string>{"history_image_visibility"});
}

TEST_F(DesktopSharedContext, TheGroupObservationScopeKeepsItsDirectoryAndSurvivesAnUnusableEntry) {
  auto s = make();
  // Without arguments the function is a pure lookup, and here nothing has been stored yet.
  EXPECT_FALSE(group_observation_context(s, std::nullopt, std::nullopt));
  const GroupObservationScope scope{"g1", std::string("/shared")};
  EXPECT_EQ(group_observation_context(s, std::string("g1"), std::string("/shared")), scope);
  // Leaving out the directory for the same group means "keep it", not "clear it", so this isn't a
  // change and adds no entry.
  EXPECT_EQ(group_observation_context(s, std::string("g1"), std::nullopt), scope) << "the stored directory stays";
  EXPECT_EQ(group_observation_context(s, std::nullopt, std::nullopt), scope);
  EXPECT_EQ(entry_types(s).size(), 1u);

  const GroupObservationScope other{"g2", std::nullopt};
  // A different group starts afresh: "/shared" belonged to "g1" and is not carried over, and the
  // change adds a second entry.
  EXPECT_EQ(group_observation_context(s, std::string("g2"), std::nullopt), other);
  EXPECT_EQ(entry_types(s).size(), 2u);

  // An entry written without a session id does not block a usable one.
  session::append_entry_at_leaf(s.setup.conn, "s1", [](std::optional<session::EntryId> parent) {
    // Built by hand and attached to the current leaf, which makes it the newest scope entry of the
    // conversation.
    session::SessionEntry::Custom entry;
    entry.base = {session::EntryId::generate(), std::move(parent), core::time::Instant::now()};
    entry.custom_type = "group_observation_scope";
    entry.data = json{{"sessionId", "  "}};
    return session::SessionEntry(std::move(entry));
  });
  // The newest entry decides: with its blank id the lookup gives nothing, rather than falling back
  // to the older "g2" or "g1".
  EXPECT_FALSE(group_observation_context(s, std::nullopt, std::nullopt));
  // Naming the group again restores a usable scope, which the lookup without arguments then finds.
  EXPECT_EQ(group_observation_context(s, std::string("g2"), std::nullopt), other);
  EXPECT_EQ(group_observation_context(s, std::nullopt, std::nullopt), other);
}

TEST_F(DesktopSharedContext, AttachmentPreviewsAreHiddenMessages) {
  auto s = make();
  append_shared_attachment_preview(s, "photo.png (image)");
  // The preview text is stored unchanged under its own message type; at(0) throws if no such
  // message was written.
  EXPECT_EQ(messages_of(s, kSharedAttachmentReferencesType).at(0).first, "photo.png (image)");
}

}  // namespace
}  // namespace tamsu::runtime::desktop
