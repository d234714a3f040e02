/*
 * Drives messages through a chat manager from start to finished turn and checks what each turn
 * leaves behind. A test queues the provider's answers first, starts a message, then polls the turn
 * by its id until it is completed; after that it compares the snapshot, the loaded session, the
 * requests the provider received or the canonical store. The provider hands out its answers in the
 * order they were queued, so that order has to match the order of the requests. Leases run on a
 * fake clock that moves when a test advances it, while polling sleeps in real time.
 */
#include "tamsu/desktop/chat/message_execution.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "chat/chat_home.hpp"
#include "chat/chat_runtime.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/desktop/canonical_sessions/identity_migration.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/identities.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/messages.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/sessions.hpp"
#include "tamsu/desktop/chat/canonical_sync.hpp"
#include "tamsu/desktop/chat/session_commands.hpp"
#include "tamsu/desktop/chat/turns.hpp"
#include "tamsu/desktop/cloud_account/cloud_account_paths.hpp"
#include "tamsu/runtime/turn_runner/run_turn.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::chat {
namespace {

using namespace std::chrono_literals;
using tamsu::testing::FakeResponse;
using test::error_of;

// The same id serves as the stored identity, the session's primary participant and the sender of
// the old answer, so the three have to agree.
constexpr const char* kCloudAgent = "agent:cloud-self:acct_me";

// A stream whose answer comes in two parts, the second after `delay`.
FakeResponse slow_answer(std::string first, std::string second, std::chrono::milliseconds delay) {
  // The finish marker travels with the second part, so the turn keeps running for the whole delay
  // and gives a test time to act during it.
  return FakeResponse::event_stream(
      {{test::sse_text(first), 0ms},
       {test::sse_text(second) + test::sse_chunk(nlohmann::json::object(), "stop") + test::sse_done(), delay}});
}

// A stream that starts and then sends nothing more.
FakeResponse stalled_answer() {
  // The stream neither finishes nor closes, so a turn reading it has to be ended from outside,
  // here by its lease.
  auto r = FakeResponse::event_stream({{test::sse_text("partial"), 0ms}});
  r.ending = tamsu::testing::Ending::Stall;
  return r;
}

// The member order matters. home_ comes first because it sets the environment and working folder
// that the manager is created under, and clock_ precedes manager_ because config() hands it over.
// rt_ is last and so destroyed first: its threads are stopped and joined before the manager, the
// clock and the home go away.
class MessageTurns : public ::testing::Test {
 protected:
  MessageTurns() : clock_(std::make_shared<tamsu::testing::FakeClock>(wall_now())), manager_(config()) {}

  static core::time::Instant wall_now() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Splits milliseconds into seconds and nanoseconds: 1,700,000,000,123 ms becomes 1,700,000,000
    // s and 123,000,000 ns.
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000U};
  }

  ChatManagerConfig config() {
    ChatManagerConfig c = default_chat_manager_config();
    c.clock = clock_;
    // A short period, so that a change of the fake clock is noticed within a few milliseconds of
    // real time.
    c.lease_period = 5ms;
    return c;
  }

  // Returns the snapshot taken when the message was accepted, usually long before the answer
  // exists. A refused message throws here instead.
  DesktopChatTurnSnapshot start(std::string session_id, std::string text,
                                std::optional<std::int64_t> lease = std::nullopt) {
    StartMessageInput input;
    input.session_id = std::move(session_id);
    input.text = std::move(text);
    input.execution_lease_deadline_ms = lease;
    return rt_.run(start_message(manager_, std::move(input)));
  }

  DesktopChatTurnSnapshot poll(const std::string& turn_id) { return rt_.run(turn_state(manager_, turn_id)); }

  DesktopChatTurnSnapshot until_completed(const std::string& turn_id) { return until_completed_in(manager_, turn_id); }
  DesktopChatTurnSnapshot until_completed_in(DesktopChatManager& manager, const std::string& turn_id) {
    // Waits at least 2.5 s of real time (500 rounds of 5 ms) before giving up. It doesn't fail by
    // itself: the last snapshot is returned unfinished, and the caller's check on its status
    // reports the problem with the turn's own message.
    for (int i = 0; i < 500; ++i) {
      auto s = rt_.run(turn_state(manager, turn_id));
      if (s.completed) return s;
      std::this_thread::sleep_for(5ms);
    }
    return rt_.run(turn_state(manager, turn_id));
  }

  rd::DesktopChatSessionDetail detail_of(const std::string& session_id) {
    // The lambda's captures stay valid although it is a coroutine, because the temporary lambda
    // lives until the end of this statement and run() blocks until the coroutine is done. The
    // session must be loaded, as the slot found is used at once.
    return rt_.run([this, session_id]() -> asio::awaitable<rd::DesktopChatSessionDetail> {
      auto slot = co_await find_loaded_session(manager_, session_id);
      auto session = co_await slot->lock();
      co_return session->detail();
    }());
  }

  test::ChatHome home_;
  std::shared_ptr<tamsu::testing::FakeClock> clock_;
  DesktopChatManager manager_;
  test::ChatRuntime rt_;
};

