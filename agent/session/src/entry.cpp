/*
 * Turns session entries into JSON and back. An entry is a variant whose alternatives share a
 * common base, so the common members and the alternative's own members are handled separately in
 * both directions. Writing goes either to a streaming writer or to a JSON tree, with one visitor
 * for each. Reading has a single route, because text and trees are both wrapped as a reader value
 * first. The tag table joins the two directions: the variant index picks the tag on writing, and
 * the tag's position picks the case on reading.
 */
#include "tamsu/session/entry.hpp"

#include <uuid/uuid.h>
#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"

namespace tamsu::session {

namespace json = core::json;
namespace types = core::types;
using core::time::Instant;

// The order is part of the logic: tag() indexes this table with the variant index, and
// read_session_entry switches on the position found here. A new kind needs the same position in
// the variant, this table and the switch. For example, "model_change" sits at 3, so case 3 reads
// it.
const std::string_view kEntryTags[9] = {
    "message", "compaction",     "branch_summary", "model_change", "thinking_level_change",
    "custom",  "custom_message", "session_info",   "label"};

// The id is eight lowercase hex digits, which carry 32 random bits: a UUID that starts
// 1b9d6bcd-bbfd gives 1b9d6bcd.
EntryId EntryId::generate() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  // The first eight hex digits come before the first hyphen and are all random.
  return EntryId(std::string(text, 8));
}

std::ostream& operator<<(std::ostream& os, const EntryId& id) { return os << id.str(); }

std::string_view SessionEntry::tag() const { return kEntryTags[value.index()]; }

// Each alternative names its common part base, so one lambda serves them all. The spelled-out
// return type matters: without it the lambda would return a copy, and the caller would get a
// dangling reference.
const EntryBase& SessionEntry::base() const {
  return std::visit([](const auto& v) -> const EntryBase& { return v.base; }, value);
}

EntryBase& SessionEntry::base() {
  return std::visit([](auto& v) -> EntryBase& { return v.base; }, value);
}

// Writing --------------------------------------------------------------------

