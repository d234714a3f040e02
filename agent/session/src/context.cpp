#include "tamsu/session/context.hpp"

#include <deque>

#include "entry_cache.hpp"
#include "tamsu/session/tokens.hpp"
#include "unicode.hpp"

namespace tamsu::session {

namespace types = core::types;
using EntryRefs = std::vector<const SessionEntry*>;

namespace {

std::int64_t millis(const EntryBase& base) { return base.timestamp.unix_millis(); }

bool is_boundary(const SessionEntry& entry) {
  const auto* custom = entry.as<SessionEntry::Custom>();
  return custom && custom->custom_type == kSharedContextBoundary;
}

bool is_user_message(const SessionEntry& entry) {
  const auto* m = entry.as<SessionEntry::Message>();
  return m && std::holds_alternative<types::UserMessage>(m->message.value);
}

// Image visibility -----------------------------------------------------------

const nlohmann::json* latest_visibility_rules(const EntryRefs& entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const auto* custom = (*it)->as<SessionEntry::Custom>();
    if (custom && custom->custom_type == kHistoryImageVisibility && custom->data && custom->data->is_array()) {
      return &*custom->data;
    }
  }
  return nullptr;
}

bool blocked(const nlohmann::json& rule) {
  auto it = rule.find("blocked");
  return it != rule.end() && it->is_boolean() && it->get<bool>();
}

const std::string* rule_text(const nlohmann::json& rule) {
  auto it = rule.find("text");
  return it != rule.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool effective(const nlohmann::json& rule) { return rule.is_object() && (blocked(rule) || rule_text(rule)); }

const nlohmann::json* rule_for(const nlohmann::json& rules, const std::string& entry_id) {
  for (const auto& rule : rules) {
    if (!rule.is_object()) continue;
    auto it = rule.find("entryId");
    if (it != rule.end() && it->is_string() && it->get_ref<const std::string&>() == entry_id) return &rule;
  }
  return nullptr;
}

void apply_rule(types::UserMessage& user, const nlohmann::json& rule) {
  auto& content = user.content;
  if (blocked(rule)) {
    std::erase_if(content, [](const types::ContentBlock& b) { return std::holds_alternative<types::ContentBlock::Image>(b.value); });
  }
  if (const std::string* text = rule_text(rule)) {
    std::erase_if(content, [](const types::ContentBlock& b) { return std::holds_alternative<types::ContentBlock::Text>(b.value); });
    content.insert(content.begin(), types::ContentBlock::Text{*text});
  } else if (content.empty()) {
    content.push_back(types::ContentBlock::Text{std::string(kHistoryImagePlaceholder)});
  }
}

// Replaces the refs of changed user messages by refs to changed copies kept in
// `storage`. False when no rule can apply.
bool apply_visibility(EntryRefs& entries, std::deque<SessionEntry>& storage) {
  const nlohmann::json* rules = latest_visibility_rules(entries);
  if (!rules) return false;
  bool any_effective = false;
  for (const auto& rule : *rules) any_effective = any_effective || effective(rule);
  if (!any_effective) return false;
  for (auto& ref : entries) {
    if (!is_user_message(*ref)) continue;
    const nlohmann::json* rule = rule_for(*rules, ref->base().id.str());
    if (!rule) continue;
    SessionEntry& copy = storage.emplace_back(*ref);
    apply_rule(std::get<types::UserMessage>(std::get<SessionEntry::Message>(copy.value).message.value), *rule);
    ref = &copy;
  }
  return true;
}

// Attachments ----------------------------------------------------------------

bool is_attachment_message(const types::AgentMessage& m) {
  const auto* custom = std::get_if<types::CustomMessage>(&m.value);
  return custom && custom->custom_type == kDesktopAttachmentContent;
}

const std::string* non_blank_string(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  const std::string& s = it->get_ref<const std::string&>();
  return unicode::trim_white_space(s).empty() ? nullptr : &s;
}

std::string attachment_summary(const types::CustomMessage& message) {
  const nlohmann::json* list = nullptr;
  if (message.details && message.details->is_object()) {
    auto it = message.details->find("attachments");
    if (it != message.details->end() && it->is_array()) list = &*it;
  }
  if (!list) return "Previous attachment";
  std::string text = list->size() == 1 ? "Previous attachment" : "Previous attachments";
  text += ":\n";
  std::size_t k = 0;
  for (const auto& item : *list) {
    if (k) text += "\n";
    ++k;
    text += std::to_string(k) + ". ";
    const std::string* name = item.is_object() ? non_blank_string(item, "name") : nullptr;
    const std::string* kind = item.is_object() ? non_blank_string(item, "kind") : nullptr;
    const std::string* format = item.is_object() ? non_blank_string(item, "formatLabel") : nullptr;
    text += name ? *name : "attachment";
    if (kind && format) {
      text += " (" + *kind + ", " + *format + ")";
    } else if (kind || format) {
      text += " (" + *(kind ? kind : format) + ")";
    }
  }
  return text;
}

void attachment_pass(std::vector<types::AgentMessage>& messages) {
  std::optional<std::size_t> last_user;
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (std::holds_alternative<types::UserMessage>(messages[i].value)) {
      last_user = i;
      break;
    }
  }
  if (!last_user) return;
  const std::size_t u = *last_user;
  std::optional<std::size_t> current;
  if (u + 1 < messages.size() && is_attachment_message(messages[u + 1])) current = u + 1;

  for (std::size_t i = 0; i < u; ++i) {
    auto* result = std::get_if<types::ToolResultMessage>(&messages[i].value);
    if (!result) continue;
    auto removed = std::erase_if(result->content, [](const types::ContentBlock& b) {
      return std::holds_alternative<types::ContentBlock::Image>(b.value);
    });
    if (removed > 0) result->content.push_back(types::ContentBlock::Text{std::string(kToolResultImagePlaceholder)});
  }
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i == current || !is_attachment_message(messages[i])) continue;
    auto& custom = std::get<types::CustomMessage>(messages[i].value);
    std::string summary = attachment_summary(custom);
    custom.content.clear();
    custom.content.push_back(types::ContentBlock::Text{std::move(summary)});
  }
}

