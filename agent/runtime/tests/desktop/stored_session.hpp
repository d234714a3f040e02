/*
 * Builds a single chain of entries with predictable ids and times, so that tests can compare
 * loaded output with literal text. The message builders return plain messages; StoredSession wraps
 * them as entries, links each to the one before and appends it to the database. A message's own
 * timestamp, in milliseconds, is independent of the time on its entry. ScopedTimeZone fixes the
 * local zone, on which time labels depend.
 */
#pragma once
// A session written by the real store into a temporary folder, and builders
// of the messages its tests fold.

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/core/env.hpp"
#include "tamsu/core/types/messages.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::runtime::desktop::test {

namespace types = core::types;
using session::SessionEntry;

// TZ for the test's lifetime, applied to the C library's local time.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(std::optional<std::string> zone) {
    // The variable has to be set before tzset, which is what makes the C library read TZ again.
    override_.emplace("TZ", std::move(zone));
    ::tzset();
  }
  ~ScopedTimeZone() {
    // Ends the override first, so that tzset picks up the restored TZ and not the test's zone.
    override_.reset();
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // Optional so that the destructor can end the override before it calls tzset; a plain member
  // would outlive the destructor's body.
  std::optional<core::env::ScopedOverride> override_;
};

class StoredSession {
 public:
  explicit StoredSession(std::string id = "s1", std::string cwd = "/work")
      : id(std::move(id)), conn(session::open_db(dir.path() / "sessions.db")) {
    // Needs this->id, since the parameter of the same name has been moved from.
    session::create_session_with_id(conn, this->id, cwd);
  }

  // Appends under the last entry, one second after the previous one; the id.
  template <class T>
  std::string add(T entry) {
    // The counter is raised first, so the first entry is "e1" and its time is 1'700'000'001.25
    // seconds.
    entry.base.id = session::EntryId("e" + std::to_string(++count_));
    if (last_) entry.base.parent_id = session::EntryId(*last_);
    entry.base.timestamp = core::time::Instant{kStartSeconds + count_, 250'000'000};
    // Read before the entry is moved into the store on the next line.
    last_ = entry.base.id.str();
    session::append_entry(conn, id, SessionEntry(std::move(entry)));
    return *last_;
  }
  std::string add_message(types::AgentMessage message) {
    SessionEntry::Message m;
    m.message = std::move(message);
    return add(std::move(m));
  }

  static constexpr std::int64_t kStartSeconds = 1'700'000'000;  // 2023-11-14T22:13:20Z

  // Declared before conn: the folder must exist when the database is opened, and it is destroyed
  // after the connection.
  tamsu::testing::TempDir dir{"desktop-session"};
  std::string id;
  session::sqlite::Connection conn;

 private:
  int count_ = 0;
  std::optional<std::string> last_;
};

inline types::AgentMessage user(std::string text, std::int64_t ts = 1000, std::vector<types::ContentBlock> extra = {}) {
  types::UserMessage m;
  // Empty text adds no block, which allows a message made of images alone.
  if (!text.empty()) m.content.push_back(types::ContentBlock::Text{std::move(text)});
  for (auto& b : extra) m.content.push_back(std::move(b));
  m.timestamp = ts;
  return m;
}

struct Call {
  std::string id;
  std::string name;
  // Written as {} this is JSON null, not an empty object.
  nlohmann::json arguments;
};

// Content is laid down as thinking, then texts, then calls. Provider and model are fixed, hence
// "openai/gpt-test" in the expected details.
inline types::AgentMessage assistant(std::vector<std::string> texts, types::StopReason stop = types::StopReason::Stop,
                                     std::vector<Call> calls = {}, std::int64_t ts = 2000,
                                     std::vector<std::string> thinking = {}) {
  types::AssistantMessage m;
  for (auto& t : thinking) m.content.push_back(types::AssistantContent::Thinking{std::move(t)});
  for (auto& t : texts) m.content.push_back(types::AssistantContent::Text{std::move(t)});
  for (auto& c : calls) m.content.push_back(types::AssistantContent::ToolCall{c.id, c.name, c.arguments});
  m.provider = "openai";
  m.model = "gpt-test";
  m.stop_reason = stop;
  m.timestamp = ts;
  return m;
}

inline types::AgentMessage tool_result(std::string call_id, std::string name, std::vector<std::string> texts,
                                       std::optional<nlohmann::json> details = std::nullopt, bool is_error = false,
                                       std::int64_t ts = 3000) {
  types::ToolResultMessage m;
  m.tool_call_id = std::move(call_id);
  m.tool_name = std::move(name);
  for (auto& t : texts) m.content.push_back(types::ContentBlock::Text{std::move(t)});
  m.details = std::move(details);
  m.is_error = is_error;
  m.timestamp = ts;
  return m;
}

}  // namespace tamsu::runtime::desktop::test
