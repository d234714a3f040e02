/*
 * Builds the view of a background session that is shown to the desktop and writes it as JSON. The
 * stored record is read on the pool and fills the snapshot first; a live turn, if one is found,
 * then overrides the activity, the status and the tail of the messages. The stored record is not
 * changed by this, so the overlay exists only in the returned value.
 */
#include "tamsu/desktop/chat/background_tasks/snapshots.hpp"

#include <nlohmann/json.hpp>

#include "../pool.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/error.hpp"
#include "tamsu/desktop/chat/turns.hpp"
#include "tamsu/runtime/desktop/background_sessions.hpp"

namespace tamsu::desktop::chat::background_tasks::snapshots {

namespace {

// Runs a job on the pool and rethrows its standard exceptions as ChatError with the same text.
template <class F>
auto read_on_pool(F job) -> asio::awaitable<std::invoke_result_t<F&>> {
  try {
    co_return co_await chat::detail::on_pool(std::move(job));
  } catch (const std::exception& e) {
    throw ChatError(e.what());
  }
}

// {"tools": [...]} with each tool's keys in ascending order.
nlohmann::json tool_activity(const DesktopChatTurnSnapshot& turn) {
  // Created as an array explicitly, so a turn without tools gives [] and not null.
  nlohmann::json tools = nlohmann::json::array();
  for (const auto& tool : turn.tools) {
    tools.push_back({{"arguments", tool.arguments.str()},
                     {"id", tool.id},
                     {"isError", tool.is_error},
                     {"liveOutput", tool.live_output.str()},
                     {"name", tool.name},
                     {"status", tool.status}});
  }
  return {{"tools", std::move(tools)}};
}

// live must hold a turn; the caller checks that.
void overlay_live_turn(DesktopSubsessionSnapshot& out, const std::optional<DesktopChatTurnSnapshot>& live) {
  const auto& turn = *live;
  out.turn_id = turn.id;
  out.activity = tool_activity(turn);
  out.status = overlay_subsession_status(out.status, live);
  // A completed turn, or one with no visible text yet, leaves the stored messages as they are.
  if (turn.completed || core::text::trim(turn.assistant_text).empty()) return;
  // Drops everything after the last user message, so that the live text replaces a stored partial
  // answer instead of following it. For user, assistant, user, assistant the loop stops at i = 2,
  // keeps three messages and the live one becomes the fourth. Without a user message nothing is
  // cut.
  for (std::size_t i = out.messages.size(); i-- > 0;) {
    if (out.messages[i].role == "user") {
      out.messages.resize(i + 1);
      break;
    }
  }
  out.messages.push_back({"live:" + turn.id, "assistant", turn.assistant_text.str(), turn.started_at_ms});
}

}  // namespace

// turnId and parentRequestId are written as null when absent, so the set of keys stays the same.
// activity is dereferenced unchecked and must be filled in beforehand, as subsession_snapshot
// does.
void write_json(core::json::Writer& w, const DesktopSubsessionSnapshot& v) {
  w.begin_object().key("canResume").boolean(v.can_resume).key("turnId");
  v.turn_id ? w.string(*v.turn_id) : w.null();
  w.key("activity").value(*v.activity);
  w.key("sessionId").string(v.session_id).key("parentSessionId").string(v.parent_session_id);
  w.key("parentRequestId");
  v.parent_request_id ? w.string(*v.parent_request_id) : w.null();
  w.key("title").string(v.title).key("status").string(v.status).key("messages");
  rd::write_json(w, v.messages);
  w.end_object();
}

std::string to_json_text(const DesktopSubsessionSnapshot& v) {
  std::string out;
  core::json::Writer w(out);
  write_json(w, v);
  return out;
}

asio::awaitable<std::vector<std::string>> subsession_ids() {
  auto list = [] { return rd::background_runtime_session_ids(); };
  co_return co_await read_on_pool(std::move(list));
}

asio::awaitable<DesktopSubsessionSnapshot> subsession_snapshot(const DesktopChatManager& manager,
                                                               std::string session_id) {
  auto read = [session_id] { return rd::background_runtime_snapshot(session_id); };
  rd::BackgroundSessionSnapshot stored = co_await read_on_pool(std::move(read));
  DesktopSubsessionSnapshot out;
  out.can_resume = stored.has_runtime_profile;
  out.activity = *stored.details;
  out.session_id = std::move(stored.session_id);
  out.parent_session_id = std::move(stored.parent_session_id);
  out.parent_request_id = std::move(stored.parent_request_id);
  out.title = std::move(stored.title);
  out.status = std::move(stored.inspection.status);
  out.messages = std::move(stored.messages);
  // A session loaded in the manager can be resumed even when no runtime profile was stored. The id
  // is read from out because the one in stored has been moved away.
  if (co_await find_loaded_session(manager, out.session_id)) out.can_resume = true;
  auto finding = live_background_turn(manager, out.session_id);
  const auto live = co_await std::move(finding);
  if (live) overlay_live_turn(out, live);
  co_return out;
}

}  // namespace tamsu::desktop::chat::background_tasks::snapshots
