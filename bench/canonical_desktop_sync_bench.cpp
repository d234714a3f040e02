// The desktop chat's mirror into the canonical store and a local agent's
// prompt context in a shared session, on real database files.
//
// Measures sync_desktop_chat_state over an already mirrored 500-message
// transcript (what runs after every turn) beside 500 bare lookups of a
// message by its source on the same connection (target: at most 5 times,
// with no write: the database's data version must not move), and
// local_agent_session_prompt_context on a shared session of 10,000 messages
// with 200 task calls (target: at most 50 ms).
//
// Run: build/bench/tamsu_bench_canonical_desktop_sync_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "canonical_store.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/desktop/canonical_sessions/desktop_sync.hpp"
#include "tamsu/desktop/canonical_sessions/desktop_sync/message_identity.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/messages.hpp"
#include "tamsu/desktop/canonical_sessions/prompt_context.hpp"
#include "tamsu/session/sqlite.hpp"

namespace {

using namespace tamsu::desktop::canonical_sessions;
using nlohmann::json;
using tamsu::runtime::desktop::DesktopChatMessage;
using Clock = std::chrono::steady_clock;

// Builds a canonical store for each benchmark and times calls that find the database themselves
// instead of taking a connection, so the CanonicalStore has to exist before them. The mirror
// benchmark syncs one fixed chat state once untimed and then repeatedly, using the store's own
// connection only to notice commits made by others. The prompt benchmark fills a shared session
// with SQL and reads its context again and again. Any failed call aborts, so no figure comes from
// a partial run.
constexpr int kTranscript = 500;
// A fixed base, so the transcript has the same timestamps in every run.
constexpr std::int64_t kStart = 1'700'000'000'000;

// Builds the same state on each call: even indexes are questions, odd ones replies. Message 5 is
// the reply of turn 2, stamped 2 * 60,000 + 4,000 = 124,000 ms after kStart.
tamsu::runtime::desktop::DesktopChatState transcript_state() {
  tamsu::runtime::desktop::DesktopChatState state;
  state.local_agent.label = "Tamsu";
  state.local_agent.workspace_root = "/work";
  auto& detail = state.active_session;
  detail.id = "bench-session";
  detail.title = "A long conversation";
  detail.provider = "openai";
  detail.model = "gpt";
  for (int i = 0; i < kTranscript; ++i) {
    DesktopChatMessage m;
    const bool user = i % 2 == 0;
    m.role = user ? "user" : "assistant";
    m.text = (user ? "Question number " : "An answer with a few sentences of text, number ") + std::to_string(i);
    m.time_label = "10:00";
    // A turn a minute, the reply a few seconds after its question.
    m.timestamp_ms = kStart + (i / 2) * 60'000 + (user ? 0 : 4'000);
    // Only questions get an entry id; replies go without, so the mirror is measured with both
    // sorts of message.
    if (user) m.entry_id = "entry-" + std::to_string(i);
    // Picks 1, 5, 9 and so on: every second reply, 125 in all, carries a finished tool call.
    if (!user && i % 4 == 1) {
      m.tools = {{"call-" + std::to_string(i), "read", "done", R"({"path":"src/main.cpp"})", "",
                  std::string("file contents"), std::nullopt, std::nullopt, std::nullopt, false}};
    }
    detail.messages.push_back(std::move(m));
  }
  // Counted after the loop, then copied to the listed summary, so the list and the open session
  // agree.
  detail.message_count = detail.messages.size();
  tamsu::runtime::desktop::DesktopChatSessionSummary listed;
  listed.id = detail.id;
  listed.title = detail.title;
  listed.message_count = detail.message_count;
  state.sessions = {listed};
  return state;
}

// SQLite changes this value on a connection only when a different connection commits. It must
// therefore be read on one that does not do the writing itself.
std::int64_t data_version(tamsu::session::sqlite::Connection& conn) {
  auto st = conn.prepare("PRAGMA data_version");
  st.step();
  return st.integer(0);
}

// Takes a copy because nth_element reorders it. The vector must not be empty; with an even count
// the upper middle is returned, so 30 samples give the 16th smallest.
double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void BM_MirrorOfAnUnchangedTranscript(benchmark::State& state) {
  tamsu_bench::CanonicalStore store;
  const auto chat = transcript_state();
  // The first sync does the real writing and is not timed; the loop then meets a transcript that
  // is already stored.
  if (!desktop_sync::sync_desktop_chat_state(chat).ok()) std::abort();
  std::vector<std::string> events;
  // The source ids are worked out beforehand, so the lookup time holds queries only.
  for (int i = 0; i < kTranscript; ++i) {
    events.push_back(desktop_sync::canonical_desktop_message_source_event_id(chat.active_session.id, i,
                                                                             chat.active_session.messages[i]));
  }
  std::vector<double> sync_us, lookups_us;
  // Read after the first sync, so that its writes do not count as a change.
  const std::int64_t version = data_version(store.conn);
  for (auto _ : state) {
    auto start = Clock::now();
    if (!desktop_sync::sync_desktop_chat_state(chat).ok()) std::abort();
    sync_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());

    // Opened before the clock restarts, which keeps the cost of opening out of the lookups.
    auto db = open_db();
    if (!db.ok()) std::abort();
    start = Clock::now();
    for (const auto& event : events) {
      auto found = persistence::messages::select_message_by_source(db->get(), "desktop-chat", event);
      // A missing message aborts, so each round really finds all 500 rows.
      if (!found.ok() || !*found) std::abort();
    }
    lookups_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["sync_median_ms"] = median(sync_us) / 1000;
  state.counters["lookups_median_ms"] = median(lookups_us) / 1000;
  state.counters["sync_over_lookups"] = median(sync_us) / median(lookups_us);
  // A flag, not a count: 1 if another connection committed at any time during the loop, otherwise
  // 0.
  state.counters["writes"] = static_cast<double>(data_version(store.conn) != version);
}
// The fixed count gives 30 samples per median. The library's own time column covers sync and
// lookups together, so the counters are the figures to read.
BENCHMARK(BM_MirrorOfAnUnchangedTranscript)->Unit(benchmark::kMillisecond)->Iterations(30);

