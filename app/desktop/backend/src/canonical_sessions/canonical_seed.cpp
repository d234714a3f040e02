#include "tamsu/desktop/canonical_sessions/canonical_seed.hpp"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "canonical_sessions/guard.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/core/time.hpp"
#include "tamsu/core/types/messages.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/desktop/canonical_sessions/desktop_sync/message_identity.hpp"
#include "tamsu/desktop/canonical_sessions/desktop_sync/session_shell.hpp"
#include "tamsu/desktop/canonical_sessions/session_observation/media.hpp"
#include "tamsu/runtime/desktop/attachments.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/session/entry.hpp"
#include "tamsu/session/sqlite.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/session/titles.hpp"
#include "tamsu/tools/image.hpp"

namespace tamsu::desktop::canonical_sessions::canonical_seed {

namespace text = core::text;
namespace types = core::types;
using session::sqlite::Connection;

namespace {

struct StoredAttachment {
  bool image = false;
  std::string local_path;
};

struct Turn {
  std::string id;
  bool user = false;
  std::string text;
  std::int64_t created_at_ms = 0;
  std::vector<StoredAttachment> attachments{};  // the request's files as the synced message names them
  std::vector<types::ContentBlock> images{};
  std::string file_context{};  // the expansion of the files that are no images, as a turn run here makes it
  std::vector<runtime::desktop::DesktopChatAttachment> records{};
};

struct Seed {
  std::string title;
  std::vector<Turn> turns;
};

bool agent_kind(std::string_view kind) { return kind == "self-agent" || kind == "direct-agent" || kind == "project"; }

// Answers that ended with a reply; open, failed and cancelled ones carry none.
bool final_answer(std::string_view status) {
  const std::string s = text::ascii_lower(text::trim(status));
  return s == "complete" || s == "completed" || s == "succeeded" || s == "responded" || s == "sent" ||
         s == "delivered" || s == "read";
}

// The attachments with a local path that a stored message holds, in their order.
std::vector<StoredAttachment> stored_attachments(std::string_view content_json) {
  std::vector<StoredAttachment> out;
  const auto content = nlohmann::json::parse(content_json, nullptr, false);
  if (!content.is_object()) return out;
  const auto list = content.find("attachments");
  if (list == content.end() || !list->is_array()) return out;
  for (const auto& a : *list) {
    if (!a.is_object()) continue;
    const auto path = a.find("localPath");
    if (path == a.end() || !path->is_string() || text::is_blank(path->get_ref<const std::string&>())) continue;
    const auto kind = a.find("kind");
    out.push_back({kind != a.end() && *kind == "image", path->get<std::string>()});
  }
  return out;
}

// The images a request carries, read only from the attachment storage folder (the paths come with synced
// messages) and only when they decode, and its other files expanded from there as a turn run here expands
// them; the others are left out.
void load_attachments(Turn& turn, const std::string& working_directory) {
  std::vector<std::string> context;
  for (const StoredAttachment& attachment : turn.attachments) {
    if (attachment.image) {
      const auto bytes = session_observation::media::read_stored_attachment(attachment.local_path);
      if (!bytes) continue;
      try {
        turn.images.push_back(tools::image_content(*bytes));
      } catch (const core::TamsuError&) {
        continue;
      }
      turn.records.push_back(runtime::desktop::attachment_metadata_from_path(attachment.local_path));
      continue;
    }
    // A file named as an image is the model's image in a turn run here, never a file to expand.
    if (runtime::desktop::attachment_is_image(attachment.local_path)) continue;
    const auto stored = session_observation::media::stored_attachment_path(attachment.local_path);
    if (!stored) continue;
    // One file at a time, and only when its reference is all the expansion followed.
    const auto expanded =
        runtime::desktop::expand_prompt_with_attachment_paths("", {stored->string()}, working_directory);
    if (expanded.referenced_files.size() != 1 || !expanded.image_paths.empty()) continue;
    const std::string_view block = text::trim(expanded.text);
    if (!block.empty()) context.emplace_back(block);
    turn.records.push_back(runtime::desktop::attachment_metadata_from_path(stored->string()));
  }
  for (const std::string& block : context) {
    if (!turn.file_context.empty()) turn.file_context.push_back('\n');
    turn.file_context += block;
  }
}

std::optional<Seed> read_seed(Connection& conn, std::string_view session_id, std::string_view running_request) {
  auto session = conn.cached("SELECT kind, title FROM sessions WHERE id = ?1");
  session.bind(1, session_id);
  if (!session.step() || !agent_kind(session.text_view(0))) return std::nullopt;
  Seed seed{session.text(1), {}};
  auto st = conn.cached(R"sql(
    SELECT id, sender_role, content_text, status, COALESCE(source_transport, ''), created_at_ms,
      COALESCE(content_json, ''), COALESCE(source_event_id, '')
    FROM session_messages WHERE session_id = ?1
    ORDER BY created_at_ms ASC, sequence_num ASC, id ASC
  )sql");
  st.bind(1, session_id);
  while (st.step()) {
    const std::string_view transport = st.text_view(4);
    // The desktop chat's own rows (the pending request among them) are not history to replay; a fork's
    // inherited rows stay a reference, as a fork made here starts without them.
    if (transport == desktop_sync::kDesktopChatTransport || transport == desktop_sync::kDesktopChatUiTransport ||
        transport == desktop_sync::kForkSnapshotTransport) {
      continue;
    }
    if (!running_request.empty() && st.text_view(7) == running_request) continue;
    const std::string_view role = st.text_view(1);
    const bool user = role == "user";
    if (!user && !(role == "owned-agent" && final_answer(st.text_view(3)))) continue;
    Turn turn{.id = st.text(0), .user = user, .text = st.text(2), .created_at_ms = st.integer(5)};
    if (user) turn.attachments = stored_attachments(st.text_view(6));
    if (text::is_blank(turn.text) && turn.attachments.empty()) continue;
    seed.turns.push_back(std::move(turn));
  }
  return seed;
}

session::SessionEntry entry_of(const Turn& turn, std::optional<session::EntryId> parent, const SeedModel& model) {
  session::SessionEntry::Message m;
  m.base = {turn.user ? session::EntryId(turn.id) : session::EntryId::generate(), std::move(parent),
            core::time::Instant::from_unix_millis(turn.created_at_ms)};
  if (turn.user) {
    types::UserMessage user{{types::ContentBlock::Text{turn.text}}, turn.created_at_ms};
    user.content.insert(user.content.end(), turn.images.begin(), turn.images.end());
    m.message = std::move(user);
  } else {
    types::AssistantMessage reply;
    reply.content.push_back(types::AssistantContent::Text{turn.text});
    reply.provider = model.provider;
    reply.model = model.model;
    reply.timestamp = turn.created_at_ms;
    m.message = std::move(reply);
  }
  return session::SessionEntry(std::move(m));
}

}  // namespace

Result<bool> seed_local_session_from_canonical(std::string_view session_id, std::string_view working_directory,
                                               const SeedModel& model, std::string_view running_request) {
  auto db = open_db();
  if (!db.ok()) return Failure{db.error()};
  auto seed = detail::guarded([&] { return read_seed(db->get(), session_id, running_request); });
  db->drop();
  if (!seed.ok()) return Failure{seed.error()};
  if (!*seed) return false;
  auto& turns = (*seed)->turns;

  return detail::guarded([&] {
    const std::string folder(working_directory);
    for (Turn& turn : turns) load_attachments(turn, folder);
    std::erase_if(turns, [](const Turn& turn) { return text::is_blank(turn.text) && turn.records.empty(); });
    if (turns.empty()) return false;
    auto store = runtime::desktop::open_sessions_db();
    // One write: the session counts as stored only with all of its entries.
    return session::sqlite::with_write_transaction(store, [&] {
      if (session::get_session(store, session_id)) return false;
      session::create_session_with_id(store, session_id, working_directory);
      for (const Turn& turn : turns) {
        session::append_entry_at_leaf(
            store, session_id, [&](std::optional<session::EntryId> parent) { return entry_of(turn, parent, model); });
        // As a turn run here keeps them: the files' expansion and every record follow the request.
        if (turn.records.empty()) continue;
        session::append_entry_at_leaf(store, session_id, [&](std::optional<session::EntryId> parent) {
          return runtime::desktop::attachment_context_entry(std::move(parent), turn.file_context, turn.records,
                                                            core::time::Instant::from_unix_millis(turn.created_at_ms));
        });
      }
      const std::string& title = (*seed)->title;
      if (!desktop_sync::is_placeholder_or_default_agent_session_title(title)) {
        session::set_session_title(store, session_id, std::string(text::trim(title)),
                                   session::SessionTitleSource::Imported, std::nullopt);
      }
      return true;
    });
  });
}

}  // namespace tamsu::desktop::canonical_sessions::canonical_seed