// Assembly -------------------------------------------------------------------

SessionContext assemble(EntryRefs entries) {
  std::deque<SessionEntry> changed;
  apply_visibility(entries, changed);

  SessionContext ctx;
  ctx.messages.reserve(entries.size() + 1);
  std::optional<std::size_t> compaction;
  for (std::size_t i = entries.size(); i-- > 0;) {
    if (entries[i]->as<SessionEntry::Compaction>()) {
      compaction = i;
      break;
    }
  }
  if (!compaction) {
    for (const auto* entry : entries) {
      append_message(ctx.messages, *entry);
      update_settings(*entry, ctx.model, ctx.thinking_level);
    }
  } else {
    const std::size_t c = *compaction;
    const auto& summary = *entries[c]->as<SessionEntry::Compaction>();
    ctx.messages.push_back(types::CompactionSummaryMessage{summary.summary, summary.tokens_before, millis(summary.base)});
    bool keeping = false;
    for (std::size_t i = 0; i < c; ++i) {
      if (entries[i]->base().id == summary.first_kept_entry_id) keeping = true;
      if (keeping) append_message(ctx.messages, *entries[i]);
      update_settings(*entries[i], ctx.model, ctx.thinking_level);
    }
    for (std::size_t i = c + 1; i < entries.size(); ++i) {
      append_message(ctx.messages, *entries[i]);
      update_settings(*entries[i], ctx.model, ctx.thinking_level);
    }
  }
  attachment_pass(ctx.messages);
  return ctx;
}

template <class Rows, class TypeOf, class Parse>
std::size_t boundary_start(const Rows& rows, TypeOf type_of, Parse try_parse) {
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (type_of(rows[i]) != "custom") continue;
    const SessionEntry* entry = try_parse(rows[i]);
    if (entry && is_boundary(*entry)) return i;
  }
  return 0;
}

}  // namespace

void append_message(std::vector<types::AgentMessage>& messages, const SessionEntry& entry) {
  if (const auto* m = entry.as<SessionEntry::Message>()) {
    messages.push_back(m->message);
  } else if (const auto* b = entry.as<SessionEntry::BranchSummary>()) {
    messages.push_back(types::BranchSummaryMessage{b->summary, b->from_id.str(), millis(b->base)});
  } else if (const auto* c = entry.as<SessionEntry::CustomMessage>()) {
    messages.push_back(types::CustomMessage{c->custom_type, c->content, c->display, c->details, millis(c->base)});
  }
}

void update_settings(const SessionEntry& entry, std::optional<ModelInfo>& model, ThinkingLevel& thinking_level) {
  if (const auto* change = entry.as<SessionEntry::ModelChange>()) {
    model = ModelInfo{change->provider, change->model_id};
  } else if (const auto* m = entry.as<SessionEntry::Message>()) {
    if (const auto* assistant = std::get_if<types::AssistantMessage>(&m->message.value)) {
      model = ModelInfo{assistant->provider, assistant->model};
    }
  } else if (const auto* level = entry.as<SessionEntry::ThinkingLevelChange>()) {
    thinking_level = level->thinking_level;
  }
}

