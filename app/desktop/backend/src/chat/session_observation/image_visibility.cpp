/*
 * Decides which image messages in a session's history are blocked and which replacement text they
 * carry. The state is a JSON list stored with the session: refresh loads it, adds elements for new
 * image messages, reads the matching messages back through the observation runtime and saves the
 * result. An element ties a local entry id to a message id, a session id and the owning account.
 * Elements of another account, and those whose read fails, end up blocked. Database and session
 * work runs on the pool, while the runtime's read is awaited directly.
 */
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "../pool.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/desktop/chat/error.hpp"
#include "tamsu/desktop/chat/session_observation.hpp"
#include "tamsu/desktop/cloud_account/cloud_session.hpp"
#include "tamsu/runtime/desktop/session.hpp"
#include "tamsu/runtime/desktop/shared_context.hpp"

namespace tamsu::desktop::chat::session_observation::image_visibility {

using nlohmann::json;

namespace {

// Finds the synced message for a local entry, with ?1 as account, ?2 as entry id and ?3 as
// session. The entry id may be the message id itself, may sit in the snapshot under either of two
// spellings, or may lead through the desktopEntryId of a local row to its source_event_id.
constexpr std::string_view kLookup =
    "SELECT wire.message_id,c.client_session_id FROM chat_sync_messages wire\n"
    "                 JOIN chat_sync_conversations c ON c.account_id=wire.account_id AND "
    "c.conversation_id=wire.conversation_id\n"
    "                 WHERE wire.account_id=?1 AND c.client_session_id=?3 AND (wire.message_id=?2\n"
    "                   OR json_extract(wire.snapshot_json,'$.content.canonical_history.local_message_id')=?2\n"
    "                   OR json_extract(wire.snapshot_json,'$.content.canonical_history.localMessageId')=?2\n"
    "                   OR wire.message_id IN (SELECT source_event_id FROM session_messages WHERE "
    "session_id=?3 AND json_extract(content_json,'$.desktopEntryId')=?2)) LIMIT 1";

// Lets a ChatError through unchanged and rewraps other standard exceptions as ChatError with the
// same text. It also works for steps that return nothing.
template <class F>
auto sentence_of(F&& step) {
  try {
    return step();
  } catch (const ChatError&) {
    throw;
  } catch (const std::exception& e) {
    throw ChatError(e.what());
  }
}

bool has_image(const rd::DesktopChatMessage& message) {
  for (const auto& a : message.attachments) {
    if (a.kind == "image") return true;
  }
  return false;
}

bool has_entry(const json& list, const std::string& entry_id) {
  for (const auto& element : list) {
    // A missing entryId reads as null, which never equals a string, so such an element does not
    // count as a match.
    if (element.is_object() && element.value("entryId", json()) == entry_id) return true;
  }
  return false;
}

// The new elements of the signed-in account's image messages.
void collect(json& list, const rd::DesktopChatSessionDetail& detail, const std::string& account_id,
             const std::string& session_id) {
  auto conn = canonical_sessions::open_db();
  if (!conn) throw ChatError(conn.error());
  for (const auto& message : detail.messages) {
    if (message.role != "user" || !has_image(message) || !message.entry_id) continue;
    // Known entries keep their element, so repeated refreshes add no duplicates.
    if (has_entry(list, *message.entry_id)) continue;
    auto st = conn->get().prepare(kLookup);
    st.bind(1, account_id).bind(2, *message.entry_id).bind(3, session_id);
    // A message with no synced counterpart gets no element now; a later refresh looks it up again.
    if (!st.step()) continue;
    list.push_back(json{{"entryId", *message.entry_id},
                        {"messageId", st.text(0)},
                        {"sessionId", st.text(1)},
                        {"owner", account_id},
                        {"blocked", false}});
  }
}

// Judges one element by the read response for its chunk. A message that is absent is blocked with
// the deleted text, one without attachments is blocked with no text, and otherwise the attachment
// versions decide.
void apply_read(json& element, const tools::ReadSessionResponse& read) {
  // Cleared first, so text from an earlier refresh cannot outlive the state it described.
  element.erase("text");
  const json id = element.value("messageId", json());
  const tools::SessionObservationMessage* found = nullptr;
  for (const auto& m : read.messages) {
    // An element without a string id matches nothing and therefore takes the same path as a
    // deleted message.
    if (id.is_string() && m.message_id == id.get_ref<const std::string&>()) {
      found = &m;
      break;
    }
  }
  if (found == nullptr) {
    element["blocked"] = true;
    element["text"] = std::string(kDeletedText);
    return;
  }
  if (found->attachments.empty()) {
    element["blocked"] = true;
    return;
  }
  bool edited = false;
  for (const auto& a : found->attachments) {
    // One attachment at version 2 or higher is enough to block: versions 1 and 1 leave the element
    // visible, versions 1 and 2 block it.
    if (a.message_version >= 2) edited = true;
  }
  element["blocked"] = edited;
  bool above_one = false;
  for (const auto& a : found->attachments) {
    if (a.message_version > 1) above_one = true;
  }
  // The message's current text is attached only if the response has no next_offset, some
  // attachment is above version 1 and the message has text.
  if (!found->next_offset && above_one && found->text) element["text"] = *found->text;
}

}  // namespace

std::optional<std::string> element_message_id(const json& list, std::size_t index) {
  if (!list.is_array() || index >= list.size() || !list[index].is_object()) return std::nullopt;
  auto it = list[index].find("messageId");
  if (it == list[index].end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Both arguments are held by reference across several suspensions, so the caller must keep them
// alive until the returned awaitable finishes.
asio::awaitable<void> refresh(rd::DesktopRuntimeSession& session, const tools::SessionObservationRuntime& runtime) {
  auto load = [] { return sentence_of([] { return cloud_account::cloud_session_load(); }); };
  const auto stored = co_await detail::on_pool(std::move(load));
  auto read_stored = [&session] { return sentence_of([&] { return rd::history_image_visibility(session); }); };
  json list = co_await detail::on_pool(std::move(read_stored));
  // A stored value that is not an array is replaced by an empty one, since the code below appends
  // and indexes.
  if (!list.is_array()) list = json::array();

  // With nobody signed in, ownership cannot be checked and nothing can be read, so the existing
  // elements are blocked and saved at once.
  if (!stored) {
    for (auto& element : list) {
      if (element.is_object()) element["blocked"] = true;
    }
    auto store = [&session, &list] { sentence_of([&] { rd::set_history_image_visibility(session, list); }); };
    co_await detail::on_pool(std::move(store));
    co_return;
  }
  const std::string account_id = stored->account_id;
  // Capturing locals by reference works because the coroutine waits for this job before it touches
  // them again.
  auto gather = [&session, &list, &account_id] {
    sentence_of([&] {
      const auto detail = session.detail();
      collect(list, detail, account_id, session.setup.session_id);
    });
  };
  co_await detail::on_pool(std::move(gather));

  // Maps a session id to positions in the list. The positions stay valid because nothing is added
  // or removed after collect has run.
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < list.size(); ++i) {
    json& element = list[i];
    if (!element.is_object()) continue;
    const json owner = element.value("owner", json());
    if (!owner.is_string() || owner.get_ref<const std::string&>() != account_id) {
      element["blocked"] = true;
      continue;
    }
    const json group = element.value("sessionId", json());
    if (group.is_string()) groups[group.get<std::string>()].push_back(i);
  }
  for (const auto& [group_id, positions] : groups) {
    // A read covers one session and at most kChunkSize messages. If the size were 2, five
    // positions would make reads of 2, 2 and 1.
    for (std::size_t start = 0; start < positions.size(); start += kChunkSize) {
      const std::size_t end = std::min(positions.size(), start + kChunkSize);
      tools::ReadSessionRequest request;
      request.session_id = group_id;
      request.mode = "messages";
      request.limit = kChunkSize;
      std::vector<std::string> ids;
      for (std::size_t k = start; k < end; ++k) {
        // Elements without a message id are left out of the request but are still judged below,
        // where they find no match.
        if (auto id = element_message_id(list, positions[k])) ids.push_back(std::move(*id));
      }
      request.message_ids = std::move(ids);
      std::optional<tools::ReadSessionResponse> read;
      try {
        auto reading = (*runtime.read)(std::move(request));
        read.emplace(co_await std::move(reading));
      } catch (const std::exception&) {
        // An unreadable chunk is blocked.
      }
      for (std::size_t k = start; k < end; ++k) {
        json& element = list[positions[k]];
        // A failed read blocks just its own chunk; the loop carries on with the remaining chunks
        // and groups.
        if (!read) {
          element["blocked"] = true;
        } else {
          apply_read(element, *read);
        }
      }
    }
  }
  // Saved once after the last chunk, so an exception that escapes earlier leaves the stored list
  // as it was.
  auto store = [&session, &list] { sentence_of([&] { rd::set_history_image_visibility(session, list); }); };
  co_await detail::on_pool(std::move(store));
}

}  // namespace tamsu::desktop::chat::session_observation::image_visibility
