// A canonical agent session held only in the canonical store becomes a local
// session whose entries hold its conversation: requests under their canonical
// ids, final answers after them; nothing the desktop chat wrote itself, no
// fork snapshot rows, no notices and no open or failed answers.

#include "tamsu/desktop/canonical_sessions/canonical_seed.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/agent_store_fixture.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/desktop/canonical_sessions/attachment_storage_dir.hpp"
#include "tamsu/runtime/desktop/attachments.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/runtime/desktop/transcript.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::canonical_sessions::canonical_seed {
namespace {

using nlohmann::json;
using testing_support::AgentStoreTest;

// A 1x1 PNG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x04\x00"
    "\x00\x00\xb5\x1c\x0c\x02\x00\x00\x00\x0b\x49\x44\x41\x54\x78\xda\x63\x64\x60\x00\x00\x00\x06\x00\x02\x30\x81"
    "\xd0\x2f\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    68);

// Of the nine messages only m1, m2 and m6 may become entries. Each of the others carries a trait
// that should keep it out: m3 failed, m4 is still processing, m5 is a system notice, m6b is a fork
// snapshot row, m7 came from the desktop chat and m8 is blank.
class SeedTest : public AgentStoreTest {
 protected:
  SeedTest() {
    add_identity({.id = "agent:cloud-self:acct_me"});
    add_session({.id = "cloud-chat", .primary = "agent:cloud-self:acct_me"});
    {
      // add_session always writes the title 'T', so the one the local session should take as its
      // name is set here.
      auto st = conn_.prepare("UPDATE sessions SET title = 'Trip plans' WHERE id = 'cloud-chat'");
      st.run();
    }
    // An answer in the cloud transport. Time follows the sequence, so m2 is at 2000 ms, and every
    // answer names m1 as its parent.
    const auto agent = [](std::string id, std::int64_t seq, std::string text, std::string status) {
      return Message{.id = std::move(id),
                     .session_id = "cloud-chat",
                     .sequence_num = seq,
                     .created_at_ms = 1000 * seq,
                     .sender_identity_id = "agent:cloud-self:acct_me",
                     .sender_role = "owned-agent",
                     .message_kind = "agent-turn",
                     .content_text = std::move(text),
                     .parent_message_id = "m1",
                     .status = std::move(status),
                     .source_transport = "cloud-self-agent"};
    };
    // A request from human:me, by the defaults of Message. Its event id is the message id behind
    // "cloud:", so m6 gets "cloud:m6".
    const auto user = [](std::string id, std::int64_t seq, std::string text, std::string transport) {
      // Built before the id is moved into the message, since the moved-from string can't be relied
      // on afterwards.
      std::string event = "cloud:" + id;
      return Message{.id = std::move(id),
                     .session_id = "cloud-chat",
                     .sequence_num = seq,
                     .created_at_ms = 1000 * seq,
                     .content_text = std::move(text),
                     .source_transport = std::move(transport),
                     .source_event_id = std::move(event)};
    };
    // Stored out of time order: the entries follow the times.
    add_message(agent("m2", 2, "Lisbon, in May.", "complete"));
    add_message(user("m1", 1, "Where should we go?", "cloud-self-agent"));
    add_message(agent("m3", 3, "", "failed"));
    add_message(agent("m4", 4, "Still thinking", "processing"));
    add_message({.id = "m5",
                 .session_id = "cloud-chat",
                 .sequence_num = 5,
                 .created_at_ms = 5000,
                 .sender_identity_id = "agent:cloud-self:acct_me",
                 .sender_role = "system",
                 .message_kind = "agent-model-change",
                 .content_text = "Switched model to m2"});
    add_message(user("m6", 6, "And for how long?", "cloud-self-agent"));
    // Shares sequence, time and sender with m6, so its position can't exclude it; the snapshot
    // transport marks it as inherited.
    add_message(user("m6b", 6, "Inherited from the parent", "canonical-fork-snapshot"));
    add_message(user("m7", 7, "Book it", "desktop-chat-ui"));
    // Only spaces and no attachments, so there is nothing to ask.
    add_message(user("m8", 8, "   ", "cloud-self-agent"));
  }