std::optional<std::vector<SessionEntry>> image_visibility::apply(std::span<const SessionEntry> entries) {
  EntryRefs refs;
  refs.reserve(entries.size());
  for (const auto& e : entries) refs.push_back(&e);
  std::deque<SessionEntry> changed;
  if (!apply_visibility(refs, changed)) return std::nullopt;
  std::vector<SessionEntry> out;
  out.reserve(refs.size());
  for (const auto* ref : refs) out.push_back(*ref);
  return out;
}

SessionContext build_context_from_entries(std::span<const SessionEntry> entries) {
  EntryRefs refs;
  refs.reserve(entries.size());
  for (const auto& e : entries) refs.push_back(&e);
  return assemble(std::move(refs));
}

std::span<const EntryRow> disclosed_path(std::span<const EntryRow> rows) {
  std::optional<SessionEntry> parsed;
  std::size_t start = boundary_start(
      rows, [](const EntryRow& r) -> std::string_view { return r.type; },
      [&](const EntryRow& r) -> const SessionEntry* {
        try {
          parsed = parse_entry(r);
          return &*parsed;
        } catch (const std::exception&) {
          return nullptr;
        }
      });
  return rows.subspan(start);
}

SessionContext build_context_from_path(std::span<const EntryRow> rows) {
  if (rows.empty()) return {};
  std::span<const EntryRow> disclosed = disclosed_path(rows);
  std::vector<SessionEntry> entries;
  entries.reserve(disclosed.size());
  for (const auto& row : disclosed) entries.push_back(parse_entry(row));
  return build_context_from_entries(entries);
}

SessionContext build_context(sqlite::Connection& conn, std::string_view session_id) {
  detail::ReadScope scope(conn);
  auto session = get_session(conn, session_id);
  if (!session || !session->leaf_id) return {};
  const auto& cached = detail::synced_session(conn, session_id);
  std::vector<std::size_t> path = detail::path_to(cached, *session->leaf_id);
  if (path.empty()) return {};
  std::vector<const detail::CachedRow*> rows;
  rows.reserve(path.size());
  for (std::size_t index : path) rows.push_back(&cached.rows[index]);
  std::size_t start = boundary_start(
      rows, [](const detail::CachedRow* r) -> std::string_view { return r->row.type; },
      [](const detail::CachedRow* r) { return detail::try_parsed_entry(*r); });
  EntryRefs entries;
  entries.reserve(rows.size() - start);
  for (std::size_t i = start; i < rows.size(); ++i) entries.push_back(&detail::parsed_entry(*rows[i]));
  return assemble(std::move(entries));
}

std::optional<ThinkingLevel> active_path_explicit_thinking_level(sqlite::Connection& conn,
                                                                 std::string_view session_id) {
  detail::ReadScope scope(conn);
  auto session = get_session(conn, session_id);
  if (!session || !session->leaf_id) return std::nullopt;
  const auto& cached = detail::synced_session(conn, session_id);
  std::vector<std::size_t> path = detail::path_to(cached, *session->leaf_id);
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const SessionEntry& entry = detail::parsed_entry(cached.rows[*it]);
    if (const auto* change = entry.as<SessionEntry::ThinkingLevelChange>()) return change->thinking_level;
  }
  return std::nullopt;
}

ActivePathContextState active_path_context_state(std::span<const EntryRow> rows) {
  ActivePathContextState state;
  for (const auto& row : rows) state.has_message_entries = state.has_message_entries || row.type == "message";
  state.ends_with_compaction = !rows.empty() && rows.back().type == "compaction";
  if (state.ends_with_compaction) return state;

  std::optional<std::size_t> compaction;
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (rows[i].type == "compaction") {
      compaction = i;
      break;
    }
  }
  if (compaction) {
    bool anchored = false;
    for (std::size_t i = rows.size(); i-- > *compaction + 1 && !anchored;) {
      try {
        SessionEntry entry = parse_entry(rows[i]);
        if (const auto* m = entry.as<SessionEntry::Message>()) anchored = usable_usage_tokens(m->message) > 0;
      } catch (const std::exception&) {
      }
    }
    if (!anchored) return state;
  }
  try {
    SessionContext ctx = build_context_from_path(rows);
    state.estimated_context_tokens = estimate_context_tokens(ctx.messages).total_tokens;
  } catch (const std::exception&) {
  }
  return state;
}

}  // namespace tamsu::session
