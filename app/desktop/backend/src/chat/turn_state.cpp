/*
 * Tracks a chat turn as a snapshot behind a mutex, changed along two paths. Lifecycle changes go
 * through update_turn to MutationVisitor, which may refuse them; runner events go through
 * apply_desktop_turn_event to EventVisitor. Both paths edit under the lock and signal the notice
 * after releasing it, the first only when the change was applied. Other functions write snapshots
 * as JSON, collect task tools from stored messages, and settle a turn whose cancelled answer is
 * already in the transcript.
 */
#include "tamsu/desktop/chat/turn_state.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/uuid_text.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::desktop::chat {

namespace ev = runtime::turn_runner::events;
namespace text = core::text;

namespace {

// An absent value is written as null, so the key is present either way.
void optional_string(core::json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

// Leaves status and succeeded alone; callers set those to match how the turn ended.
void finish(DesktopChatTurnSnapshot& s, std::int64_t now) {
  s.completed = true;
  s.completed_at_ms = now;
}

void set_status(DesktopChatTurnSnapshot& s, std::string_view status, std::string_view message) {
  s.status.assign(status);
  s.message.assign(message);
}

// The pointer goes into the tools vector and is valid only until that vector changes. Events with
// an unknown id get nullptr and leave the tools as they are.
DesktopChatToolSnapshot* tool_with_id(DesktopChatTurnSnapshot& s, std::string_view id) {
  for (auto& tool : s.tools) {
    if (tool.id == id) return &tool;
  }
  return nullptr;
}

// Case and surrounding blanks do not matter, so " Update_Plan " matches.
bool is_task_tool_name(std::string_view name) {
  const std::string lowered = text::ascii_lower(text::trim(name));
  return lowered == "update_plan" || lowered == "task_operator";
}

// Builds a short line from the parts that have the expected type. For example, durationMs 1200,
// exitCode 1 and truncated true give "1200ms • exit 1 • truncated"; a negative duration is
// skipped.
std::optional<std::string> tool_detail(const nlohmann::json& details) {
  std::string out;
  auto add = [&out](std::string_view part) {
    if (!out.empty()) out += " • ";
    out += part;
  };
  if (auto it = details.find("durationMs"); it != details.end()) {
    // The JSON library counts unsigned values as integers too, so the unsigned test must come
    // first. Reading a large unsigned value as int64 would change it.
    if (it->is_number_unsigned()) {
      add(fmt::format("{}ms", it->get<std::uint64_t>()));
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      add(fmt::format("{}ms", it->get<std::int64_t>()));
    }
  }
  if (auto it = details.find("exitCode"); it != details.end()) {
    if (it->is_number_unsigned()) {
      // An exit code above the int64 range is left out instead of shown.
      if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        add(fmt::format("exit {}", it->get<std::uint64_t>()));
      }
    } else if (it->is_number_integer()) {
      add(fmt::format("exit {}", it->get<std::int64_t>()));
    }
  }
  if (auto it = details.find("truncated"); it != details.end() && it->is_boolean() && it->get<bool>()) {
    add("truncated");
  }
  if (auto it = details.find("cancelled"); it != details.end() && it->is_boolean() && it->get<bool>()) {
    add("cancelled");
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// "toolLayer", and "tool_layer" only when that key is missing.
std::optional<std::string> tool_layer(const nlohmann::json& details) {
  auto it = details.find("toolLayer");
  if (it == details.end()) it = details.find("tool_layer");
  // The fallback depends on the key being missing, not on its value: a "toolLayer" that is a
  // number or blank gives nothing, even if "tool_layer" holds a good string.
  if (it == details.end() || !it->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Text blocks are joined with blank lines and other kinds of content are skipped. Output that is
// empty or all blanks is replaced by a placeholder, so a finished tool has something to show.
void complete_tool(DesktopChatToolSnapshot& tool, const ev::ToolResult& result) {
  tool.status = result.is_error ? "error" : "done";
  std::string joined;
  bool first = true;
  for (const auto& block : result.content) {
    const auto* t = std::get_if<core::types::ContentBlock::Text>(&block.value);
    if (t == nullptr) continue;
    if (!first) joined += "\n\n";
    joined += t->text;
    first = false;
  }
  tool.result_text = text::is_blank(joined) ? std::string("(no text output)") : std::move(joined);
  // Cleared first, so a result without an object of details does not keep values from before.
  tool.detail.reset();
  tool.tool_layer.reset();
  if (result.details && result.details->is_object()) {
    tool.detail = tool_detail(*result.details);
    tool.tool_layer = tool_layer(*result.details);
  }
  tool.artifact_path = result.text;
  tool.is_error = result.is_error;
  // The result text now stands for the output, so the streamed copy is dropped.
  tool.live_output = std::string_view();
}

// The fields are filled by position and must follow the order in which the snapshot declares them.
// Result text, detail, artifact path and tool layer are all optional strings, so swapping two
// would still compile.
DesktopChatToolSnapshot tool_from_stored(const rd::DesktopChatStoredTool& stored) {
  return DesktopChatToolSnapshot{stored.id,          stored.name,        stored.status, stored.arguments,
                                 stored.live_output, stored.result_text, stored.detail, stored.artifact_path,
                                 stored.tool_layer,  stored.is_error};
}

// Applies one lifecycle change. The return value says whether the change counts as applied, and
// update_turn sends its notice on true alone. Payloads arrive as mutable references so their
// strings can be moved into the snapshot.
struct MutationVisitor {
  DesktopChatTurnSnapshot& s;
  const core::CancellationToken& cancel;
  std::int64_t now;

  bool operator()(mutation::MarkQueued&) const {
    set_status(s, "queued", turn_text::kQueuedNext);
    return true;
  }
  bool operator()(mutation::MarkPreparing&) const {
    if (s.completed) return false;
    // A cancel that came before preparation ends the turn here. False tells the caller that
    // preparation did not begin, and update_turn sends no notice for it.
    if (cancel.is_cancelled()) {
      s.status = "cancelled";
      finish(s, now);
      return false;
    }
    set_status(s, "preparing", turn_text::kPreparing);
    // Restarts the clock, so time spent waiting in the queue is not counted. The same value later
    // decides which stored answers are recent enough to belong to this turn.
    s.started_at_ms = now;
    return true;
  }
  bool operator()(mutation::MarkFailed& m) const {
    // The message must be copied before the next line moves the text away.
    set_status(s, "failed", m.text);
    s.error = std::move(m.text);
    finish(s, now);
    s.succeeded = false;
    return true;
  }
  // Shows a general message and keeps the specific text in error, whereas MarkFailed uses its text
  // for both.
  bool operator()(mutation::MarkRequestFailed& m) const {
    set_status(s, "failed", turn_text::kChatRequestFailed);
    s.error = std::move(m.text);
    finish(s, now);
    s.succeeded = false;
    return true;
  }
  // Does not finish the turn: completed stays as it was, so the turn can go on after a failed
  // compaction.
  bool operator()(mutation::MarkCompactionFailed& m) const {
    set_status(s, "compaction_failed", m.text);
    s.error = std::move(m.text);
    return true;
  }
  // A queued turn has not begun, so it ends at once. A running one becomes "cancelling" and waits
  // for a later change to finish it; a completed one keeps its state. Only the snapshot is touched
  // here, not the cancellation token.
  bool operator()(mutation::RequestCancel&) const {
    if (s.status == "queued") {
      set_status(s, "cancelled", turn_text::kRequestStopped);
      finish(s, now);
    } else if (!s.completed) {
      set_status(s, "cancelling", turn_text::kStopping);
    }
    return true;
  }
  bool operator()(mutation::MarkCancelled&) const {
    set_status(s, "cancelled", turn_text::kResponseStopped);
    finish(s, now);
    s.succeeded = false;
    // A stop is not an error, so text left by an earlier warning is removed.
    s.error.reset();
    return true;
  }
  bool operator()(mutation::MarkCancelledWithEntry& m) const {
    // The overload takes a mutable reference, which a temporary cannot bind to, hence the named
    // object.
    mutation::MarkCancelled plain;
    (*this)(plain);
    s.transcript_entry_id = std::move(m.entry_id);
    return true;
  }
  bool operator()(mutation::MarkSucceeded& m) const {
    // Tools gathered live take precedence. The supplied ones replace the whole list only when it
    // holds no task tool and no failed tool.
    if (!m.task_tools.empty() && !turn_snapshot_has_model_task_tools(s.tools)) s.tools = std::move(m.task_tools);
    set_status(s, "succeeded", turn_text::kResponseComplete);
    finish(s, now);
    s.transcript_entry_id = std::move(m.entry_id);
    s.succeeded = true;
    s.error.reset();
    return true;
  }
  bool operator()(mutation::ReconcileCancelled& m) const { return reconcile_persisted_cancelled_turn(s, m.messages); }
  // Finishes the turn in either case. With a message, its text, thinking and tools replace what
  // was streamed, so missed deltas do not matter; without one the turn fails for lack of a text
  // answer.
  bool operator()(mutation::AgentPromptComplete& m) const {
    finish(s, now);
    if (m.message) {
      set_status(s, "complete", turn_text::kResponseComplete);
      s.succeeded = true;
      s.assistant_text = m.message->text;
      s.thinking_text = m.message->thinking_text.value_or("");
      s.tools = std::move(m.tools);
    } else {
      set_status(s, "failed", turn_text::kNoTextResponse);
      s.error = std::string(turn_text::kNoTextResponse);
      s.succeeded = false;
    }
    return true;
  }
};

// Moves the visible status along as the runner reports progress. It does not set completed or
// succeeded; those come from mutations, so even a "failed" status set here is not final.
struct EventVisitor {
  DesktopChatTurnSnapshot& s;

  void operator()(const ev::RoundStart&) const {
    set_status(s, "streaming", turn_text::kWorking);
    // Fresh progress clears an error recorded by an earlier warning or failed attempt. The delta
    // handlers do the same.
    s.error.reset();
  }
  void operator()(const ev::TextDelta& e) const {
    set_status(s, "writing", turn_text::kWriting);
    s.error.reset();
    s.assistant_text += e.text;
  }
  void operator()(const ev::ThinkingDelta& e) const {
    set_status(s, "thinking", turn_text::kThinking);
    s.error.reset();
    s.thinking_text += e.text;
  }
  // Adds the entry that later argument, output and result events look up by id, so this event has
  // to come before them.
  void operator()(const ev::ToolCallStart& e) const {
    set_status(s, "tooling", turn_text::kWorking);
    s.error.reset();
    DesktopChatToolSnapshot tool;
    tool.id = e.id;
    tool.name = e.name;
    tool.status = "preparing";
    s.tools.push_back(std::move(tool));
  }
  void operator()(const ev::ToolCallArgsDelta& e) const {
    if (auto* tool = tool_with_id(s, e.id)) tool->arguments += e.delta;
  }
  void operator()(const ev::ToolRunning& e) const {
    set_status(s, "tooling", turn_text::kRunningTool);
    if (auto* tool = tool_with_id(s, e.id)) tool->status = "running";
  }
  // Touches the tool alone; the turn's own status stays as ToolRunning left it.
  void operator()(const ev::ToolOutput& e) const {
    if (auto* tool = tool_with_id(s, e.id)) {
      tool->status = "running";
      tool->live_output += e.chunk;
    }
  }
  void operator()(const ev::ToolResult& e) const {
    // The turn stays in "tooling" even when the tool failed, because a tool error does not by
    // itself end the turn. The tool's own entry records the error.
    set_status(s, "tooling", e.is_error ? turn_text::kToolFailed : turn_text::kToolFinished);
    if (auto* tool = tool_with_id(s, e.tool_call_id)) complete_tool(*tool, e);
  }
  void operator()(const ev::RoundEnd&) const { set_status(s, "finalizing", turn_text::kFinalizing); }
  void operator()(const ev::Warning& e) const { failed_in_passing(e.message); }
  void operator()(const ev::Retrying& e) const {
    // Attempt 2 of 5 reads "Retrying request (2/5)…".
    set_status(s, "retrying", fmt::format("Retrying request ({}/{})…", e.attempt, e.max_attempts));
  }
  void operator()(const ev::RetryCleared&) const {
    set_status(s, "streaming", turn_text::kRetryComplete);
    s.error.reset();
  }
  void operator()(const ev::CompactionStarted&) const { set_status(s, "compacting", turn_text::kCompressing); }
  // Changes nothing, since the outcome of the turn is recorded by a mutation.
  void operator()(const ev::Finished&) const {}
  void operator()(const ev::Error& e) const { failed_in_passing(e.message); }
  // Compaction results are recognised by how the message begins, so these prefixes must stay in
  // step with the sender's wording. Other notices are ignored.
  void operator()(const ev::Notice& e) const {
    if (e.message.starts_with("Auto-compacted session:")) {
      set_status(s, "compacted", turn_text::kCompressed);
      s.error.reset();
      s.transcript_refresh_required = true;
    } else if (e.message.starts_with("Auto-compaction failed:")) {
      set_status(s, "compaction_failed", e.message);
      s.error = e.message;
    }
  }
  // Marks the status as failed without completing the turn; the next round or delta can replace
  // the status and clear the error.
  void failed_in_passing(const std::string& message) const {
    set_status(s, "failed", message);
    s.error = message;
  }
};

// About the length of the JSON when nothing needs escaping, so a long answer
// is written into one buffer instead of one that doubles as it goes.
std::size_t json_size_hint(const DesktopChatTurnSnapshot& v) {
  const auto size = [](const std::optional<std::string>& t) { return t ? t->size() : 0; };
  // The fixed amounts allow for keys, punctuation and numbers. With 1000 bytes of turn text and
  // one tool holding 200, the hint is 400 + 1000 + 160 + 200 = 1760. Too low a guess only costs
  // another allocation.
  std::size_t n = 400 + v.id.size() + v.session_id.size() + v.prompt.size() + v.message.size() +
                  v.assistant_text.size() + v.thinking_text.size() + size(v.transcript_entry_id) + size(v.error);
  for (const auto& t : v.tools) {
    n += 160 + t.id.size() + t.name.size() + t.arguments.size() + t.live_output.size() + size(t.result_text) +
         size(t.detail) + size(t.artifact_path) + size(t.tool_layer);
  }
  return n;
}

}  // namespace

void write_json(core::json::Writer& w, const DesktopChatToolSnapshot& v) {
  w.begin_object();
  w.key("id").string(v.id).key("name").string(v.name).key("status").string(v.status);
  w.key("arguments").string(v.arguments).key("liveOutput").string(v.live_output);
  optional_string(w, "resultText", v.result_text);
  optional_string(w, "detail", v.detail);
  optional_string(w, "artifactPath", v.artifact_path);
  optional_string(w, "toolLayer", v.tool_layer);
  w.key("isError").boolean(v.is_error);
  w.end_object();
}

void write_json(core::json::Writer& w, const DesktopChatTurnSnapshot& v) {
  w.begin_object();
  w.key("id").string(v.id).key("sessionId").string(v.session_id).key("prompt").string(v.prompt);
  w.key("status").string(v.status).key("message").string(v.message);
  w.key("assistantText").string(v.assistant_text).key("thinkingText").string(v.thinking_text);
  w.key("tools").begin_array();
  for (const auto& tool : v.tools) write_json(w, tool);
  w.end_array();
  w.key("completed").boolean(v.completed).key("succeeded").boolean(v.succeeded);
  w.key("startedAtMs").i64(v.started_at_ms).key("completedAtMs");
  if (v.completed_at_ms) {
    w.i64(*v.completed_at_ms);
  } else {
    w.null();
  }
  // Unlike completedAtMs and error, which become null, this key is left out altogether when there
  // is no entry.
  if (v.transcript_entry_id) w.key("transcriptEntryId").string(*v.transcript_entry_id);
  optional_string(w, "error", v.error);
  w.key("transcriptRefreshRequired").boolean(v.transcript_refresh_required);
  w.end_object();
}

std::string to_json_text(const DesktopChatTurnSnapshot& snapshot) {
  std::string out;
  out.reserve(json_size_hint(snapshot));
  core::json::Writer w(out);
  write_json(w, snapshot);
  return out;
}

std::string to_json_text(const std::vector<DesktopChatTurnSnapshot>& snapshots) {
  std::string out;
  // Two bytes for the brackets, then one per snapshot for its comma.
  std::size_t hint = 2;
  for (const auto& s : snapshots) hint += json_size_hint(s) + 1;
  out.reserve(hint);
  core::json::Writer w(out);
  w.begin_array();
  for (const auto& s : snapshots) write_json(w, s);
  w.end_array();
  return out;
}

// Copies of the handle share the state, deadline and notice through shared pointers. The snapshot
// is stored without the lock because no one else has the handle yet.
DesktopChatTurnHandle DesktopChatTurnHandle::create(DesktopChatTurnSnapshot initial, std::function<void()> tell) {
  DesktopChatTurnHandle handle{std::make_shared<TurnState>(), core::CancellationToken(),
                               std::make_shared<LeaseDeadline>(), std::make_shared<TurnChangeNotice>(std::move(tell))};
  handle.state->snapshot = std::move(initial);
  return handle;
}

DesktopChatTurnSnapshot new_turn_snapshot(std::string session_id, std::string_view message_text, std::int64_t now_ms) {
  DesktopChatTurnSnapshot s;
  s.id = session::generate_uuid();
  s.session_id = std::move(session_id);
  s.prompt = std::string(text::trim(message_text));
  set_status(s, "starting", turn_text::kWorking);
  s.started_at_ms = now_ms;
  return s;
}

// Seconds 1 and nanos 500,000,000 give 1000 + 500 = 1500. Times before the epoch become 0.
std::int64_t now_millis(const core::Clock& clock) {
  const auto wall = clock.wall();
  if (wall.seconds < 0) return 0;
  return wall.seconds * 1000 + static_cast<std::int64_t>(wall.nanos / 1'000'000);
}

// Takes no lock, so a caller working on a shared snapshot must hold its mutex. The change is
// passed by value because the visitor moves strings out of it.
bool apply_mutation(DesktopChatTurnSnapshot& state, const core::CancellationToken& cancel, TurnMutation change,
                    std::int64_t now_ms) {
  return std::visit(MutationVisitor{state, cancel, now_ms}, change);
}

bool update_turn(const DesktopChatTurnHandle& handle, TurnMutation change, std::int64_t now_ms) {
  bool applied = false;
  {
    std::lock_guard lock(handle.state->mutex);
    applied = apply_mutation(handle.state->snapshot, handle.cancel, std::move(change), now_ms);
  }
  // Signalled after the lock is released, so a listener that calls snapshot_turn does not wait on
  // this thread.
  if (applied) handle.notice->changed();
  return applied;
}

DesktopChatTurnSnapshot snapshot_turn(const DesktopChatTurnHandle& handle) {
  // The copy to return is made before the guard is destroyed, so it cannot mix two states.
  std::lock_guard lock(handle.state->mutex);
  return handle.state->snapshot;
}

void apply_turn_event(DesktopChatTurnSnapshot& state, const runtime::turn_runner::TurnEvent& event) {
  std::visit(EventVisitor{state}, event);
}

void apply_desktop_turn_event(const DesktopChatTurnHandle& handle, const runtime::turn_runner::TurnEvent& event) {
  {
    std::lock_guard lock(handle.state->mutex);
    apply_turn_event(handle.state->snapshot, event);
  }
  // Sent for each event, including those that leave the snapshot as it was, such as Finished.
  handle.notice->changed();
}

// A failed tool counts whatever its name, by the same test that desktop_task_tools_from_messages
// uses to pick stored tools.
bool turn_snapshot_has_model_task_tools(const std::vector<DesktopChatToolSnapshot>& tools) {
  for (const auto& tool : tools) {
    if (tool.is_error || is_task_tool_name(tool.name)) return true;
  }
  return false;
}

// Walks back from the newest message to the last user message, so only the latest exchange counts,
// then flips the result into its original order. If the assistant messages hold update_plan and a
// clean read, then task_operator, the walk collects task_operator and update_plan and returns
// update_plan, task_operator.
std::vector<DesktopChatToolSnapshot> desktop_task_tools_from_messages(
    const std::vector<rd::DesktopChatMessage>& messages) {
  std::vector<DesktopChatToolSnapshot> reversed;
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->role == "user") break;
    if (m->role != "assistant") continue;
    for (auto t = m->tools.rbegin(); t != m->tools.rend(); ++t) {
      if (t->is_error || is_task_tool_name(t->name)) reversed.push_back(tool_from_stored(*t));
    }
  }
  return {reversed.rbegin(), reversed.rend()};
}

// Finishes an open turn from the transcript when its cancelled answer was already saved. The
// search runs from the newest message and stops at a user message; without a match nothing changes
// and false is returned.
bool reconcile_persisted_cancelled_turn(DesktopChatTurnSnapshot& state,
                                        const std::vector<rd::DesktopChatMessage>& messages) {
  if (state.completed) return false;
  const rd::DesktopChatMessage* match = nullptr;
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (text::ascii_iequals(m->role, "user")) break;
    // The time test keeps a cancelled answer from before this turn from being taken for its own.
    if (text::ascii_iequals(m->role, "assistant") && m->cancelled && m->timestamp_ms >= state.started_at_ms) {
      match = &*m;
      break;
    }
  }
  if (match == nullptr) return false;
  set_status(state, "cancelled", turn_text::kResponseStopped);
  // The longer text wins, and a tie goes to the stored one: 40 stored bytes do not replace 50
  // streamed bytes. Thinking text follows the same rule.
  if (match->text.size() >= state.assistant_text.size()) state.assistant_text = match->text;
  if (match->thinking_text && match->thinking_text->size() >= state.thinking_text.size()) {
    state.thinking_text = *match->thinking_text;
  }
  state.completed = true;
  state.succeeded = false;
  // Uses the time of the stored answer, not the time at which it was found.
  state.completed_at_ms = match->timestamp_ms;
  state.transcript_entry_id = match->entry_id;
  state.error.reset();
  return true;
}

// True for an open turn that is being cancelled or has a failed tool. A completed turn needs no
// further look at the transcript.
bool needs_transcript_reconciliation(const DesktopChatTurnSnapshot& snapshot) {
  if (snapshot.completed) return false;
  if (snapshot.status == "cancelling") return true;
  for (const auto& tool : snapshot.tools) {
    if (tool.is_error) return true;
  }
  return false;
}

// Reduces "cloud-agent:a:" followed by a UUID to the UUID alone, so the prefixed and the bare id
// share one key. Without a second colon or a UUID after it, the whole id is the key. The result is
// a view into the argument, which must outlive it.
std::string_view session_queue_key(std::string_view session_id) {
  constexpr std::string_view kPrefix = "cloud-agent:";
  if (!session_id.starts_with(kPrefix)) return session_id;
  const std::string_view rest = session_id.substr(kPrefix.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return session_id;
  const std::string_view tail = rest.substr(colon + 1);
  return is_uuid_text(tail) ? tail : session_id;
}

// Compares queue keys instead of raw ids, so a cloud agent id and its bare UUID count as the same
// session. The lock covers the comparison because the key views the snapshot's own string.
bool turn_matches_running_session(const DesktopChatTurnHandle& handle, std::string_view session_id) {
  std::lock_guard lock(handle.state->mutex);
  const auto& s = handle.state->snapshot;
  return !s.completed && session_queue_key(s.session_id) == session_queue_key(session_id);
}

}  // namespace tamsu::desktop::chat
