/*
 * Checks how a session's stored list of image entries is refreshed: which entries are looked up,
 * in what batches, and how the answers set the blocked flag and the text. Each test stores a JSON
 * list in a really loaded session, lets the refresh read through a scripted runtime, and compares
 * the list then held by the session. Signed out, the entries are blocked without a read; signed
 * in, the account's own entries are asked for and judged by the messages that come back.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "chat/chat_home.hpp"
#include "chat/chat_runtime.hpp"
#include "tamsu/desktop/chat/session_lifecycle.hpp"
#include "tamsu/desktop/chat/session_observation.hpp"
#include "tamsu/runtime/desktop/shared_context.hpp"

namespace tamsu::desktop::chat::session_observation {
namespace {

using nlohmann::json;

// The read side of an observation runtime that answers from a table of
// messages and records every request.
struct ScriptedReads {
  std::mutex mutex;
  std::vector<tools::ReadSessionRequest> requests;
  std::map<std::string, tools::SessionObservationMessage> messages;
  bool fail = false;

  // The returned function keeps a pointer to this object, so the ScriptedReads must outlive the
  // runtime and any read still going on.
  tools::SessionObservationRuntime runtime() {
    tools::SessionObservationRuntime out;
    out.read =
        std::make_shared<const std::function<asio::awaitable<tools::ReadSessionResponse>(tools::ReadSessionRequest)>>(
            [this](tools::ReadSessionRequest request) -> asio::awaitable<tools::ReadSessionResponse> {
              tools::ReadSessionResponse response;
              {
                std::lock_guard lock(mutex);
                // Recorded before the failure check, so a read that throws still shows up in
                // requests.
                requests.push_back(request);
                if (fail) throw core::TamsuError::tool("read failed");
                // An id missing from the table is left out of the reply without an error, which is
                // how a deleted message looks to the refresh.
                for (const auto& id : request.message_ids.value_or(std::vector<std::string>{})) {
                  if (auto it = messages.find(id); it != messages.end()) response.messages.push_back(it->second);
                }
              }
              co_return response;
            });
    return out;
  }
};

tools::SessionObservationMessage message(std::string id, std::int64_t version, std::optional<std::string> text = {}) {
  tools::SessionObservationMessage m;
  m.message_id = std::move(id);
  m.text = std::move(text);
  // Version 0 gives a message that still exists but has no image attached.
  if (version > 0) m.attachments.push_back({"", "", version, "image/png", 10});
  return m;
}

// Entries start unblocked, so a blocked one in a result is the work of the refresh.
json element(std::string entry, std::string message_id, std::string owner, std::string session = "g") {
  return {{"entryId", std::move(entry)},
          {"messageId", std::move(message_id)},
          {"sessionId", std::move(session)},
          {"owner", std::move(owner)},
          {"blocked", false}};
}

class ImageVisibility : public ::testing::Test {
 protected:
  ImageVisibility() {
    rt_.run(ensure_loaded_or_create_explicit_session(manager_, home_.work, "chat-img"));
    slot_ = rt_.run(find_loaded_session(manager_, "chat-img"));
  }

  void store(const json& list) {
    // The lambda is a temporary that lives to the end of this statement. Since run finishes the
    // coroutine within it, the captures stay valid across the suspension.
    rt_.run([this, list]() -> asio::awaitable<void> {
      auto session = co_await slot_->lock();
      // A session can be loaded without a stored row, so the row is made before the list is set.
      session->ensure_session_row_created();
      rd::set_history_image_visibility(*session, list);
    }());
  }
  json refreshed(ScriptedReads& reads) {
    return rt_.run([this, &reads]() -> asio::awaitable<json> {
      auto session = co_await slot_->lock();
      // Kept in a named local so that it lives across the await below; the session stays locked
      // from the refresh to the read of its result.
      const auto runtime = reads.runtime();
      co_await image_visibility::refresh(*session, runtime);
      co_return rd::history_image_visibility(*session);
    }());
  }

  test::ChatHome home_;
  DesktopChatManager manager_;
  test::ChatRuntime rt_;
  SharedRuntimeSession slot_;
};

TEST_F(ImageVisibility, SignedOutEveryImageIsBlockedWithoutAnyRead) {
  store(json::array({element("e1", "m1", "acct_1"), element("e2", "m2", "acct_2")}));
  ScriptedReads reads;
  const json list = refreshed(reads);
  ASSERT_EQ(list.size(), 2U);
  for (const auto& e : list) EXPECT_TRUE(e["blocked"].get<bool>());
  EXPECT_TRUE(reads.requests.empty());
}

TEST_F(ImageVisibility, SignedInTheAccountsImagesAreCheckedEightyAtATime) {
  home_.sign_in("acct_1");
  json list = json::array();
  // 170 entries make chunks of 80, 80 and 10. The acct_2 entry added afterwards must not be asked
  // for, or the last chunk would hold 11.
  for (int i = 0; i < 170; ++i) list.push_back(element("e" + std::to_string(i), "m" + std::to_string(i), "acct_1"));
  list.push_back(element("other", "mx", "acct_2"));
  store(list);
  ScriptedReads reads;
  // Four outcomes are set up: m0 is unchanged at version 1 and stays visible, m1 is at version 2
  // and is blocked with its new text, m2 has lost its image and is blocked, and m3 is absent from
  // the table and counts as deleted.
  reads.messages["m0"] = message("m0", 1);
  reads.messages["m1"] = message("m1", 2, "edited text");
  reads.messages["m2"] = message("m2", 0);
  const json after = refreshed(reads);
  ASSERT_EQ(reads.requests.size(), 3U);
  EXPECT_EQ(reads.requests[0].message_ids->size(), 80U);
  EXPECT_EQ(reads.requests[1].message_ids->size(), 80U);
  EXPECT_EQ(reads.requests[2].message_ids->size(), 10U);
  EXPECT_EQ(reads.requests[0].mode, "messages");
  EXPECT_EQ(reads.requests[0].limit, 80U);
  EXPECT_EQ(reads.requests[0].session_id, "g");
  EXPECT_FALSE(after[0]["blocked"].get<bool>());
  EXPECT_FALSE(after[0].contains("text"));
  EXPECT_TRUE(after[1]["blocked"].get<bool>());
  EXPECT_EQ(after[1]["text"], "edited text");
  EXPECT_TRUE(after[2]["blocked"].get<bool>());
  EXPECT_TRUE(after[3]["blocked"].get<bool>());
  EXPECT_EQ(after[3]["text"], std::string(image_visibility::kDeletedText));
  EXPECT_TRUE(after[170]["blocked"].get<bool>());  // another account's element, never read

  // A chunk whose read fails is blocked.
  reads.fail = true;
  // Cleared so that the list holds just the second refresh. That refresh starts from the first
  // one's result, where entry 0 was visible, so a block on it now comes from the failed read.
  reads.requests.clear();
  const json failed = refreshed(reads);
  EXPECT_TRUE(failed[0]["blocked"].get<bool>());
}

TEST_F(ImageVisibility, AStoredValueThatIsNoArrayIsReplaced) {
  home_.sign_in("acct_1");
  // The inner pair makes this a JSON object with one key, not an array.
  store(json{{"not", "a list"}});
  ScriptedReads reads;
  EXPECT_EQ(refreshed(reads), json::array());
}

}  // namespace
}  // namespace tamsu::desktop::chat::session_observation