TEST_F(MessageTurns, AMessageIsPolledToItsAnswerAndEntryId) {
  home_.provider.enqueue(test::text_answer("Hello there"));
  // The spaces around the text are trimmed before it becomes the prompt, as the snapshot shows.
  const auto first = start("chat-1", "  hi  ");
  EXPECT_EQ(first.status, "starting");
  EXPECT_EQ(first.prompt, "hi");
  EXPECT_EQ(first.session_id, "chat-1");
  const auto done = until_completed(first.id);
  EXPECT_EQ(done.status, "succeeded") << done.message << " " << done.error.value_or("");
  EXPECT_EQ(done.message, "Response complete");
  EXPECT_EQ(done.assistant_text, "Hello there");
  ASSERT_TRUE(done.transcript_entry_id);
  const auto detail = detail_of("chat-1");
  ASSERT_FALSE(detail.messages.empty());
  EXPECT_EQ(detail.messages.back().role, "assistant");
  // The id in the snapshot names the stored assistant message, so a client can tie the streamed
  // answer to its transcript entry.
  EXPECT_EQ(detail.messages.back().entry_id, done.transcript_entry_id);
  EXPECT_FALSE(rt_.run(session_has_running_turn(manager_, "chat-1")));
}

// A conversation that reached this device from the cloud only as a canonical session: the session here,
// its history of one request and its answer in add_cloud_history, which may come later.
void add_cloud_chat() {
  namespace cs = canonical_sessions;
  auto db = cs::open_db();
  ASSERT_TRUE(db.ok()) << db.error();
  auto& conn = db->get();
  // The local person's identity is looked up first because both the agent and the session refer to
  // it, and the agent is stored before the session that names it as a participant. A failing
  // ASSERT leaves just this helper; the calling test goes on.
  auto human = cs::identity_migration::local_profile_human_identity_id(conn, "You");
  ASSERT_TRUE(human.ok()) << human.error();
  cs::UpsertCanonicalIdentityRequest identity;
  identity.id = kCloudAgent;
  identity.kind = "agent";
  identity.display_name = "Tamsu";
  identity.owner_identity_id = *human;
  ASSERT_TRUE(cs::persistence::identities::upsert_identity_in_db(conn, identity).ok());
  cs::OpenCanonicalSessionRequest session;
  session.id = "cloud-chat";
  session.kind = "self-agent";
  session.title = "Trip plans";
  session.status = "active";
  session.created_by_identity_id = *human;
  session.primary_identity_id = kCloudAgent;
  session.participant_identity_ids = {kCloudAgent};
  ASSERT_TRUE(cs::persistence::sessions::open_or_create_session_in_db(conn, session).ok());
}

