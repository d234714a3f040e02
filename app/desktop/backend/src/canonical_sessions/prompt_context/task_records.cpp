// The tasks of a shared session, replayed from the "task_operator" calls its
// stored messages hold.

#include <map>

#include <nlohmann/json.hpp>

#include "canonical_sessions/guard.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/desktop/canonical_sessions/prompt_context.hpp"

namespace tamsu::desktop::canonical_sessions::prompt_context {

namespace text = core::text;
using nlohmann::json;
using runtime::desktop::DesktopVisibleTaskRecord;

namespace {

// Null for a missing key and also when object is not a JSON object, so callers can pass parsed
// JSON of any shape. The pointer aims into object and lasts only as long as it does.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const json& object, const char* key) {
  const json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// A blank string counts as absent, which lets the fallbacks in record_of_call move on to the next
// source.
std::optional<std::string> trimmed_member(const json& object, const char* key) {
  const std::string* v = string_member(object, key);
  if (!v) return std::nullopt;
  auto t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The trimmed text between the first `marker` and the backtick after it.
std::optional<std::string> id_after(std::string_view result, std::string_view marker) {
  const auto start = result.find(marker);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + marker.size();
  const auto end = result.find('`', from);
  if (end == std::string_view::npos) return std::nullopt;
  auto id = text::trim(result.substr(from, end - from));
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// Yields a record only for a create or close that is not marked as an error and whose task id can
// be found; the caller skips the rest.
std::optional<DesktopVisibleTaskRecord> record_of_call(const json& tool, const json& message) {
  const std::string* name = string_member(tool, "name");
  if (!name || !text::ascii_iequals(text::trim(*name), "task_operator")) return std::nullopt;
  // Only a boolean true marks a failure: a missing or non-boolean isError lets the call count.
  if (const json* error = member(tool, "isError"); error && error->is_boolean() && error->get<bool>()) {
    return std::nullopt;
  }
  const std::string* raw_arguments = string_member(tool, "arguments");
  if (!raw_arguments || text::is_blank(*raw_arguments)) return std::nullopt;
  // The arguments are JSON inside a string, so they need a parse of their own.
  const json arguments = json::parse(*raw_arguments, nullptr, false);
  if (arguments.is_discarded()) return std::nullopt;
  const std::string* raw_action = string_member(arguments, "action");
  if (!raw_action) return std::nullopt;
  const std::string action = text::ascii_lower(text::trim(*raw_action));
  if (action != "create" && action != "close") return std::nullopt;

  std::optional<std::string> id;
  if (auto result = trimmed_member(tool, "resultText")) {
    // The result text is searched before the arguments. "ID: `" is also the tail of "Task ID: `",
    // so "Task ID: `t1`" gives t1 at this first search.
    id = id_after(*result, "ID: `");
    if (!id) id = id_after(*result, "Task ID: `");
  }
  if (!id) id = trimmed_member(arguments, "taskId");
  if (!id) id = trimmed_member(arguments, "target");
  if (!id) return std::nullopt;

  DesktopVisibleTaskRecord r;
  r.task_id = *id;
  auto title = trimmed_member(arguments, "taskTitle");
  if (!title) title = trimmed_member(message, "contentText");
  // With neither taskTitle nor message text, the id stands in as the title; merge reads title ==
  // task_id as no title given.
  r.title = title.value_or(*id);
  if (const json* people = member(arguments, "involvedParticipants"); people && people->is_array()) {
    for (const auto& person : *people) {
      if (!person.is_string()) continue;
      auto t = text::trim(person.get_ref<const std::string&>());
      if (!t.empty()) r.involved_participants.emplace_back(t);
    }
  }
  r.parent_task_id = trimmed_member(arguments, "parentTaskId");
  r.summary = trimmed_member(arguments, "summary");
  // A close ends as "closed" whatever status its arguments carry; a create without one is "open".
  r.status = action == "close" ? "closed" : trimmed_member(arguments, "status").value_or("open");
  return r;
}

// Calls must arrive oldest first, since the newer record replaces the stored one. Status is not
// carried over: record_of_call always sets it, so a create after a close takes the create's
// status.
void merge(std::map<std::string, DesktopVisibleTaskRecord>& tasks, DesktopVisibleTaskRecord record) {
  auto it = tasks.find(record.task_id);
  if (it == tasks.end()) {
    std::string id = record.task_id;
    tasks.emplace(std::move(id), std::move(record));
    return;
  }
  // A later call names what changed; the rest stays as created.
  const DesktopVisibleTaskRecord& stored = it->second;
  if (!record.parent_task_id) record.parent_task_id = stored.parent_task_id;
  if (!record.summary) record.summary = stored.summary;
  // An empty list means the call named no one, so a later call can replace the participants but
  // not clear them.
  if (record.involved_participants.empty()) record.involved_participants = stored.involved_participants;
  if (record.title == record.task_id) record.title = stored.title;
  // stored refers to this same element, so the copies above have to come first.
  it->second = std::move(record);
}

}  // namespace

Result<std::vector<DesktopVisibleTaskRecord>> local_agent_session_task_records(
    const std::optional<std::string>& session_id) {
  // A missing or blank id is answered with an empty list before the database is opened.
  if (!session_id || text::is_blank(*session_id)) return std::vector<DesktopVisibleTaskRecord>{};
  const std::string id(text::trim(*session_id));
  auto db = open_db();
  if (!db.ok()) return Failure{db.error()};
  // In the pattern below the backslash makes the underscore literal; a bare _ in LIKE would match
  // any one character.
  return detail::guarded([&] {
    // Only contents that can hold such a call are read and parsed: the tool's
    // name is written as plain text in every stored tool list (LIKE ignores
    // ASCII case, as the name check does).
    auto st = db->get().cached(R"sql(
      SELECT content_json FROM session_messages
      WHERE session_id = ?1 AND content_json LIKE '%task\_operator%' ESCAPE '\'
      ORDER BY sequence_num ASC, created_at_ms ASC
    )sql");
    st.bind(1, id);
    // The map sorts by key, so the result comes in the order of the task id strings, not in the
    // order the tasks were created.
    std::map<std::string, DesktopVisibleTaskRecord> tasks;
    while (st.step()) {
      if (st.is_null(0)) continue;
      const json message = json::parse(st.text_view(0), nullptr, false);
      if (message.is_discarded()) continue;
      const json* tools = member(message, "tools");
      if (!tools || !tools->is_array()) continue;
      std::vector<DesktopVisibleTaskRecord> found;
      for (const auto& tool : *tools) {
        if (auto r = record_of_call(tool, message)) found.push_back(std::move(*r));
      }
      for (auto& r : found) merge(tasks, std::move(r));
    }
    std::vector<DesktopVisibleTaskRecord> out;
    out.reserve(tasks.size());
    for (auto& [_, r] : tasks) out.push_back(std::move(r));
    return out;
  });
}

}  // namespace tamsu::desktop::canonical_sessions::prompt_context
