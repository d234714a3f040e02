/*
 * Builds the messages and settings that a session path amounts to. Callers start from a
 * connection, from stored rows or from their own entries; the first two are cut to the part from
 * the last shared-context boundary on. All then go through assemble, which puts the last
 * compaction's summary before the entries that survive it, applies the image visibility rules,
 * picks the model and thinking level, and finally reduces old attachments and tool images to text.
 * Messages may be shared with the entry cache, so each change is made on a copy.
 */
#include "tamsu/session/context.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "entry_cache.hpp"
#include "entry_facts.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/session/tokens.hpp"
#include "tamsu/session/tree.hpp"

namespace tamsu::session {

namespace types = core::types;
using detail::EntryFacts;
using Kind = EntryFacts::Kind;

namespace {

std::int64_t millis(const EntryBase& base) { return base.timestamp.unix_millis(); }

ContextMessage made(types::AgentMessage message) {
  return std::make_shared<const types::AgentMessage>(std::move(message));
}

bool is_boundary(const SessionEntry& entry) {
  const auto* custom = entry.as<SessionEntry::Custom>();
  return custom && custom->custom_type == kSharedContextBoundary;
}

bool is_image(const types::ContentBlock& b) { return std::holds_alternative<types::ContentBlock::Image>(b.value); }

bool is_attachment_message(const types::AgentMessage& m) {
  const auto* custom = std::get_if<types::CustomMessage>(&m.value);
  return custom && custom->custom_type == kDesktopAttachmentContent;
}

// The message a branch summary or custom message entry contributes.
ContextMessage derived_message(const SessionEntry& entry) {
  if (const auto* b = entry.as<SessionEntry::BranchSummary>()) {
    // The entry's own time is used, not the current one, so building twice from the same entry
    // gives equal messages.
    return made(types::BranchSummaryMessage{b->summary, b->from_id.str(), millis(b->base)});
  }
  if (const auto* c = entry.as<SessionEntry::CustomMessage>()) {
    return made(types::CustomMessage{c->custom_type, c->content, c->display, c->details, millis(c->base)});
  }
  // facts_of and append_message take null to mean that the entry contributes no such message.
  return nullptr;
}

// Image visibility -----------------------------------------------------------

const nlohmann::json* visibility_rules(const SessionEntry& entry) {
  // Custom data that is not an array does not count as rules at all, so an earlier entry with a
  // proper array stays in force. The pointer leads into the entry and is valid only as long as
  // that is.
  const auto* custom = entry.as<SessionEntry::Custom>();
  if (custom && custom->custom_type == kHistoryImageVisibility && custom->data && custom->data->is_array()) {
    return &*custom->data;
  }
  return nullptr;
}

bool blocked(const nlohmann::json& rule) {
  // Only a JSON true blocks; 1 or "true" does not.
  auto it = rule.find("blocked");
  return it != rule.end() && it->is_boolean() && it->get<bool>();
}

const std::string* rule_text(const nlohmann::json& rule) {
  auto it = rule.find("text");
  // An empty string is still a text, so such a rule replaces the message's text with an empty
  // block.
  return it != rule.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool effective(const nlohmann::json& rule) { return rule.is_object() && (blocked(rule) || rule_text(rule)); }

// The rules, when one of them can change anything.
const nlohmann::json* effective_rules(const nlohmann::json* rules) {
  // A null result lets the callers skip the lookup per message and use the stored messages as they
  // are.
  if (!rules || std::none_of(rules->begin(), rules->end(), effective)) return nullptr;
  return rules;
}

const nlohmann::json* rule_for(const nlohmann::json& rules, const std::string& entry_id) {
  // The first rule naming the entry wins, even one without effect: a "blocked": false for e1
  // followed by a "blocked": true for e1 leaves its images in place.
  for (const auto& rule : rules) {
    if (!rule.is_object()) continue;
    auto it = rule.find("entryId");
    if (it != rule.end() && it->is_string() && it->get_ref<const std::string&>() == entry_id) return &rule;
  }
  return nullptr;
}

// Changes the content in place, so it must be given a copy. For text "a", an image and text "b", a
// rule with text "x" gives "x" and the image; a blocking rule without text gives "a" and "b".
void apply_rule(types::UserMessage& user, const nlohmann::json& rule) {
  auto& content = user.content;
  if (blocked(rule)) std::erase_if(content, is_image);
  if (const std::string* text = rule_text(rule)) {
    std::erase_if(content, [](const types::ContentBlock& b) {
      return std::holds_alternative<types::ContentBlock::Text>(b.value);
    });
    content.insert(content.begin(), types::ContentBlock::Text{*text});
  } else if (content.empty()) {
    // Reached when blocking removed the only content. The placeholder keeps the message from being
    // empty.
    content.push_back(types::ContentBlock::Text{std::string(kHistoryImagePlaceholder)});
  }
}

// The user message of a user-message entry as the rules leave it; none when no rule names the entry.
std::optional<types::UserMessage> visible_user_message(const nlohmann::json& rules, const SessionEntry& entry) {
  const nlohmann::json* rule = rule_for(rules, entry.base().id.str());
  if (!rule) return std::nullopt;
  // Works on a copy because the entry may be shared. Neither access is checked, so callers must
  // pass only entries whose kind is UserMessage.
  auto user = std::get<types::UserMessage>(entry.as<SessionEntry::Message>()->message.value);
  apply_rule(user, *rule);
  return user;
}

// Attachments ----------------------------------------------------------------

const std::string* non_blank_string(const nlohmann::json& object, const char* key) {
  // White space alone counts as missing, but a string that is returned keeps its own surrounding
  // spaces.
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  const std::string& s = it->get_ref<const std::string&>();
  return core::text::trim(s).empty() ? nullptr : &s;
}

std::string attachment_summary(const types::CustomMessage& message) {
  const nlohmann::json* list = nullptr;
  if (message.details && message.details->is_object()) {
    auto it = message.details->find("attachments");
    if (it != message.details->end() && it->is_array()) list = &*it;
  }
  // Details without a list of attachments still give a line, so the message does not become empty.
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

// Assembly -------------------------------------------------------------------

// The three sources of an assembly — the entry cache's rows, entries handed
// out, a caller's own entries — give the same view of their disclosed part:
// size(), facts(i) (worked out for every item), entry(i), message(i) (the
// stored message of a message entry, shared where it has an owner) and
// first_position(id, end) (the first item before `end` with that id).

class CachedPath {
 public:
  // `path`: the disclosed row indexes; their facts are worked out, and the
  // first row that does not read fails here.
  CachedPath(detail::CachedSession& session, std::span<const std::size_t> path) : session_(session), path_(path) {
    // facts() reads the session's array directly, so each index has to pass through facts_at here
    // first. Failing now also means that assembly does not stop halfway.
    for (std::size_t i : path_) {
      if (session_.facts_at(i).kind == Kind::Unreadable) session_.row(i).entry();  // throws its error
    }
  }
  std::size_t size() const { return path_.size(); }
  const EntryFacts& facts(std::size_t i) const { return session_.facts[path_[i]]; }
  const SessionEntry& entry(std::size_t i) const { return session_.row(path_[i]).entry(); }
  // A shared pointer to the message that shares ownership with the session's stored data: nothing
  // is copied, and the data lives as long as the list needs it. Only message entries may be asked
  // for.
  ContextMessage message(std::size_t i) const { return ContextMessage(session_.stored, facts(i).message); }
  std::optional<std::size_t> first_position(const EntryId& id, std::size_t end) const {
    // One lookup turns the id into a row index, and the path is then searched by number. A row on
    // another branch is found by the lookup but not on the path.
    const std::size_t found = session_.find(id.str());  // ids are unique within a session
    if (found == detail::kNoRow) return std::nullopt;
    for (std::size_t p = 0; p < end; ++p) {
      if (path_[p] == found) return p;
    }
    return std::nullopt;
  }

 private:
  detail::CachedSession& session_;
  // Only a view: the caller's index vector must outlive this object.
  std::span<const std::size_t> path_;
};

// Entries handed out, or a caller's own entries (`owners` empty: messages are copied).
class EntryPath {
 public:
  // `owners` is either empty or parallel to `entries`, with owners[i] holding entries[i]. The
  // facts keep pointers into the entries, which must stay where they are while this object is in
  // use.
  EntryPath(std::vector<const SessionEntry*> entries, std::span<const EntryRef> owners)
      : entries_(std::move(entries)), owners_(owners) {
    facts_.reserve(entries_.size());
    for (const auto* e : entries_) facts_.push_back(detail::facts_of(*e));
  }
  std::size_t size() const { return entries_.size(); }
  const EntryFacts& facts(std::size_t i) const { return facts_[i]; }
  const SessionEntry& entry(std::size_t i) const { return *entries_[i]; }
  ContextMessage message(std::size_t i) const {
    if (owners_.empty()) return made(*facts_[i].message);
    return ContextMessage(owners_[i], facts_[i].message);
  }
  std::optional<std::size_t> first_position(const EntryId& id, std::size_t end) const {
    for (std::size_t p = 0; p < end; ++p) {
      // Nothing here ensures that a caller's own entries have distinct ids; with a repeated id the
      // first one counts.
      if (entries_[p]->base().id == id) return p;
    }
    return std::nullopt;
  }

 private:
  std::vector<const SessionEntry*> entries_;
  std::span<const EntryRef> owners_;
  std::vector<EntryFacts> facts_;
};

// What the attachment pass needs of a message of the list.
struct Listed {
  bool user = false;
  bool tool_result_with_images = false;
  bool attachment = false;
};

// Keeps full attachments and tool images only for the current turn. In the list attachment, user,
// attachment, tool image, user, attachment, tool image, the last user message is at index 4: both
// earlier attachments become summaries, the tool image at 3 becomes a placeholder, and items 5 and
// 6 stay whole.
void attachment_pass(std::vector<ContextMessage>& messages, const std::vector<Listed>& listed) {
  std::optional<std::size_t> last_user;
  for (std::size_t i = listed.size(); i-- > 0;) {
    if (listed[i].user) {
      last_user = i;
      break;
    }
  }
  // Without a user message there is no current turn to measure from, so nothing is reduced.
  if (!last_user) return;
  const std::size_t u = *last_user;
  std::optional<std::size_t> current;
  // Only an attachment directly after the last user message belongs to it; one further on is
  // summarized like the old ones.
  if (u + 1 < listed.size() && listed[u + 1].attachment) current = u + 1;

  // Messages may be the entry cache's: change copies.
  for (std::size_t i = 0; i < u; ++i) {
    if (!listed[i].tool_result_with_images) continue;
    types::ToolResultMessage changed = std::get<types::ToolResultMessage>(messages[i]->value);
    std::erase_if(changed.content, is_image);
    // One placeholder at the end, however many images were removed.
    changed.content.push_back(types::ContentBlock::Text{std::string(kToolResultImagePlaceholder)});
    messages[i] = made(std::move(changed));
  }
  for (std::size_t i = 0; i < listed.size(); ++i) {
    // Comparing with an empty `current` is false for each index, so then all attachments are
    // summarized.
    if (i == current || !listed[i].attachment) continue;
    const auto& custom = std::get<types::CustomMessage>(messages[i]->value);
    // Details are carried over and only the content shrinks. The new message is complete before
    // the assignment releases the old one, which `custom` still refers to.
    messages[i] = made(types::CustomMessage{custom.custom_type,
                                            {types::ContentBlock::Text{attachment_summary(custom)}},
                                            custom.display,
                                            custom.details,
                                            custom.timestamp});
  }
}

// Turns any of the path views into a context. Searches use the facts, and whole entries are
// fetched only where their contents are needed.
template <class Path>
SessionContext assemble(const Path& path) {
  const std::size_t n = path.size();
  auto last = [&](auto&& test) -> std::optional<std::size_t> {
    for (std::size_t i = n; i-- > 0;) {
      if (test(path.facts(i))) return i;
    }
    return std::nullopt;
  };

  // Only the last visibility entry counts. If it is an empty array, it cancels the rules of
  // earlier ones instead of falling back to them.
  const auto visibility = last([](const EntryFacts& f) { return f.visibility_rules; });
  const nlohmann::json* rules = visibility ? effective_rules(visibility_rules(path.entry(*visibility))) : nullptr;

  SessionContext ctx;
  // Runs parallel to ctx.messages: each push to one needs a push to the other, or attachment_pass
  // would change the wrong messages.
  std::vector<Listed> listed;
  ctx.messages.reserve(n + 1);
  listed.reserve(n + 1);
  auto append = [&](std::size_t i) {
    const EntryFacts& f = path.facts(i);
    switch (f.kind) {
      case Kind::UserMessage:
        if (rules) {
          if (auto changed = visible_user_message(*rules, path.entry(i))) {
            ctx.messages.push_back(made(std::move(*changed)));
            listed.push_back({.user = true});
            // Both lists have their item already; going on would add a second one to `listed`.
            return;
          }
        }
        // No rule names this message, so the stored one is shared unchanged.
        [[fallthrough]];
      case Kind::ToolResult:
      case Kind::OtherMessage: ctx.messages.push_back(path.message(i)); break;
      case Kind::Derived: ctx.messages.push_back(f.derived); break;
      // Entries without a message are skipped. That includes an older compaction inside the kept
      // tail, so its summary does not appear a second time.
      default: return;
    }
    listed.push_back({f.kind == Kind::UserMessage, f.has_images, f.attachment});
  };

  // With messages m0, m1, m2, a compaction that keeps from m1, and then m4, the result is the
  // summary, m1, m2, m4. If the first kept id is not found before the compaction, only the entries
  // after it follow the summary.
  if (const auto compaction = last([](const EntryFacts& f) { return f.kind == Kind::Compaction; })) {
    const std::size_t c = *compaction;
    const auto& summary = *path.entry(c).template as<SessionEntry::Compaction>();
    ctx.messages.push_back(
        made(types::CompactionSummaryMessage{summary.summary, summary.tokens_before, millis(summary.base)}));
    listed.push_back({});
    // The kept tail before the compaction, from the first kept entry on.
    if (auto kept = path.first_position(summary.first_kept_entry_id, c)) {
      for (std::size_t i = *kept; i < c; ++i) append(i);
    }
    for (std::size_t i = c + 1; i < n; ++i) append(i);
  } else {
    for (std::size_t i = 0; i < n; ++i) append(i);
  }

  // Each setting is the one of the last entry on the path that sets it.
  if (auto i = last([](const EntryFacts& f) { return f.sets_model; })) {
    update_settings(path.entry(*i), ctx.model, ctx.thinking_level);
  }
  if (auto i = last([](const EntryFacts& f) { return f.kind == Kind::ThinkingLevelChange; })) {
    update_settings(path.entry(*i), ctx.model, ctx.thinking_level);
  }

  // Has to come last: which messages are old depends on the position of the last user message in
  // the finished list.
  attachment_pass(ctx.messages, listed);
  return ctx;
}

// Start of the disclosed part: the last shared-context boundary. Only rows of
// type "custom" are parsed for it; rows that do not read are passed over.
template <class Rows, class TypeOf, class IsBoundary>
std::size_t boundary_start(const Rows& rows, TypeOf type_of, IsBoundary is_boundary_row) {
  // The boundary row itself belongs to the disclosed part; its kind is Other, so it adds no
  // message.
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (type_of(rows[i]) == "custom" && is_boundary_row(rows[i])) return i;
  }
  // Without a boundary the whole path is disclosed.
  return 0;
}

}  // namespace

namespace detail {

// Works out once what assembly asks of an entry, so that its scans need not test entry types
// again. The `message` pointer leads into the entry and is valid only while that stays in place; a
// derived message is owned by the facts.
EntryFacts facts_of(const SessionEntry& entry) {
  EntryFacts f;
  f.kind = Kind::Other;
  if (const auto* m = entry.as<SessionEntry::Message>()) {
    f.message = &m->message;
    if (std::holds_alternative<types::UserMessage>(m->message.value)) {
      f.kind = Kind::UserMessage;
    } else if (const auto* result = std::get_if<types::ToolResultMessage>(&m->message.value)) {
      f.kind = Kind::ToolResult;
      f.has_images = std::any_of(result->content.begin(), result->content.end(), is_image);
    } else {
      f.kind = Kind::OtherMessage;
      // An answer names the model that produced it, so it sets the model just as an explicit
      // change does.
      f.sets_model = std::holds_alternative<types::AssistantMessage>(m->message.value);
      f.attachment = is_attachment_message(m->message);
    }
  } else if (entry.as<SessionEntry::Compaction>()) {
    f.kind = Kind::Compaction;
  } else if ((f.derived = derived_message(entry))) {
    // The condition above both builds the derived message and tests it, so `derived` stays null
    // for the kinds tested after it.
    f.kind = Kind::Derived;
    f.attachment = is_attachment_message(*f.derived);
  } else if (entry.as<SessionEntry::ThinkingLevelChange>()) {
    f.kind = Kind::ThinkingLevelChange;
  } else {
    f.sets_model = entry.as<SessionEntry::ModelChange>() != nullptr;
    f.boundary = is_boundary(entry);
    f.visibility_rules = visibility_rules(entry) != nullptr;
  }
  return f;
}

}  // namespace detail

bool SessionContext::operator==(const SessionContext& other) const {
  return model == other.model && thinking_level == other.thinking_level &&
         std::equal(messages.begin(), messages.end(), other.messages.begin(), other.messages.end(),
                    [](const ContextMessage& a, const ContextMessage& b) { return a == b || *a == *b; });
}

// Copies a stored message, since a bare entry has no shared owner to lean on. A compaction entry
// adds nothing here; its summary is placed by assemble.
void append_message(std::vector<ContextMessage>& messages, const SessionEntry& entry) {
  if (const auto* m = entry.as<SessionEntry::Message>()) {
    messages.push_back(made(m->message));
  } else if (auto derived = derived_message(entry)) {
    messages.push_back(std::move(derived));
  }
}

// Leaves whatever the entry does not set untouched. An entry changes either the model or the
// thinking level, not both, so assemble can apply its two finds one after the other.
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
  const nlohmann::json* rules = nullptr;
  // Stops at the last entry that holds rules. Whether they have an effect is checked only
  // afterwards, so a later set without effect overrides an earlier one, as in assemble.
  for (auto it = entries.rbegin(); it != entries.rend() && !rules; ++it) rules = visibility_rules(*it);
  rules = effective_rules(rules);
  if (!rules) return std::nullopt;
  // The rules still point into `entries`, not into this copy, so changing the copy leaves them
  // valid.
  std::vector<SessionEntry> out(entries.begin(), entries.end());
  for (auto& entry : out) {
    if (detail::facts_of(entry).kind != Kind::UserMessage) continue;
    if (auto changed = visible_user_message(*rules, entry)) {
      std::get<SessionEntry::Message>(entry.value).message = std::move(*changed);
    }
  }
  return out;
}

SessionContext build_context_from_entries(std::span<const SessionEntry> entries) {
  std::vector<const SessionEntry*> refs;
  refs.reserve(entries.size());
  for (const auto& e : entries) refs.push_back(&e);
  // With no owners the messages are copied, so the context does not depend on the caller's entries
  // once this returns. No boundary is looked for here: all entries given are used.
  return assemble(EntryPath(std::move(refs), {}));
}

// The result is a view into `rows`, so the caller must keep them. A custom row that does not read
// is not taken for a boundary.
std::span<const EntryRef> disclosed_path(std::span<const EntryRef> rows) {
  return rows.subspan(boundary_start(
      rows, [](const EntryRef& r) { return r->type(); },
      [](const EntryRef& r) {
        const SessionEntry* entry = r->try_entry();
        return entry && is_boundary(*entry);
      }));
}

SessionContext build_context_from_path(std::span<const EntryRef> rows) {
  std::span<const EntryRef> disclosed = disclosed_path(rows);
  std::vector<const SessionEntry*> entries;
  entries.reserve(disclosed.size());
  // entry() throws for a row that does not read, so one such row in the disclosed part fails the
  // build. Rows before the boundary are not read at all.
  for (const auto& stored : disclosed) entries.push_back(&stored->entry());
  return assemble(EntryPath(std::move(entries), disclosed));
}

SessionContext build_context(sqlite::Connection& conn, std::string_view session_id) {
  // Declared first, so it spans both the session lookup and the use of the cached rows.
  detail::ReadScope scope(conn);
  auto session = get_session(conn, session_id);
  // A session without a row or a leaf gives an empty context, not an error.
  if (!session || !session->leaf_id) return {};
  auto& cached = detail::synced_session(conn, session_id);
  const std::vector<std::size_t> path = detail::path_to(cached, *session->leaf_id);
  // `path` holds row indexes of the cached session, while `start` is a position within `path`; the
  // two must not be mixed.
  const std::size_t start = boundary_start(
      path, [&](std::size_t i) { return cached.row(i).type(); },
      [&](std::size_t i) { return cached.facts_at(i).boundary; });
  return assemble(CachedPath(cached, std::span<const std::size_t>(path).subspan(start)));
}

// Finds the last level set by an entry on the active path, and none if there is no such entry,
// which a context's plain thinking_level cannot express. The search does not stop at a
// shared-context boundary.
std::optional<ThinkingLevel> active_path_explicit_thinking_level(sqlite::Connection& conn,
                                                                 std::string_view session_id) {
  std::vector<EntryRef> path = active_path(conn, session_id);
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (const auto* change = (*it)->entry().as<SessionEntry::ThinkingLevelChange>()) return change->thinking_level;
  }
  return std::nullopt;
}