namespace {

// The caller has already written the key, so a value must follow either way. An empty optional
// becomes null, while an empty string stays a string.
void write_optional_text(json::Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

// Writes one alternative's own members into the object that write_json has already opened, so
// nothing here begins or ends that object. Keys, and the rules for leaving them out, must agree
// with OwnTree and with the field lists in read_session_entry.
struct OwnMembers {
  json::Writer& w;

  void operator()(const SessionEntry::Message& e) {
    w.key("message");
    types::write_json(w, e.message);
  }
  void operator()(const SessionEntry::Compaction& e) {
    w.key("summary").string(e.summary);
    w.key("first_kept_entry_id").string(e.first_kept_entry_id.str());
    w.key("tokens_before").u64(e.tokens_before);
    // An absent details drops the key altogether, unlike name and label, which are written as
    // null. A details tree that itself holds null is written as null, and read_optional_tree turns
    // that into an absent one.
    if (e.details) w.key("details").value(*e.details);
    w.key("from_plugin").boolean(e.from_plugin);
  }
  void operator()(const SessionEntry::BranchSummary& e) {
    w.key("from_id").string(e.from_id.str());
    w.key("summary").string(e.summary);
    if (e.details) w.key("details").value(*e.details);
    w.key("from_plugin").boolean(e.from_plugin);
  }
  void operator()(const SessionEntry::ModelChange& e) {
    w.key("provider").string(e.provider);
    w.key("model_id").string(e.model_id);
  }
  void operator()(const SessionEntry::ThinkingLevelChange& e) {
    w.key("thinking_level");
    core::write_thinking_level(w, e.thinking_level);
  }
  void operator()(const SessionEntry::Custom& e) {
    w.key("custom_type").string(e.custom_type);
    if (e.data) w.key("data").value(*e.data);
  }
  void operator()(const SessionEntry::CustomMessage& e) {
    w.key("custom_type").string(e.custom_type);
    w.key("content").begin_array();
    for (const auto& block : e.content) types::write_json(w, block);
    w.end_array();
    w.key("display").boolean(e.display);
    if (e.details) w.key("details").value(*e.details);
  }
  void operator()(const SessionEntry::SessionInfo& e) {
    w.key("name");
    write_optional_text(w, e.name);
  }
  void operator()(const SessionEntry::Label& e) {
    w.key("target_id").string(e.target_id.str());
    w.key("label");
    write_optional_text(w, e.label);
  }
};

// Assigns straight into the tree that to_json_value is building. A member added to OwnMembers has
// to be added here too, since both forms go back through the same reader.
struct OwnTree {
  nlohmann::json& j;

  void operator()(const SessionEntry::Message& e) { j["message"] = types::to_json_value(e.message); }
  void operator()(const SessionEntry::Compaction& e) {
    j["summary"] = e.summary;
    j["first_kept_entry_id"] = e.first_kept_entry_id.str();
    j["tokens_before"] = e.tokens_before;
    if (e.details) j["details"] = *e.details;
    j["from_plugin"] = e.from_plugin;
  }
  void operator()(const SessionEntry::BranchSummary& e) {
    j["from_id"] = e.from_id.str();
    j["summary"] = e.summary;
    if (e.details) j["details"] = *e.details;
    j["from_plugin"] = e.from_plugin;
  }
  void operator()(const SessionEntry::ModelChange& e) {
    j["provider"] = e.provider;
    j["model_id"] = e.model_id;
  }
  void operator()(const SessionEntry::ThinkingLevelChange& e) {
    j["thinking_level"] = std::string(core::thinking_level_name(e.thinking_level));
  }
  void operator()(const SessionEntry::Custom& e) {
    j["custom_type"] = e.custom_type;
    if (e.data) j["data"] = *e.data;
  }
  void operator()(const SessionEntry::CustomMessage& e) {
    j["custom_type"] = e.custom_type;
    // The array is made before the loop so that an entry without blocks still gets an empty one;
    // content is a required member on reading.
    auto content = nlohmann::json::array();
    for (const auto& block : e.content) content.push_back(types::to_json_value(block));
    j["content"] = std::move(content);
    j["display"] = e.display;
    if (e.details) j["details"] = *e.details;
  }
  void operator()(const SessionEntry::SessionInfo& e) {
    j["name"] = e.name ? nlohmann::json(*e.name) : nlohmann::json(nullptr);
  }
  void operator()(const SessionEntry::Label& e) {
    j["target_id"] = e.target_id.str();
    j["label"] = e.label ? nlohmann::json(*e.label) : nlohmann::json(nullptr);
  }
};

}  // namespace

// The writer belongs to the caller, so an entry can be embedded in a larger document. An entry
// without a parent still gets the parent_id key, with null as its value.
void write_json(json::Writer& w, const SessionEntry& entry) {
  const EntryBase& base = entry.base();
  w.begin_object();
  w.key("type").string(entry.tag());
  w.key("id").string(base.id.str());
  w.key("parent_id");
  if (base.parent_id) {
    w.string(base.parent_id->str());
  } else {
    w.null();
  }
  w.key("timestamp").string(core::time::format_rfc3339_z(base.timestamp));
  std::visit(OwnMembers{w}, entry.value);
  w.end_object();
}

std::string to_json_text(const SessionEntry& entry) {
  std::string out;
  json::Writer w(out);
  // The text must read back: tool-call arguments a model nested near the
  // reader's limit sit four levels down in the entry.
  w.limit_tree_nesting(json::kMaxNestingDepth);
  write_json(w, entry);
  return out;
}

// Builds the same members as write_json. The default nlohmann object sorts its keys, so the order
// of the assignments does not affect the dumped text, whereas the order of calls in write_json
// does.
nlohmann::json to_json_value(const SessionEntry& entry) {
  const EntryBase& base = entry.base();
  nlohmann::json j = nlohmann::json::object();
  j["type"] = std::string(entry.tag());
  j["id"] = base.id.str();
  j["parent_id"] = base.parent_id ? nlohmann::json(base.parent_id->str()) : nlohmann::json(nullptr);
  j["timestamp"] = core::time::format_rfc3339_z(base.timestamp);
  std::visit(OwnTree{j}, entry.value);
  return j;
}

// Reading --------------------------------------------------------------------

namespace {

EntryId read_id(const json::Value& v) { return EntryId(json::read_string(v)); }

std::optional<EntryId> read_optional_id(const json::Value& v) { return json::read_optional(v, read_id); }

Instant read_timestamp(const json::Value& v) {
  std::string text = json::read_string(v);
  auto instant = core::time::parse_rfc3339(text);
  // This call has to leave by throwing, because the next line dereferences the optional without
  // another test.
  if (!instant) json::fail_invalid_value(v, "an RFC 3339 date-time");
  return *instant;
}

// JSON null becomes an empty optional here, so a tree that comes out of this function is never
// null itself.
std::optional<nlohmann::json> read_optional_tree(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  return json::read_tree(v);
}

std::optional<std::string> read_optional_string(const json::Value& v) {
  return json::read_optional(v, [](const json::Value& x) { return json::read_string(x); });
}

// Own members first, so that a missing own member is named before `id` and `timestamp`.
template <class T>
void read_into(const json::Value& v, std::string_view name, T& out, std::vector<json::Field> own) {
  // The handlers capture out by reference and fill it directly, which works because read_struct
  // runs them before this function returns. The list is taken by value so that the common fields
  // can be appended to it.
  own.push_back({"id", json::Required, [&](const json::Value& x) { out.base.id = read_id(x); }});
  own.push_back({"parent_id", json::Optional, [&](const json::Value& x) { out.base.parent_id = read_optional_id(x); }});
  own.push_back({"timestamp", json::Required, [&](const json::Value& x) { out.base.timestamp = read_timestamp(x); }});
  json::StructOptions options;
  // The tag has already been used to choose the alternative and is not in the field list, so
  // read_struct is told to pass over it.
  options.skip_key = "type";
  json::read_struct(v, name, std::span<const json::Field>(own), options);
}

}  // namespace

SessionEntry read_session_entry(const json::Value& v) {
  std::size_t index = json::read_tag(v, "type", kEntryTags, "internally tagged enum SessionEntry");
  // Cases 0 to 7 follow kEntryTags, and default stands for 8, the last tag. A tenth tag without
  // its own case would be read as a Label, so a new kind needs a case of its own. Each case fills
  // a local alternative, and the return converts it to the variant.
  switch (index) {
    case 0: {
      SessionEntry::Message e;
      read_into(v, "Message", e,
                {{"message", json::Required, [&](const json::Value& x) { e.message = types::read_agent_message(x); }}});
      return e;
    }
    case 1: {
      SessionEntry::Compaction e;
      read_into(
          v, "Compaction", e,
          {{"summary", json::Required, [&](const json::Value& x) { e.summary = json::read_string(x); }},
           {"first_kept_entry_id", json::Required, [&](const json::Value& x) { e.first_kept_entry_id = read_id(x); }},
           {"tokens_before", json::Required, [&](const json::Value& x) { e.tokens_before = json::read_u64(x); }},
           {"details", json::Optional, [&](const json::Value& x) { e.details = read_optional_tree(x); }},
           {"from_plugin", json::Optional, [&](const json::Value& x) { e.from_plugin = json::read_bool(x); }}});
      return e;
    }
    case 2: {
      SessionEntry::BranchSummary e;
      read_into(v, "BranchSummary", e,
                {{"from_id", json::Required, [&](const json::Value& x) { e.from_id = read_id(x); }},
                 {"summary", json::Required, [&](const json::Value& x) { e.summary = json::read_string(x); }},
                 {"details", json::Optional, [&](const json::Value& x) { e.details = read_optional_tree(x); }},
                 {"from_plugin", json::Optional, [&](const json::Value& x) { e.from_plugin = json::read_bool(x); }}});
      return e;
    }
    case 3: {
      SessionEntry::ModelChange e;
      read_into(v, "ModelChange", e,
                {{"provider", json::Required, [&](const json::Value& x) { e.provider = json::read_string(x); }},
                 {"model_id", json::Required, [&](const json::Value& x) { e.model_id = json::read_string(x); }}});
      return e;
    }
    case 4: {
      SessionEntry::ThinkingLevelChange e;
      read_into(v, "ThinkingLevelChange", e, {{"thinking_level", json::Required, [&](const json::Value& x) {
                                                 e.thinking_level = core::read_thinking_level(x);
                                               }}});
      return e;
    }
    case 5: {
      SessionEntry::Custom e;
      read_into(v, "Custom", e,
                {{"custom_type", json::Required, [&](const json::Value& x) { e.custom_type = json::read_string(x); }},
                 {"data", json::Optional, [&](const json::Value& x) { e.data = read_optional_tree(x); }}});
      return e;
    }
    case 6: {
      SessionEntry::CustomMessage e;
      read_into(v, "CustomMessage", e,
                {{"custom_type", json::Required, [&](const json::Value& x) { e.custom_type = json::read_string(x); }},
                 {"content", json::Required,
                  [&](const json::Value& x) { e.content = json::read_seq(x, types::read_content_block); }},
                 {"display", json::Required, [&](const json::Value& x) { e.display = json::read_bool(x); }},
                 {"details", json::Optional, [&](const json::Value& x) { e.details = read_optional_tree(x); }}});
      return e;
    }
    case 7: {
      SessionEntry::SessionInfo e;
      read_into(v, "SessionInfo", e,
                {{"name", json::Optional, [&](const json::Value& x) { e.name = read_optional_string(x); }}});
      return e;
    }
    default: {
      // A null label is accepted and leaves the optional empty, which stays distinct from an empty
      // string when the entry is written again.
      SessionEntry::Label e;
      read_into(v, "Label", e,
                {{"target_id", json::Required, [&](const json::Value& x) { e.target_id = read_id(x); }},
                 {"label", json::Optional, [&](const json::Value& x) { e.label = read_optional_string(x); }}});
      return e;
    }
  }
}

SessionEntry parse_session_entry(std::string_view text) { return read_session_entry(json::parse(text)); }

// Uses the same reader as text does, so a tree has to meet the same rules for tags, required
// members and timestamps.
SessionEntry read_session_entry_from_tree(const nlohmann::json& tree) {
  return read_session_entry(json::Value::from_tree(tree));
}

}  // namespace tamsu::session
