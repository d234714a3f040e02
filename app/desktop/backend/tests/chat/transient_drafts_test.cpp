// The transient draft over a real runtime prepared by the shared bootstrap.

#include "tamsu/desktop/chat/transient_drafts.hpp"

#include <gtest/gtest.h>

#include "chat_session_fixture.hpp"
#include "tamsu/desktop/chat/session_lifecycle.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"

namespace tamsu::desktop::chat {
namespace {

class TransientDraft : public test::ChatSessionTest {};

TEST_F(TransientDraft, OneDraftIsSharedAndShownWithoutMessagesOrRow) {
  auto first = run(ensure_transient_draft_runtime(manager_, work()));
  // The second call must find the runtime the first one left behind; equal pointers show it was
  // not built again.
  auto second = run(ensure_transient_draft_runtime(manager_, work()));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second) << "one draft per process";
  // The draft also sits in the ordinary session table under its fixed id, so the usual lookup
  // reaches it.
  EXPECT_EQ(run(find_loaded_session(manager_, std::string(kTransientDraftSessionId))), first);

  rd::DesktopChatSessionSummary listed;
  listed.id = "kept";
  listed.title = "Kept";
  // The list of sessions is handed in and comes back as it was: the draft is the active session
  // but is not added to it.
  auto state = run(build_transient_draft_chat_state(manager_, work(), {listed}, {}, {}));
  EXPECT_EQ(state.active_session_id, "draft:local-chat");
  EXPECT_EQ(state.cwd, rd::display_path(work()));
  EXPECT_EQ(state.sessions, std::vector<rd::DesktopChatSessionSummary>{listed});
  const auto& d = state.active_session;
  EXPECT_EQ(d.id, "draft:local-chat");
  EXPECT_EQ(d.title, "New session");
  EXPECT_EQ(d.subtitle, "");
  EXPECT_EQ(d.updated_at_label, "Draft");
  EXPECT_TRUE(d.messages.empty());
  EXPECT_EQ(d.message_count, 0u);
  EXPECT_TRUE(d.draft);
  EXPECT_EQ(d.provider, "local") << "the runtime's own configuration stays";
  EXPECT_EQ(d.model, "m1");
  EXPECT_FALSE(state.local_agent.label.empty());
  // Checked last, so it covers both making the draft and building its state. "kept" is absent too,
  // since it existed only in the list passed in.
  EXPECT_TRUE(runtime::desktop::list_session_summaries(work()).empty()) << "nothing is stored";
}

}  // namespace
}  // namespace tamsu::desktop::chat