// The two flags are taken from row types over the whole path; the token estimate covers the
// disclosed part only and can be left unset.
ActivePathContextState active_path_context_state(std::span<const EntryRef> rows) {
  auto type_of = [&](std::size_t i) { return rows[i]->type(); };
  ActivePathContextState state;
  for (std::size_t i = 0; i < rows.size(); ++i) state.has_message_entries |= type_of(i) == "message";
  state.ends_with_compaction = !rows.empty() && type_of(rows.size() - 1) == "compaction";
  // No answer follows the compaction yet, so no reported usage describes the shortened context.
  if (state.ends_with_compaction) return state;

  std::optional<std::size_t> compaction;
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (type_of(i) == "compaction") {
      compaction = i;
      break;
    }
  }
  // Answers in the kept tail still carry the usage of the context before the compaction. If one
  // reported 90000 tokens, an estimate anchored on it would count what the summary has replaced,
  // so a usable figure from after the compaction is required first.
  if (compaction) {
    bool anchored = false;
    // Covers the rows after the compaction only: with 6 rows and the compaction at 3, it looks at
    // 5 and then 4.
    for (std::size_t i = rows.size(); i-- > *compaction + 1 && !anchored;) {
      const SessionEntry* entry = rows[i]->try_entry();
      const auto* m = entry ? entry->as<SessionEntry::Message>() : nullptr;
      if (m) anchored = usable_usage_tokens(m->message) > 0;
    }
    if (!anchored) return state;
  }
  // A context that cannot be built leaves only the estimate unset; the flags found above are still
  // returned.
  try {
    SessionContext ctx = build_context_from_path(rows);
    state.estimated_context_tokens = estimate_context_tokens(ctx.messages).total_tokens;
  } catch (const std::exception&) {
  }
  return state;
}

}  // namespace tamsu::session