  // The part of an entry the tests compare; the defaulted equality lets whole vectors be checked
  // at once.
  struct Row {
    std::string id;
    std::string role;
    std::string text;
    std::int64_t at_ms;
    bool operator==(const Row&) const = default;
  };
  // Reads the local session back as rows in stored order, skipping entries that aren't messages.
  // An entry with no content, or whose first block isn't text, throws and so fails the test.
  static std::vector<Row> entries(std::string_view id, std::vector<std::string>* parents = nullptr) {
    auto store = runtime::desktop::open_sessions_db();
    std::vector<Row> out;
    for (const auto& row : session::get_entries(store, id)) {
      const auto entry = session::parse_entry(row);
      const auto* m = entry.as<session::SessionEntry::Message>();
      if (!m) continue;
      // Recorded before the role is looked at, so a message of some other role would still show up
      // here and make parents longer than the returned rows.
      if (parents) parents->push_back(m->base.parent_id ? m->base.parent_id->str() : "<root>");
      if (const auto* u = std::get_if<core::types::UserMessage>(&m->message.value)) {
        out.push_back({m->base.id.str(), "user", std::get<core::types::ContentBlock::Text>(u->content.at(0).value).text,
                       u->timestamp});
      } else if (const auto* a = std::get_if<core::types::AssistantMessage>(&m->message.value)) {
        // The id is left blank so that expected rows need not name it; requests keep theirs
        // because it must equal the canonical id.
        out.push_back({"", "assistant", std::get<core::types::AssistantContent::Text>(a->content.at(0).value).text,
                       a->timestamp});
      }
    }
    return out;
  }
};

TEST_F(SeedTest, TheConversationBecomesTheLocalSessionsEntriesOnce) {
  auto seeded = seed_local_session_from_canonical("cloud-chat", "/work/here", {"local", "m1"});
  ASSERT_TRUE(seeded.ok()) << seeded.error();
  EXPECT_TRUE(*seeded);
  std::vector<std::string> parents;
  // m2 was inserted before m1, yet the entries run by time: 1000, 2000, 6000.
  const std::vector<Row> expected = {{"m1", "user", "Where should we go?", 1000},
                                     {"", "assistant", "Lisbon, in May.", 2000},
                                     {"m6", "user", "And for how long?", 6000}};
  EXPECT_EQ(entries("cloud-chat", &parents), expected);
  // One chain, the request at its root.
  ASSERT_EQ(parents.size(), 3U);
  EXPECT_EQ(parents[0], "<root>");
  EXPECT_EQ(parents[1], "m1");
  // The third entry should hang from the answer, whose id the test doesn't know, so it is only
  // checked not to be a second root.
  EXPECT_NE(parents[2], "<root>");

  auto store = runtime::desktop::open_sessions_db();
  const auto row = session::get_session(store, "cloud-chat");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->cwd, "/work/here");
  EXPECT_EQ(row->name.value_or(""), "Trip plans");
  EXPECT_EQ(row->entry_count, 3);

  // Held now: a second call writes nothing.
  auto again = seed_local_session_from_canonical("cloud-chat", "/work/here", {"local", "m1"});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(*again);
  EXPECT_EQ(entries("cloud-chat").size(), 3U);
}

TEST_F(SeedTest, TheRequestAboutToRunIsLeftToItsTurn) {
  // The last argument is matched against the event id, so "cloud:m6" leaves out m6, while m1 and
  // its answer are still seeded.
  auto seeded = seed_local_session_from_canonical("cloud-chat", "/w", {"local", "m1"}, "cloud:m6");
  ASSERT_TRUE(seeded.ok()) << seeded.error();
  EXPECT_TRUE(*seeded);
  const std::vector<Row> expected = {{"m1", "user", "Where should we go?", 1000},
                                     {"", "assistant", "Lisbon, in May.", 2000}};
  EXPECT_EQ(entries("cloud-chat"), expected);
}

// Three ways to have nothing to seed: no such canonical session, a group session, and an agent
// session whose one message came from the desktop chat itself. Each is a success with the value
// false, not an error, and no empty local session may be left behind.
TEST_F(SeedTest, NothingIsWrittenWithoutAnAgentConversation) {
  add_session({.id = "group:g1", .kind = "group"});
  add_message({.id = "g1", .session_id = "group:g1", .content_text = "hello all", .source_transport = "cloud-group"});
  add_session({.id = "only-pending"});
  add_message({.id = "p1", .session_id = "only-pending", .content_text = "Hi", .source_transport = "desktop-chat-ui"});
  for (const char* id : {"missing", "group:g1", "only-pending"}) {
    auto seeded = seed_local_session_from_canonical(id, "/w", {"local", "m1"});
    ASSERT_TRUE(seeded.ok()) << id << ": " << seeded.error();
    EXPECT_FALSE(*seeded) << id;
    auto store = runtime::desktop::open_sessions_db();
    EXPECT_FALSE(session::get_session(store, id)) << id;
  }
}