void add_cloud_history() {
  namespace cs = canonical_sessions;
  auto db = cs::open_db();
  ASSERT_TRUE(db.ok()) << db.error();
  auto& conn = db->get();
  auto human = cs::identity_migration::local_profile_human_identity_id(conn, "You");
  ASSERT_TRUE(human.ok()) << human.error();
  const auto add = [&](std::string id, std::string sender, std::string role, std::string text, std::int64_t at,
                       std::optional<std::string> parent, std::string status) {
    cs::AppendCanonicalMessageRequest m;
    m.id = id;
    m.session_id = "cloud-chat";
    m.sender_identity_id = std::move(sender);
    m.sender_role = std::move(role);
    // The parent decides the kind: the request has none and is stored as "text", the answer points
    // to its request and is stored as an "agent-turn".
    m.message_kind = parent ? "agent-turn" : "text";
    m.content_text = std::move(text);
    m.created_at_ms = at;
    m.parent_message_id = std::move(parent);
    m.status = std::move(status);
    m.source_transport = "cloud-self-agent";
    // Each message gets its own event id, derived from its message id, so the two don't collide as
    // one delivery.
    m.source_event_id = "wire-" + id;
    auto stored = cs::persistence::messages::append_message_in_db(conn, std::move(m));
    ASSERT_TRUE(stored.ok()) << stored.error();
  };
  // The timestamps lie one millisecond apart and well before the present, so the request sorts
  // before its answer and both sort before anything the test adds.
  add("msg:cloud:self:w1", *human, "user", "Where should we go in May?", 1'700'000'000'000, std::nullopt, "sent");
  add("msg:cloud:self:response:w1", kCloudAgent, "owned-agent", "Lisbon is lovely in May.", 1'700'000'000'001,
      "msg:cloud:self:w1", "complete");
}

// The request the model got last holds the history before the new message.
void expect_history_before(const std::string& body, std::string_view now) {
  // The three texts are looked up in the raw request body and their offsets compared, which checks
  // the order of the messages without depending on the shape of the JSON.
  const auto earlier = body.find("Where should we go in May?");
  const auto answer = body.find("Lisbon is lovely in May.");
  const auto asked = body.find(now);
  ASSERT_NE(earlier, std::string::npos) << body;
  ASSERT_NE(answer, std::string::npos) << body;
  ASSERT_NE(asked, std::string::npos) << body;
  EXPECT_LT(earlier, answer);
  EXPECT_LT(answer, asked);
}

// A conversation that reached this device from the cloud lives only in the canonical store; the first
// local turn in it sees its history, and mirroring the turn back writes no second copy of that history.
TEST_F(MessageTurns, AConversationHeldOnlyAsACanonicalSessionContinuesWithItsHistory) {
  namespace cs = canonical_sessions;
  add_cloud_chat();
  add_cloud_history();
  home_.provider.enqueue(test::text_answer("Book the flights early."));
  const auto done = until_completed(start("cloud-chat", "How long should we stay?").id);
  ASSERT_EQ(done.status, "succeeded") << done.message << " " << done.error.value_or("");

  const auto requests = home_.provider.requests();
  ASSERT_FALSE(requests.empty());
  expect_history_before(requests.back().body, "How long should we stay?");

  auto slot = rt_.run(find_loaded_session(manager_, "cloud-chat"));
  // Mirrors the finished session explicitly and waits for it, so the rows read below don't depend
  // on when the manager does its own syncing.
  rt_.run(sync_completed_desktop_session_to_canonical(home_.work, "cloud-chat", slot));
  auto db = cs::open_db();
  ASSERT_TRUE(db.ok()) << db.error();
  // Messages stored in the same millisecond are put in order by their sequence number.
  auto st = db->get().prepare(
      "SELECT content_text FROM session_messages WHERE session_id = 'cloud-chat' ORDER BY created_at_ms, sequence_num");
  std::vector<std::string> texts;
  while (st.step()) texts.push_back(st.text(0));
  const std::vector<std::string> expected = {"Where should we go in May?", "Lisbon is lovely in May.",
                                             "How long should we stay?", "Book the flights early."};
  // Four rows are the whole conversation: two from the cloud and two from the local turn. A
  // history copied back under new ids would show up here as extra rows.
  EXPECT_EQ(texts, expected);
}

