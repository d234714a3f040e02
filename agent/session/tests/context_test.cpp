/*
 * Builds small sessions and checks the context made from their active path: which messages stay
 * visible after compactions and boundaries, which images and attachments are replaced, which model
 * and thinking level hold, and how tokens are estimated. Tests that need a store append through
 * `Chain`, which links each entry to the one before; the image and attachment tests pass entry
 * vectors to `build_context_from_entries` instead. `texts` flattens a context to one string per
 * message, so order, kind and content are compared in one step. Sharing of entries between reads
 * is checked by address.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "entry_builders.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/session/context.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/tokens.hpp"
#include "tamsu/session/tree.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::session {
namespace {

using ::tamsu::testing::TempDir;

using namespace testing;

// Appends entries as a chain, each under the one before.
class Chain {
 public:
  // Creates the session itself, so a test must not create the same one first. Only a reference to
  // the connection is held, so the connection has to outlive the chain.
  explicit Chain(sqlite::Connection& conn, std::string session = "s") : conn_(conn), session_(std::move(session)) {
    create_session_with_id(conn_, session_, "/w");
  }
  void add(SessionEntry entry) {
    // Whatever parent the builder set is overwritten, which is why tests pass `std::nullopt`. The
    // first entry becomes a root.
    if (last_) {
      entry.base().parent_id = EntryId(*last_);
    } else {
      entry.base().parent_id.reset();
    }
    last_ = entry.base().id.str();
    append_entry(conn_, session_, entry);
  }
  std::vector<EntryRef> path() { return active_path(conn_, session_); }
  SessionContext context() { return build_context(conn_, session_); }

 private:
  sqlite::Connection& conn_;
  std::string session_;
  // Id of the last entry added through this object. An entry appended by other means is not
  // noticed: a later `add` would hang under the older one and start a branch.
  std::optional<std::string> last_;
};

// Writes a message as its kind, a colon and its content. Each block ends in `|`, so block borders
// show: a text `a` followed by an image gives `user:a|<img>|`.
std::string text_of(const types::AgentMessage& m) {
  std::string out;
  auto blocks = [&](const std::vector<types::ContentBlock>& content) {
    for (const auto& b : content) {
      if (const auto* t = std::get_if<types::ContentBlock::Text>(&b.value)) {
        out += t->text;
      } else {
        out += "<img>";
      }
      out += "|";
    }
  };
  std::visit(
      [&](const auto& msg) {
        using T = std::decay_t<decltype(msg)>;
        // The branches must be `if constexpr`: the message types have different members, and a
        // plain `if` would have to compile each branch for every type.
        if constexpr (std::is_same_v<T, types::UserMessage>) {
          out = "user:";
          blocks(msg.content);
        } else if constexpr (std::is_same_v<T, types::AssistantMessage>) {
          out = "assistant:";
          // Only text parts are written, and without a `|`. A message that holds just a tool call
          // therefore comes out as `assistant:`.
          for (const auto& b : msg.content) {
            if (const auto* t = std::get_if<types::AssistantContent::Text>(&b.value)) out += t->text;
          }
        } else if constexpr (std::is_same_v<T, types::ToolResultMessage>) {
          out = "tool:";
          blocks(msg.content);
        } else if constexpr (std::is_same_v<T, types::CustomMessage>) {
          out = "custom:" + msg.custom_type + ":";
          blocks(msg.content);
        } else if constexpr (std::is_same_v<T, types::BranchSummaryMessage>) {
          out = "branch:" + msg.summary + ":" + msg.from_id;
        } else if constexpr (std::is_same_v<T, types::CompactionSummaryMessage>) {
          out = "summary:" + msg.summary + ":" + std::to_string(msg.tokens_before);
        } else {
          out = "other";
        }
      },
      m.value);
  return out;
}

std::vector<std::string> texts(const SessionContext& ctx) {
  std::vector<std::string> out;
  for (const auto& m : ctx.messages) out.push_back(text_of(*m));
  return out;
}

using Texts = std::vector<std::string>;

// The provider is the one `assistant_msg` uses, so in these tests only the model name tells a
// change entry from an answer.
SessionEntry model_change(const std::string& id, const std::string& model) {
  return SessionEntry::ModelChange{base(id, std::nullopt), "prov", model};
}
SessionEntry thinking(const std::string& id, ThinkingLevel level) {
  return SessionEntry::ThinkingLevelChange{base(id, std::nullopt), level};
}
// The content always holds one text and one image, so a withheld attachment is easy to tell from
// one passed through. `details` is what the list of names is made from.
SessionEntry attachment(const std::string& id, std::optional<nlohmann::json> details) {
  return SessionEntry::CustomMessage{base(id, std::nullopt),
                                     std::string(kDesktopAttachmentContent),
                                     {text_block("file body"), image_block()},
                                     false,
                                     std::move(details)};
}

TEST(BuildContext, EmptyPath) {
  auto conn = open_memory();
  create_session_with_id(conn, "s", "/w");
  // A session without entries and a session that does not exist both give the default context, not
  // an error.
  EXPECT_EQ(build_context(conn, "s"), SessionContext{});
  EXPECT_EQ(build_context(conn, "missing"), SessionContext{});
  auto state = active_path_context_state({});
  // With nothing on the path the estimate is a known 0, unlike the unknown (`std::nullopt`) that
  // can follow a compaction.
  EXPECT_EQ(state.estimated_context_tokens, 0u);
  EXPECT_FALSE(state.has_message_entries);
  EXPECT_FALSE(state.ends_with_compaction);
}

TEST(BuildContext, CompactionKeepsTheTailAndTheSettingsOfTheWholePath) {
  auto conn = open_memory();
  Chain chain(conn);
  chain.add(model_change("m1", "early-model"));
  chain.add(thinking("t1", ThinkingLevel::High));
  chain.add(user("u1", std::nullopt, "one", 1));
  chain.add(message("a1", std::nullopt, assistant_msg("reply one", 0, types::StopReason::Stop, "answer-model")));
  chain.add(user("u2", std::nullopt, "two"));
  chain.add(message("a2", std::nullopt, assistant_msg("reply two")));
  // Keeps from u2 on, so u1 and a1 are replaced by the summary `S`.
  chain.add(compaction("c1", std::nullopt, "S", "u2", 77));
  chain.add(SessionEntry::BranchSummary{base("b1", std::nullopt, 9), EntryId("x9"), "left", std::nullopt, false});
  chain.add(user("u3", std::nullopt, "three"));
  auto ctx = chain.context();
  // The summary comes first, then the kept tail u2 and a2, then what was added after the
  // compaction. The model and thinking entries give no message.
  EXPECT_EQ(texts(ctx), (Texts{"summary:S:77", "user:two|", "assistant:reply two", "branch:left:x9", "user:three|"}));
  // The latest answer, a2, was given by model-a, and that overrides the earlier model change and
  // a1's answer-model.
  EXPECT_EQ(ctx.model, (ModelInfo{"prov", "model-a"}));
  // t1 lies before the first kept entry, yet its level still holds: settings are read from the
  // whole path, not from the visible part.
  EXPECT_EQ(ctx.thinking_level, ThinkingLevel::High);
  // The summary and the branch summary carry their entries' times in milliseconds.
  EXPECT_EQ(std::get<types::BranchSummaryMessage>(ctx.messages[3]->value).timestamp, at(9).unix_millis());
  EXPECT_EQ(ctx, build_context_from_path(chain.path()));
}

TEST(BuildContext, CompactionWhoseKeptEntryIsUnknown) {
  auto conn = open_memory();
  Chain chain(conn);
  chain.add(model_change("m1", "before"));
  chain.add(user("u1", std::nullopt, "one"));
  chain.add(compaction("c1", std::nullopt, "S", "nowhere"));
  chain.add(user("u2", std::nullopt, "two"));
  auto ctx = chain.context();
  // With the kept entry unknown there is no tail to keep, so only the summary and what follows it
  // remain. The 100 is the default `tokens_before` of the builder.
  EXPECT_EQ(texts(ctx), (Texts{"summary:S:100", "user:two|"}));
  // No answer names a model here, so the change made before the compaction still counts.
  EXPECT_EQ(ctx.model, (ModelInfo{"prov", "before"}));
}

TEST(BuildContext, LaterBoundaryStartsTheVisibleHistory) {
  auto conn = open_memory();
  Chain chain(conn);
  chain.add(user("u1", std::nullopt, "one"));
  chain.add(custom("k1", std::nullopt, std::string(kSharedContextBoundary)));
  chain.add(user("u2", std::nullopt, "two"));
  chain.add(custom("k2", std::nullopt, std::string(kSharedContextBoundary)));
  chain.add(user("u3", std::nullopt, "three"));
  // The later of the two boundaries decides, so u2, which lies between them, is hidden as well.
  // The boundary entry itself gives no message.
  EXPECT_EQ(texts(chain.context()), (Texts{"user:three|"}));
  auto path = chain.path();
  // The disclosed part includes the boundary: k2 and u3, out of five rows.
  EXPECT_EQ(disclosed_path(path).size(), 2u);
  EXPECT_EQ(disclosed_path(path).front()->row().entry_id, "k2");
}

TEST(BuildContext, PayloadThatDoesNotReadFailsTheContext) {
  auto conn = open_memory();
  Chain chain(conn);
  chain.add(user("u1", std::nullopt, "one"));
  chain.add(user("u2", std::nullopt, "two"));
  // Valid JSON of a known type but without its message, so the fault shows when the entry is read
  // and not when the text is parsed. It is written straight to the table because `append_entry`
  // takes only whole entries.
  conn.exec("UPDATE entries SET payload = '{\"type\":\"message\"}' WHERE entry_id = 'u1';");
  try {
    build_context(conn, "s");
    // Without this the test would pass if nothing were thrown.
    ADD_FAILURE() << "no error";
  } catch (const EntryReadError& e) {
    // Column 18 is the closing brace, the last character of the 18-character payload, where the
    // missing field becomes certain.
    EXPECT_STREQ(e.what(), "entry u1 of session s does not read: missing field `message` at line 1 column 18");
    EXPECT_EQ(e.entry_id(), "u1");
    EXPECT_EQ(e.session_id(), "s");
  }
  // Working from the path or asking just for the thinking level does not step over the bad row
  // either; both fail.
  EXPECT_THROW(build_context_from_path(chain.path()), core::json::ReadError);
  EXPECT_THROW(active_path_explicit_thinking_level(conn, "s"), core::json::ReadError);
}

// A model may nest tool-call arguments as deep as the provider clients read
// them (127 levels); the entry holding them still reads back, so the session
// goes on.
TEST(BuildContext, ToolCallArgumentsNestedAsDeepAsTheClientsReadKeepTheSessionReadable) {
  nlohmann::json arguments = nlohmann::json::object();
  // The empty object is level 1 and the loop wraps it 126 times, which makes 127 levels.
  for (int i = 1; i < 127; ++i) arguments = nlohmann::json{{"a", arguments}};
  auto conn = open_memory();
  Chain chain(conn);
  chain.add(user("u1", std::nullopt, "one"));
  chain.add(message("a1", std::nullopt, tool_call_msg("read", arguments)));
  chain.add(message("t1", std::nullopt, tool_result_msg({text_block("result")})));
  chain.add(user("u2", std::nullopt, "two"));
  auto ctx = chain.context();
  // The second text is bare because `text_of` leaves out tool calls; the arguments are compared
  // separately below.
  ASSERT_EQ(texts(ctx), (Texts{"user:one|", "assistant:", "tool:result|", "user:two|"}));
  const auto& call = std::get<types::AssistantMessage>(ctx.messages[1]->value).content[0];
  // The call holds its arguments as JSON text, so they are compared with the written form of the
  // original value.
  EXPECT_EQ(std::get<types::AssistantContent::ToolCall>(call.value).arguments, core::json::to_text(arguments));
}

// Repeats hand out the entries and messages read before, not copies of them.
TEST(BuildContext, RepeatsShareWhatWasReadBefore) {
  auto conn = open_memory();
  Chain chain(conn);
  chain.add(user("u1", std::nullopt, "one"));
  chain.add(message("a1", std::nullopt, assistant_msg("reply")));
  // Read before the third entry is added, so there are older pointers to compare with after the
  // append.
  auto path = chain.path();
  auto first = chain.context();
  chain.add(user("u2", std::nullopt, "two"));
  auto again = chain.path();
  ASSERT_EQ(again.size(), 3u);
  // Addresses are compared, since equal content would also be found in a fresh copy.
  EXPECT_EQ(again[0].get(), path[0].get());
  EXPECT_EQ(again[1].get(), path[1].get());
  auto second = chain.context();
  ASSERT_EQ(second.messages.size(), 3u);
  EXPECT_EQ(second.messages[0].get(), first.messages[0].get());
  // The context's message is the very object inside the stored entry, so the path and the context
  // hold one copy between them.
  EXPECT_EQ(second.messages[1].get(), &std::get<SessionEntry::Message>(again[1]->entry().value).message);
}

// What was handed out stays valid after its connection, and the cache with it, is gone.
TEST(BuildContext, HandedOutEntriesAndMessagesOutliveTheConnection) {
  // Declared outside the block so that they live on when the connection is destroyed at its end.
  std::vector<EntryRef> path;
  SessionContext ctx;
  {
    auto conn = open_memory();
    Chain chain(conn);
    chain.add(user("u1", std::nullopt, "one"));
    chain.add(message("a1", std::nullopt, assistant_msg("reply")));
    path = chain.path();
    ctx = chain.context();
  }
  ASSERT_EQ(path.size(), 2u);
  EXPECT_EQ(path[1]->row().entry_id, "a1");
  // `entry()` is called here for the first time in this test after the connection has gone, so
  // reading an entry must need nothing but the row.
  EXPECT_EQ(path[1]->entry().base().id.str(), "a1");
  EXPECT_EQ(texts(ctx), (Texts{"user:one|", "assistant:reply"}));
}

TEST(BuildContext, RepeatAfterAppendSeesTheNewEntryAndOtherConnections) {
  // A file is needed because two connections have to see the same data; an in-memory database
  // belongs to one connection.
  TempDir dir;
  auto conn = open_db(dir / "sessions.db");
  auto other = open_db(dir / "sessions.db");
  Chain chain(conn);
  chain.add(user("u1", std::nullopt, "one"));
  EXPECT_EQ(texts(chain.context()), (Texts{"user:one|"}));
  chain.add(message("a1", std::nullopt, assistant_msg("reply")));
  EXPECT_EQ(texts(chain.context()), (Texts{"user:one|", "assistant:reply"}));
  // The parent is given by hand, as this append goes round the chain and must still extend its
  // path.
  append_entry(other, "s", user("u2", "a1", "from elsewhere"));
  // `conn` has read this session twice by now, so an answer kept from before would lack u2. The
  // commit of the other connection has to be noticed.
  EXPECT_EQ(texts(chain.context()), (Texts{"user:one|", "assistant:reply", "user:from elsewhere|"}));
  EXPECT_EQ(build_context(other, "s"), chain.context());
}

TEST(ImageVisibility, RulesOnUserMessages) {
  // For one entry the first rule counts, so the second rule for only-image has no effect. A rule
  // whose `entryId` is not a string matches nothing.
  auto rules = nlohmann::json::array({
      {{"entryId", "only-image"}, {"blocked", true}},
      {{"entryId", "image-and-text"}, {"blocked", true}},
      {{"entryId", "replaced"}, {"blocked", false}, {"text", "new words"}},
      {{"entryId", "only-image"}, {"text", "ignored: not the first rule"}},
      {{"entryId", 5}, {"blocked", true}},
  });
  // The last visibility entry that holds an array replaces earlier ones: `v` counts, `old` does
  // not, and `not-array` is passed over. That is why untouched keeps its image although `old`
  // blocks it.
  std::vector<SessionEntry> entries = {
      message("only-image", std::nullopt, types::UserMessage{{image_block()}, 0}),
      message("image-and-text", std::nullopt, types::UserMessage{{text_block("keep"), image_block()}, 0}),
      message("replaced", std::nullopt, types::UserMessage{{text_block("a"), image_block(), text_block("b")}, 0}),
      message("untouched", std::nullopt, types::UserMessage{{image_block()}, 0}),
      custom("old", std::nullopt, std::string(kHistoryImageVisibility),
             nlohmann::json::array({{{"entryId", "untouched"}, {"blocked", true}}})),
      custom("v", std::nullopt, std::string(kHistoryImageVisibility), rules),
      custom("not-array", std::nullopt, std::string(kHistoryImageVisibility), nlohmann::json::object()),
  };
  auto ctx = build_context_from_entries(entries);
  // only-image would be left empty, so it gets the placeholder, while image-and-text just loses
  // its image. In replaced, the texts `a` and `b` give way to one new text in front of the image.
  EXPECT_EQ(texts(ctx), (Texts{"user:" + std::string(kHistoryImagePlaceholder) + "|", "user:keep|",
                               "user:new words|<img>|", "user:<img>|"}));
  ASSERT_TRUE(image_visibility::apply(entries));

  // A rule that neither blocks nor gives text changes nothing, and nothing is copied.
  std::vector<SessionEntry> inert = {
      message("u", std::nullopt, types::UserMessage{{image_block()}, 0}),
      custom("v", std::nullopt, std::string(kHistoryImageVisibility),
             nlohmann::json::array({{{"entryId", "u"}, {"blocked", false}}, {{"entryId", "u"}, {"blocked", "yes"}}})),
  };
  // Neither `false` nor the string `"yes"` blocks; only a JSON `true` would.
  EXPECT_FALSE(image_visibility::apply(inert));
  EXPECT_EQ(texts(build_context_from_entries(inert)), (Texts{"user:<img>|"}));
}

TEST(AttachmentPass, OlderImagesAndAttachmentsAreWithheld) {
  // The last user message, u2, is the dividing line: attachments and tool images before it are
  // withheld, those after it are passed on whole.
  std::vector<SessionEntry> entries = {
      attachment("att0",
                 nlohmann::json{{"attachments",
                                 nlohmann::json::array({{{"name", "a.pdf"}, {"kind", "file"}, {"formatLabel", "PDF"}},
                                                        {{"name", "  "}, {"formatLabel", "PNG"}},
                                                        "junk"})}}),
      user("u1", std::nullopt, "first"),
      attachment("att1", nlohmann::json{{"attachments", nlohmann::json::array({{{"name", "b.txt"}, {"kind", " "}}})}}),
      message("t1", std::nullopt, tool_result_msg({image_block(), text_block("seen"), image_block()})),
      message("t2", std::nullopt, tool_result_msg({text_block("no images")})),
      attachment("att2", std::nullopt),
      attachment("att3", nlohmann::json{{"attachments", nlohmann::json::array()}}),
      user("u2", std::nullopt, "second"),
      attachment("att4", std::nullopt),
      message("t3", std::nullopt, tool_result_msg({image_block()})),
  };
  auto ctx = build_context_from_entries(entries);
  const std::string custom = "custom:" + std::string(kDesktopAttachmentContent) + ":";
  // att0 shows the fallbacks: a blank name and an item that is no object are both called
  // `attachment`, and a missing kind is left out. att1 has one item, so the heading is singular,
  // and its blank kind is dropped. att2 has no details and gets the bare heading; att3 has an
  // empty list and gets the plural one. The two images of t1 become one placeholder after its
  // text.
  EXPECT_EQ(
      texts(ctx),
      (Texts{custom + "Previous attachments:\n1. a.pdf (file, PDF)\n2. attachment (PNG)\n3. attachment|", "user:first|",
             custom + "Previous attachment:\n1. b.txt|", "tool:seen|" + std::string(kToolResultImagePlaceholder) + "|",
             "tool:no images|", custom + "Previous attachment|", custom + "Previous attachments:\n|", "user:second|",
             custom + "file body|<img>|", "tool:<img>|"}));
}

TEST(ThinkingLevel, LastExplicitChangeOnThePath) {
  auto conn = open_memory();
  Chain chain(conn);
  chain.add(user("u1", std::nullopt, "one"));
  // Without a change entry there is no level at all rather than a default, so callers can tell
  // `not set` from `set`.
  EXPECT_EQ(active_path_explicit_thinking_level(conn, "s"), std::nullopt);
  chain.add(thinking("t1", ThinkingLevel::Low));
  chain.add(thinking("t2", ThinkingLevel::Max));
  chain.add(user("u2", std::nullopt, "two"));
  // The later change wins, and the message after it does not matter.
  EXPECT_EQ(active_path_explicit_thinking_level(conn, "s"), ThinkingLevel::Max);
}

TEST(ContextState, EstimatesOnlyWithAUsableAnchorAfterACompaction) {
  auto conn = open_memory();
  Chain chain(conn);
  chain.add(user("u1", std::nullopt, "12345678"));  // 2 tokens
  // Before any compaction the text itself is counted: 8 characters at 4 per token make 2.
  auto state = active_path_context_state(chain.path());
  EXPECT_EQ(state.estimated_context_tokens, 2u);
  EXPECT_TRUE(state.has_message_entries);

  chain.add(compaction("c1", std::nullopt, "sum!", "u1"));
  state = active_path_context_state(chain.path());
  // After a compaction the size is unknown until an answer reports its usage, even though the
  // summary's text could be counted.
  EXPECT_EQ(state.estimated_context_tokens, std::nullopt);
  EXPECT_TRUE(state.ends_with_compaction);

  chain.add(user("u2", std::nullopt, "more"));
  // An aborted answer does not serve as an anchor, although it carries a total of 500.
  chain.add(message("a1", std::nullopt, assistant_msg("x", 500, types::StopReason::Aborted)));
  EXPECT_EQ(active_path_context_state(chain.path()).estimated_context_tokens, std::nullopt);

  chain.add(message("a2", std::nullopt, assistant_msg("x", 500)));
  chain.add(user("u3", std::nullopt, "1234"));
  state = active_path_context_state(chain.path());
  // The finished answer a2 reports 500 for everything up to itself, and the 4 characters of u3 add
  // 1.
  EXPECT_EQ(state.estimated_context_tokens, 501u);
  EXPECT_FALSE(state.ends_with_compaction);
}

}  // namespace
}  // namespace tamsu::session