// Tests of requests with attachments. Files under root_ may go with a request, files under
// elsewhere_ may not. The session names a primary identity whose row is never added; the seeding
// doesn't need it here.
class SeedImagesTest : public AgentStoreTest {
 protected:
  SeedImagesTest() {
    add_session({.id = "pics", .primary = "agent:cloud-self:acct_me"});
    // The APP_DATA_DIR override is a member and already in force when this body runs, so the
    // folder is made inside app_data_.
    auto root = canonical_sessions::attachment_storage_dir();
    EXPECT_TRUE(root.ok());
    if (root.ok()) root_ = *root;
  }
  // Stores one request whose attachment records sit under the "attachments" key of content_json,
  // at 1000 ms times its sequence number.
  void request(std::string id, std::int64_t seq, std::string text, const json& attachments) {
    add_message({.id = std::move(id),
                 .session_id = "pics",
                 .sequence_num = seq,
                 .created_at_ms = 1000 * seq,
                 .content_text = std::move(text),
                 .content_json = json{{"attachments", attachments}}.dump(),
                 .source_transport = "cloud-self-agent"});
  }

  // The order matters: the override reads this folder's path, and members are destroyed in
  // reverse, so the variable is restored before the folder is removed.
  tamsu::testing::TempDir app_data_{"app-data"};
  core::env::ScopedOverride app_data_env_{"APP_DATA_DIR", app_data_.path().string()};
  tamsu::testing::TempDir elsewhere_{"elsewhere"};
  std::filesystem::path root_;
};

TEST_F(SeedImagesTest, ARequestsImagesHeldInTheAttachmentFolderGoWithItAsInATurnRunHere) {
  const auto stored = root_ / "cloud" / "view.png";
  tamsu::testing::write_text(stored, kPng);
  const auto outside = elsewhere_.path() / "secret.png";
  tamsu::testing::write_text(outside, kPng);
  const auto not_an_image = root_ / "notes.png";
  tamsu::testing::write_text(not_an_image, "just text");
  // Only the first record should count as an image. The others fail for different reasons: a path
  // outside the folder, text behind a .png name, a picture declared as a file, and a record with
  // no local path.
  request("r1", 1, "What is this?",
          json::array({{{"kind", "image"}, {"name", "view.png"}, {"localPath", stored.string()}},
                       {{"kind", "image"}, {"name", "secret.png"}, {"localPath", outside.string()}},
                       {{"kind", "image"}, {"name", "notes.png"}, {"localPath", not_an_image.string()}},
                       {{"kind", "file"}, {"name", "view copy.png"}, {"localPath", stored.string()}},
                       {{"kind", "image"}, {"name", "not downloaded"}, {"attachmentId", "att_1"}}}));
  // Only a picture: it still is a request.
  request("r2", 2, "", json::array({{{"kind", "image"}, {"name", "view.png"}, {"localPath", stored.string()}}}));
  // Nothing of it can be read here: no entry.
  request("r3", 3, " ", json::array({{{"kind", "image"}, {"name", "secret.png"}, {"localPath", outside.string()}}}));

  auto seeded = seed_local_session_from_canonical("pics", "/w", {"local", "m1"});
  ASSERT_TRUE(seeded.ok()) << seeded.error();
  ASSERT_TRUE(*seeded);

  auto store = runtime::desktop::open_sessions_db();
  // What the model gets: the text and the one readable image of each request.
  std::vector<std::pair<std::string, std::vector<std::string>>> users;
  // Collects each request's id with its images as "type data". Entries that aren't user messages
  // are passed over, and r3 would appear here if it had been written.
  for (const auto& row : session::get_entries(store, "pics")) {
    const auto entry = session::parse_entry(row);
    const auto* m = entry.as<session::SessionEntry::Message>();
    const auto* u = m ? std::get_if<core::types::UserMessage>(&m->message.value) : nullptr;
    if (!u) continue;
    std::vector<std::string> images;
    for (const auto& block : u->content) {
      if (const auto* image = std::get_if<core::types::ContentBlock::Image>(&block.value)) {
        images.push_back(image->mime_type + " " + image->data);
      }
    }
    users.emplace_back(m->base.id.str(), std::move(images));
  }
  const std::string png = "image/png " + core::text::encode_base64(kPng);
  // r2 has no text but still gets an entry for its picture; r3 has neither text nor a readable
  // image and is absent.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {{"r1", {png}}, {"r2", {png}}};
  EXPECT_EQ(users, expected);

  // What the transcript shows: each request with its picture's record.
  const auto messages = runtime::desktop::load_session_messages(store, "pics");
  ASSERT_EQ(messages.size(), 2U);
  for (const auto& message : messages) {
    // r1 was stored with five records, but only the one for the image that went with it is shown.
    ASSERT_EQ(message.attachments.size(), 1U) << message.text;
    EXPECT_EQ(message.attachments[0].kind, "image");
    EXPECT_EQ(message.attachments[0].local_path.value_or(""), stored.string());
  }
}