// The chat was opened (its detail read, which loads a runtime) while its history was still on the way to the
// canonical store: the first turn still runs with that history.
TEST_F(MessageTurns, AChatOpenedBeforeItsCloudHistoryArrivedStillContinuesWithIt) {
  add_cloud_chat();
  // This loads a runtime with an empty transcript, which the first turn must then not take for the
  // complete history.
  const auto opened = rt_.run(desktop_chat_session_detail(manager_, "cloud-chat"));
  EXPECT_TRUE(opened.messages.empty());
  add_cloud_history();
  home_.provider.enqueue(test::text_answer("Five days."));
  const auto done = until_completed(start("cloud-chat", "How long should we stay?").id);
  ASSERT_EQ(done.status, "succeeded") << done.message << " " << done.error.value_or("");
  const auto requests = home_.provider.requests();
  ASSERT_FALSE(requests.empty());
  expect_history_before(requests.back().body, "How long should we stay?");
  // Two messages from the cloud plus the new question and its answer; the loaded session itself
  // has taken in the history, not just the request sent to the model.
  EXPECT_EQ(detail_of("cloud-chat").messages.size(), 4U);
}

TEST_F(MessageTurns, ASecondMessageQueuesBehindTheFirst) {
  // The 300 ms gap keeps the first turn running while the second message is started, so the second
  // has something to wait for.
  home_.provider.enqueue(slow_answer("one ", "two", 300ms));
  home_.provider.enqueue(test::text_answer("second answer"));
  const auto a = start("chat-q", "first");
  const auto b = start("chat-q", "second");
  EXPECT_EQ(b.status, "queued");
  EXPECT_EQ(b.message, "Queued next");
  const auto a_done = until_completed(a.id);
  const auto b_done = until_completed(b.id);
  // Both parts of the first answer arrive, so queueing a message doesn't cut the running one
  // short.
  EXPECT_EQ(a_done.assistant_text, "one two");
  EXPECT_EQ(b_done.status, "succeeded");
  // B began preparing only after A had ended.
  EXPECT_GE(b_done.started_at_ms, *a_done.completed_at_ms);
}

TEST_F(MessageTurns, EmptyMessagesAndLateLeasesAreRefused) {
  EXPECT_EQ(error_of([&] { start("chat-e", "   "); }), "Message is empty");
  // A deadline equal to the present moment already counts as expired. The clock is fake and stands
  // still, so the two values are exactly equal.
  EXPECT_EQ(error_of([&] { start("chat-e", "hi", manager_.now_ms()); }), "Execution lease expired");
  // The refused turn is completed as failed and blocks nothing.
  home_.provider.enqueue(test::text_answer("fine"));
  // "starting" and not "queued" shows that neither refusal left a turn in this session for the new
  // one to wait behind.
  const auto next = start("chat-e", "again");
  EXPECT_EQ(next.status, "starting");
  EXPECT_EQ(until_completed(next.id).status, "succeeded");
}