// Expects a fresh store whose local_profile row already exists: the UPDATE would otherwise match
// nothing, and the fixed ids would clash on a second call.
void fill_shared_session(tamsu::session::sqlite::Connection& conn) {
  conn.exec(R"sql(
    INSERT INTO identities (id, kind, display_name, owner_identity_id, source, avatar_key, created_at_ms, updated_at_ms)
    VALUES ('human:me', 'human', 'Me', NULL, 'local', 'me', 1, 1),
           ('agent:mine', 'agent', 'Tamsu', 'human:me', 'local', 'a', 1, 1),
           ('human:ann', 'human', 'Ann', NULL, 'cloud', 'ann', 1, 1);
    INSERT INTO sessions (id, kind, title, status, created_by_identity_id, primary_identity_id, created_at_ms,
      updated_at_ms) VALUES ('shared', 'project', 'Shared', 'active', 'human:me', 'agent:mine', 1, 1);
    INSERT INTO session_participants (session_id, identity_id, role, state, added_at_ms)
    VALUES ('shared', 'human:me', 'self', 'active', 1), ('shared', 'agent:mine', 'delegate', 'active', 2),
           ('shared', 'human:ann', 'person', 'active', 3);
    UPDATE local_profile SET human_identity_id = 'human:me';
  )sql");
  // One transaction for all 10,000 rows; without it every insert would be a commit of its own.
  conn.exec("BEGIN");
  auto st = conn.prepare(
      "INSERT INTO session_messages (id, session_id, sender_identity_id, sender_role, message_kind, content_text, "
      "content_json, status, sequence_num, created_at_ms, updated_at_ms) VALUES (?1, 'shared', ?2, ?3, ?4, ?5, ?6, "
      "'complete', ?7, ?8, ?8)");
  // Every multiple of 50 is even, so the task calls always fall on the agent's messages.
  for (int i = 1; i <= 10'000; ++i) {
    const bool task = i % 50 == 0;  // 200 task calls: creates, every fourth one closed again
    const bool agent = i % 2 == 0;
    json content = {{"role", agent ? "assistant" : "user"}, {"timeLabel", "10:00"}, {"timestampMs", i}};
    if (task) {
      const int n = i / 50;
      // Call 4 closes task-3 and call 8 closes task-7, which makes 150 creates and 50 closes and
      // leaves 100 tasks open.
      const bool close = n % 4 == 0;
      json arguments = {{"action", close ? "close" : "create"},
                        {"taskId", "task-" + std::to_string(close ? n - 1 : n)},
                        {"taskTitle", "Task " + std::to_string(n)}};
      content["tools"] = json::array({{{"name", "task_operator"},
                                       {"arguments", arguments.dump()},
                                       {"resultText", "Done."},
                                       {"isError", false},
                                       {"status", "done"}}});
    }
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    st.reset();
    st.bind(1, "m" + std::to_string(i)).bind(2, agent ? "agent:mine" : "human:me");
    st.bind(3, agent ? "owned-agent" : "user").bind(4, agent ? "agent-turn" : "text");
    st.bind(5, "Message " + std::to_string(i) + " with some ordinary words in it.").bind(6, content.dump());
    st.bind(7, i).bind(8, static_cast<std::int64_t>(i));
    st.run();
  }
  conn.exec("COMMIT");
}

void BM_PromptContextOfALargeSharedSession(benchmark::State& state) {
  tamsu_bench::CanonicalStore store;
  // Must come before the fill, which updates the profile row but does not insert it.
  if (!ensure_local_profile(store.conn).ok()) std::abort();
  fill_shared_session(store.conn);
  std::size_t length = 0;
  for (auto _ : state) {
    auto context = prompt_context::local_agent_session_prompt_context(std::string("shared"));
    // Two checks: the call may fail, or succeed without a context; both would leave nothing to
    // measure.
    if (!context.ok() || !*context) std::abort();
    length = (*context)->size();
  }
  state.counters["context_bytes"] = static_cast<double>(length);
}
BENCHMARK(BM_PromptContextOfALargeSharedSession)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
