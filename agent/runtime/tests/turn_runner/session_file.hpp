/*
 * Builds sessions in a temporary SQLite database for tests to read and extend. Free functions make
 * user and assistant messages and append them as entries, each with a newly generated id.
 * TestSession opens the database, creates one session with a fixed id and passes its own
 * connection and id to those functions. An append without a parent first reads the stored leaf, so
 * successive calls follow the leaf the store has recorded.
 */
#pragma once
// A session in a real SQLite file in a temporary folder, and the messages
// tests append to it.

#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/time.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/session/tree.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::runtime::turn_runner::test {

// A message entry appended under `parent` (none: a new root); its id.
inline std::string append_message(session::sqlite::Connection& conn, std::string_view session_id,
                                  core::types::AgentMessage message, std::optional<std::string> parent) {
  session::SessionEntry::Message m;
  m.base.id = session::EntryId::generate();
  // With no parent the field stays unset, which makes the entry a root.
  if (parent) m.base.parent_id = session::EntryId(*parent);
  m.base.timestamp = core::time::Instant::now();
  m.message = std::move(message);
  // The id is copied out first because the entry is moved into the store call on the next line.
  std::string id_text = m.base.id.str();
  session::append_entry(conn, session_id, session::SessionEntry(std::move(m)));
  return id_text;
}

inline core::types::AgentMessage user_message(std::string text) {
  core::types::UserMessage m;
  m.content.push_back(core::types::ContentBlock::Text{std::move(text)});
  return core::types::AgentMessage(std::move(m));
}

inline core::types::AgentMessage assistant_message(std::string text,
                                                   std::vector<core::types::AssistantContent::ToolCall> calls = {}) {
  core::types::AssistantMessage m;
  m.content.push_back(core::types::AssistantContent::Text{std::move(text)});
  for (auto& c : calls) m.content.push_back(std::move(c));
  m.provider = "openai";
  m.model = "test-model";
  // The loop above moves the calls out one by one but leaves the vector's size as it was, so
  // empty() still tells whether there were calls.
  m.stop_reason = calls.empty() ? core::types::StopReason::Stop : core::types::StopReason::ToolUse;
  return core::types::AgentMessage(std::move(m));
}

// The messages of a session's stored entries, oldest first.
inline std::vector<core::types::AgentMessage> stored_messages(session::sqlite::Connection& conn,
                                                              std::string_view session_id) {
  std::vector<core::types::AgentMessage> out;
  for (const auto& row : session::get_entries(conn, session_id)) {
    auto entry = session::parse_entry(row);
    // Entries of other kinds give a null pointer here and are skipped, so the result can be
    // shorter than the list of rows.
    if (auto* m = entry.as<session::SessionEntry::Message>()) out.push_back(m->message);
  }
  return out;
}

// The members depend on their order: the path is built from the folder, the connection from the
// path, and the constructor needs both the connection and the id. Destruction runs in reverse, so
// the connection goes before the folder.
struct TestSession {
  tamsu::testing::TempDir dir;
  std::filesystem::path db_path = dir.path() / "sessions.db";
  session::sqlite::Connection conn = session::open_db(db_path);
  std::string id = "11111111-2222-4333-8444-555555555555";

  TestSession() { session::create_session_with_id(conn, id, dir.path().string()); }

  // Reads the session row anew at each call. A missing row and a row without a leaf both give
  // none.
  std::optional<std::string> leaf() {
    auto row = session::get_session(conn, id);
    return row ? row->leaf_id : std::nullopt;
  }

  // The explicit parent lets a test branch off an earlier entry, or start a new root by passing
  // none.
  std::string append(core::types::AgentMessage message, std::optional<std::string> parent) {
    return append_message(conn, id, std::move(message), std::move(parent));
  }
  std::string append(core::types::AgentMessage message) { return append(std::move(message), leaf()); }

  std::string user(std::string text) { return append(user_message(std::move(text))); }
  std::string assistant(std::string text, std::vector<core::types::AssistantContent::ToolCall> calls = {}) {
    return append(assistant_message(std::move(text), std::move(calls)));
  }

  std::vector<session::EntryRef> path() { return session::active_path(conn, id); }
  std::vector<session::EntryRow> entries() { return session::get_entries(conn, id); }
};

}  // namespace tamsu::runtime::turn_runner::test