TEST_F(MessageTurns, ALapsedLeaseStopsTheTurn) {
  home_.provider.enqueue(stalled_answer());
  // The deadline asked for is an hour away, yet the turn below ends after 31 seconds on the fake
  // clock: a distant deadline doesn't keep a turn alive for that long without renewal.
  const auto turn = start("chat-l", "hi", manager_.now_ms() + 3'600'000);
  // Waits for the first text, so that the lease lapses in the middle of a streaming answer and not
  // during preparation.
  for (int i = 0; i < 400 && poll(turn.id).assistant_text.empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(poll(turn.id).status, "writing");
  clock_->advance(29s);
  // Thirty milliseconds of real time cover several 5 ms lease periods, enough for a wrong stop at
  // 29 seconds to show itself.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(poll(turn.id).completed);
  // Brings the total to 31 seconds, past the point where the turn is stopped. It ends as cancelled
  // and not as failed.
  clock_->advance(2s);
  const auto done = until_completed(turn.id);
  EXPECT_EQ(done.status, "cancelled");
  EXPECT_EQ(done.message, "Response stopped");
}

TEST_F(MessageTurns, ARetriedRequestShowsWhileItWaitsAndTheTurnStillSucceeds) {
  // The fixture's usual delays of 1 to 5 ms could pass between two polls. Setting both the base
  // and the maximum to 300 ms makes the wait long enough to be seen by a loop that polls every 2
  // ms.
  home_.write_settings(
      {{"retry", {{"enabled", true}, {"max_retries", 2}, {"base_delay_ms", 300}, {"max_delay_ms", 300}}}});
  home_.provider.enqueue(FakeResponse::json(503, R"({"error":{"message":"overloaded"}})"));
  home_.provider.enqueue(test::text_answer("after the retry"));
  const auto turn = start("chat-r", "hi");
  std::optional<DesktopChatTurnSnapshot> retrying;
  for (int i = 0; i < 400 && !retrying; ++i) {
    auto s = poll(turn.id);
    if (s.status == "retrying") retrying = s;
    // A turn that ends without having shown a retry leaves the loop at once, and the ASSERT below
    // reports it.
    if (s.completed) break;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(retrying) << "the retry's wait was never seen";
  // The numbers are the current retry and the configured maximum, so the first request isn't
  // counted.
  EXPECT_EQ(retrying->message, "Retrying request (1/2)…");
  EXPECT_FALSE(retrying->completed);
  const auto done = until_completed(turn.id);
  EXPECT_EQ(done.status, "succeeded") << done.error.value_or("");
  EXPECT_EQ(done.error, std::nullopt) << "a retry that worked fails nothing";
  EXPECT_EQ(done.assistant_text, "after the retry");
  // One request answered with 503 and one that succeeded.
  EXPECT_EQ(home_.provider.request_count(), 2u);
}

TEST_F(MessageTurns, AContextOverflowCompactsTheSessionAndTheTurnAsksForAFreshTranscript) {
  // With just about ten recent tokens kept, the first exchange of more than 6000 characters is far
  // too long to stay and has to go into the summary.
  home_.write_settings({{"compaction", {{"keep_recent_tokens", 10}}}});
  home_.provider.enqueue(test::text_answer(std::string(3000, 'a') + " first answer"));
  const auto first = until_completed(start("chat-c", std::string(3000, 'q') + " first question").id);
  ASSERT_EQ(first.status, "succeeded") << first.error.value_or("");
  EXPECT_FALSE(first.transcript_refresh_required);

  // The second turn makes three requests, and the queue follows them: the first is refused as too
  // long, the next asks for the summary, the last repeats the question over the compacted session.
  home_.provider.enqueue(test::sse(runtime::turn_runner::test::sse_error_code(
      "This model's maximum context length is 8192 tokens, your messages resulted in 9000 tokens",
      "context_length_exceeded")));
  home_.provider.enqueue(test::text_answer("SUMMARY OF THE CHAT"));
  home_.provider.enqueue(test::text_answer("fits now"));
  const auto second = until_completed(start("chat-c", "and now?").id);
  EXPECT_EQ(second.status, "succeeded") << second.error.value_or("");
  // Compaction rewrote the transcript under the client, so the snapshot tells it to read the
  // session again; the first turn, which compacted nothing, didn't.
  EXPECT_TRUE(second.transcript_refresh_required);
  EXPECT_EQ(second.assistant_text, "fits now") << "the summary is not part of the answer";
  ASSERT_EQ(home_.provider.request_count(), 4u);
  // Index 3 is the fourth request: the first turn's, then the overflow, the summary and the retry.
  // The retry must carry the summary in place of the long question.
  const std::string retried = home_.provider.requests().at(3).body;
  EXPECT_NE(retried.find("SUMMARY OF THE CHAT"), std::string::npos);
  EXPECT_EQ(retried.find(std::string(3000, 'q')), std::string::npos) << "the old exchange was summarised";
}

TEST(SharedRequestIds, TheRuntimeSessionOfARequest) {
  // Both parts are trimmed and joined with ":request:". An id that already ends with this request
  // is returned as it is, so applying the function twice doesn't add the suffix twice.
  EXPECT_EQ(shared_request_runtime_session_id(" cloud-agent:run-7 ", " r1 "), "cloud-agent:run-7:request:r1");
  EXPECT_EQ(shared_request_runtime_session_id("cloud-agent:run-7:request:r1", "r1"), "cloud-agent:run-7:request:r1");
  // The three refusals are a session without the "cloud-agent:" prefix, a request id that is blank
  // after trimming, and a prefix with a capital letter, which shows that the prefix is matched
  // exactly.
  for (auto [session, request] : std::vector<std::pair<std::string, std::string>>{
           {"session:abc", "r1"}, {"cloud-agent:run-7", "   "}, {"Cloud-agent:x", "r1"}}) {
    EXPECT_EQ(error_of([&] { shared_request_runtime_session_id(session, request); }),
              "Shared requests require a runtime session and request ID");
  }
}

TEST_F(MessageTurns, ASharedRequestStartsOnceAndARefusedOneCanBeDeliveredAgain) {
  StartMessageInput input;
  input.session_id = " cloud-agent:run-7 ";
  input.text = "   ";
  // The blank text is refused before "r1" counts as started, which is why the same request id is
  // accepted two lines further down.
  EXPECT_EQ(error_of([&] { rt_.run(start_shared_message(manager_, " r1 ", input)); }), "Message is empty");
  input.text = "hello";
  const auto turn = rt_.run(start_shared_message(manager_, " r1 ", input));
  EXPECT_EQ(turn.session_id, "cloud-agent:run-7:request:r1");
  // "r1" and " r1 " are the same request after trimming, so a second delivery is refused even
  // though the first turn may still be running.
  EXPECT_EQ(error_of([&] { rt_.run(start_shared_message(manager_, "r1", input)); }), "shared_request_already_started");
  const auto done = until_completed(turn.id);
  // The request carries no identity message. That is found out after the turn was accepted, so it
  // shows as a failed turn and not as an exception from the start call.
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.message, "Shared requests require authenticated runtime identity");
  input.session_id = "session:abc";
  EXPECT_EQ(error_of([&] { rt_.run(start_shared_message(manager_, "r2", input)); }),
            "Shared requests require a runtime session and request ID");
}

// A shared request that its owner asks of the owner's own agent.
StartMessageInput owners_request(const std::string& request_id) {
  rd::DesktopChatContextMessage identity;
  identity.id = "runtime_identity";
  identity.author_name = "Tamsu runtime";
  identity.author_kind = "agent";
  identity.context_role = "runtimeIdentity";
  // The identity travels as JSON inside the message text. Requester and owner are the same account
  // here, so the outcome depends on which account is signed in on this device and not on who
  // claims to ask.
  identity.text =
      nlohmann::json{{"requestId", request_id},        {"agentId", "agent-1"}, {"agentName", "Helper"},
                     {"ownerAccountId", "acct_owner"}, {"ownerName", "Owner"}, {"requesterAccountId", "acct_owner"},
                     {"requesterName", "Owner"}}
          .dump();
  StartMessageInput input;
  input.session_id = "cloud-agent:run-9";
  input.text = "list my files";
  input.context_messages = std::vector<rd::DesktopChatContextMessage>{identity};
  return input;
}

TEST_F(MessageTurns, OnlyTheOwnersSignedInAccountGivesASharedRequestTheOwnersTools) {
  constexpr std::string_view kSharedAuthority = "Runtime authority: non-owner shared request.";
  constexpr std::string_view kLocalAuthority = "<local_execution_context>";
  // The system prompt the model saw for the shared request `request_id`.
  auto prompt_of = [this](const std::string& request_id) {
    // Each call needs a request id of its own, since a request starts only once, and the answer is
    // queued first because the turn may reach the provider immediately.
    home_.provider.enqueue(test::text_answer("done"));
    const auto turn = rt_.run(start_shared_message(manager_, request_id, owners_request(request_id)));
    const auto done = until_completed(turn.id);
    // A failed turn returns its reason in place of the request body. That text lacks the authority
    // sentences, so the checks for them fail and print the reason.
    if (done.status != "succeeded") return "failed: " + done.message + " " + done.error.value_or("");
    return home_.provider.requests().back().body;
  };

  // Signing in changes the process for good (its storage root among it), so
  // the signed-in cases run in a fresh copy of this test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a child process and reports through its exit code; details go to standard error, as
  // the snapshots and strings made here don't reach the parent.
  auto signed_in = [&] {
    auto sign_in = [this](const std::string& account) {
      const auto activation = cloud_account::cloud_account_storage_activate(account);
      const auto root = std::filesystem::path(activation.storage_root).parent_path();
      // Activating an account moves the storage root, and the settings written by the fixture stay
      // behind. They are copied beside the new root so that the fake provider is still the default
      // model.
      std::filesystem::copy_file(home_.store / "settings.json", root / "settings.json",
                                 std::filesystem::copy_options::overwrite_existing);
    };
    // The other account goes first, then the owner, through the same manager, so the second result
    // also shows that the authority follows the current sign-in and isn't kept from the earlier
    // request.
    sign_in("acct_other");
    const std::string other = prompt_of("r-other");
    sign_in("acct_owner");
    const std::string owner = prompt_of("r-owner");
    auto has = [](const std::string& body, std::string_view part) { return body.find(part) != std::string::npos; };
    // The owner's request must both gain the local context and lose the shared sentence; a prompt
    // holding the two together would be contradictory and counts as a failure.
    const bool ok = has(other, kSharedAuthority) && has(owner, kLocalAuthority) && !has(owner, kSharedAuthority);
    if (!ok) {
      std::cerr << "another account's request: shared " << has(other, kSharedAuthority) << ", the owner's: shared "
                << has(owner, kSharedAuthority) << " local " << has(owner, kLocalAuthority) << " ("
                << owner.substr(0, 200) << ")\n";
    }
    // (std::_Exit runs no exit handler: this copy's own folders go first)
    tamsu::testing::remove_temp_dirs();
    std::_Exit(ok ? 0 : 1);
  };
  // In the "threadsafe" style the child starts the test program anew and runs this test up to
  // here, which avoids forking a process whose server and pool threads are already running. The
  // parent never signs in, so the signed-out case below still holds.
  EXPECT_EXIT(signed_in(), ::testing::ExitedWithCode(0), "");

  // Requester and owner match in the identity message, yet without a signed-in account the request
  // is treated as a stranger's.
  const std::string signed_out = prompt_of("r-signed-out");
  EXPECT_NE(signed_out.find(kSharedAuthority), std::string::npos) << signed_out;
  EXPECT_EQ(signed_out.find(kLocalAuthority), std::string::npos);
}

// The shared turn runner, except that the first run's task breaks before it
// can hand the configuration back.
rd::TurnTaskRunner breaking_once() {
  // The counter is shared, so copies of the runner still count their calls together and exactly
  // one run breaks.
  auto calls = std::make_shared<std::atomic<int>>(0);
  return
      [calls](runtime::turn_runner::TurnConfig config, runtime::turn_runner::TurnEventSender events, std::string prompt)
          -> asio::awaitable<std::pair<runtime::turn_runner::TurnConfig, runtime::turn_runner::TurnResult>> {
        // The configuration was moved into this coroutine, so it is destroyed with the frame when
        // the exception leaves. The caller gets neither a result nor the configuration, which is
        // the situation the test needs.
        if ((*calls)++ == 0) throw std::runtime_error("the task broke");
        co_return co_await runtime::turn_runner::run_turn(std::move(config), std::move(events), std::move(prompt));
      };
}

TEST_F(MessageTurns, ARunTaskThatNeverHandsItsConfigurationBackLetsTheNextMessageResumeTheSession) {
  // Starts from the fixture's configuration to keep its clock and lease period, and changes just
  // the runner. The turn lives in this second manager, so it has to be polled there and not
  // through the fixture's own.
  ChatManagerConfig c = config();
  c.turn_runner = breaking_once();
  DesktopChatManager manager(c);
  StartMessageInput input;
  input.session_id = "chat-crash";
  input.text = "first";
  // No answer is queued for this message because the runner breaks before it sends a request.
  const auto broken = until_completed_in(manager, rt_.run(start_message(manager, input)).id);
  EXPECT_EQ(broken.status, "failed");
  EXPECT_EQ(broken.message, "Chat request failed");
  EXPECT_EQ(broken.error, "turn task failed: the task broke");
  // The session is dropped from the table, as its runtime can't go on without the configuration it
  // lent to the task. The next message therefore finds nothing loaded and resumes the session from
  // the store.
  EXPECT_FALSE(rt_.run(find_loaded_session(manager, "chat-crash")));

  home_.provider.enqueue(test::text_answer("back with my tools"));
  input.text = "again";
  // The same manager and session id are used again, so success means that the broken turn left
  // neither a running mark nor an unusable runtime behind.
  const auto resumed = until_completed_in(manager, rt_.run(start_message(manager, input)).id);
  EXPECT_EQ(resumed.status, "succeeded") << resumed.error.value_or("");
  EXPECT_EQ(resumed.assistant_text, "back with my tools");
}

}  // namespace
}  // namespace tamsu::desktop::chat