// Checks which files a request may bring along and how their text reaches the model. Of the six
// records in r1, the picture, the notes and the crafted file are accepted. The file elsewhere, the
// link to it and the missing file are dropped without failing the seeding.
TEST_F(SeedImagesTest, ARequestsOtherFilesHeldInTheAttachmentFolderAreExpandedAsInATurnRunHere) {
  const auto notes = root_ / "cloud" / "notes.txt";
  tamsu::testing::write_text(notes, "alpha beta gamma");
  const auto secret = elsewhere_.path() / "secret.txt";
  tamsu::testing::write_text(secret, "top secret");
  const auto link = root_ / "link.txt";
  // The link's own path lies inside the folder while its target doesn't, so comparing path text
  // alone would let the outside file in.
  std::filesystem::create_symlink(secret, link);
  // A stored name that reads as a second reference to a file elsewhere.
  const auto crafted = root_ / ("x\n@" + secret.string());
  tamsu::testing::write_text(crafted, "crafted");
  const auto stored = root_ / "view.png";
  tamsu::testing::write_text(stored, kPng);
  request("r1", 1, "Summarise these",
          json::array({{{"kind", "image"}, {"name", "view.png"}, {"localPath", stored.string()}},
                       {{"kind", "file"}, {"name", "notes.txt"}, {"localPath", notes.string()}},
                       {{"kind", "file"}, {"name", "secret.txt"}, {"localPath", secret.string()}},
                       {{"kind", "file"}, {"name", "link.txt"}, {"localPath", link.string()}},
                       {{"kind", "file"}, {"name", "crafted"}, {"localPath", crafted.string()}},
                       {{"kind", "file"}, {"name", "missing.txt"}, {"localPath", (root_ / "missing.txt").string()}}}));
  // Only a file: it still is a request.
  request("r2", 2, "", json::array({{{"kind", "file"}, {"name", "notes.txt"}, {"localPath", notes.string()}}}));

  auto seeded = seed_local_session_from_canonical("pics", "/w", {"local", "m1"});
  ASSERT_TRUE(seeded.ok()) << seeded.error();
  ASSERT_TRUE(*seeded);

  auto store = runtime::desktop::open_sessions_db();
  // What the model gets after each request: the expansion of the file held in the folder, nothing from elsewhere.
  std::vector<std::string> contexts;
  // Expanded files are held in custom entries of their own type rather than in the user message.
  // They are marked as not displayed, so the text is there without being shown as a message.
  for (const auto& row : session::get_entries(store, "pics")) {
    const auto entry = session::parse_entry(row);
    const auto* custom = entry.as<session::SessionEntry::CustomMessage>();
    if (!custom || custom->custom_type != runtime::desktop::kAttachmentContextType) continue;
    EXPECT_FALSE(custom->display);
    std::string context;
    for (const auto& block : custom->content) {
      // Blocks are joined so that the searches cover the whole context, however it was split.
      if (const auto* t = std::get_if<core::types::ContentBlock::Text>(&block.value)) context += t->text;
    }
    EXPECT_EQ(context.find("top secret"), std::string::npos) << context;
    contexts.push_back(std::move(context));
  }
  // One context for each request, not for each file: those of r1 share contexts[0], and r2 has
  // contexts[1].
  ASSERT_EQ(contexts.size(), 2U);
  for (const auto& context : contexts) EXPECT_NE(context.find("alpha beta gamma"), std::string::npos) << context;
  // The word is the content of the crafted file and not part of its path, so finding it shows that
  // this file was opened, and not the one its name points to.
  EXPECT_NE(contexts[0].find("crafted"), std::string::npos) << "the crafted name is read as itself: " << contexts[0];

  // What the transcript shows: the records of what went with each request, in the request's order.
  const auto messages = runtime::desktop::load_session_messages(store, "pics");
  ASSERT_EQ(messages.size(), 2U);
  std::vector<std::vector<std::string>> shown;
  for (const auto& message : messages) {
    std::vector<std::string> names;
    for (const auto& a : message.attachments) names.push_back(a.kind + " " + a.name);
    shown.push_back(std::move(names));
  }
  // The crafted file is listed by the last part of its path, secret.txt, and not by its recorded
  // name "crafted". That entry is therefore not the outside file of the same name, which must stay
  // out of the list.
  const std::vector<std::vector<std::string>> expected = {
      {"image view.png", "file notes.txt", "file " + crafted.filename().string()}, {"file notes.txt"}};
  EXPECT_EQ(shown, expected);
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::canonical_seed
