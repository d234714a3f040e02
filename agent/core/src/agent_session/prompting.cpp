/*
 * Takes a user's prompt from typed text to a session event and keeps the session state in step.
 * Text that starts with a slash may run as a registered command; otherwise skills and templates
 * can expand it, and it is queued while a turn streams or sent out as a new turn. Queues, model,
 * thinking level and pending messages live in `session.state`, which is changed before the
 * matching event is emitted, so a handler finds the new values there. Resources can also be
 * reloaded into a fresh runtime, and the current branch read from the entry tree.
 */
#include "tamsu/core/agent_session/prompting.hpp"

#include <unordered_map>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::core::agent_session {

namespace ev = session_events;

namespace {

// The expansion of "<prefix>name args" over one list of named resources.
template <class Resources>
std::string expand_with(std::string text, std::string_view prefix, const Resources& resources) {
  // The trimmed view serves matching only: text that names no resource is returned with its own
  // white space intact.
  std::string_view trimmed = text::trim(text);
  if (trimmed.empty() || !trimmed.starts_with(prefix)) return text;
  // With prefix "/skill:", the text "/skill:lint src a" splits into the name "lint" and the
  // arguments "src a".
  auto split = split_command_name_and_args(trimmed.substr(prefix.size()));
  if (!split) return text;
  for (const auto& resource : resources) {
    if (resource.info.name == split->first) return format_resource_content(resource.content, split->second);
  }
  return text;
}

// Both out parameters are written only on a match, so a caller may read them only after a true
// result.
bool names_registered_command(const AgentSession& session, std::string_view text,
                              std::optional<std::string>* args = nullptr, std::string* name = nullptr) {
  std::string_view trimmed = text::trim(text);
  if (!trimmed.starts_with("/")) return false;
  auto split = split_command_name_and_args(trimmed.substr(1));
  if (!split) return false;
  for (const auto& command : session.state.resources.registered_commands) {
    if (command.name != split->first) continue;
    if (args) *args = split->second;
    if (name) *name = split->first;
    return true;
  }
  return false;
}

void queue(AgentSession& session, const std::string& text, const std::vector<ImageContent>& images, bool follow_up) {
  (follow_up ? session.state.follow_up_queue : session.state.steering_queue).push_back(text);
  // Emitted after the push, so the update already includes this text. The queue itself holds text
  // only; the images travel in the MessageQueued event alone.
  emit_queue_update(session);
  session.emit_ref(ev::MessageQueued{content_from_text_and_images(text, images), true, follow_up});
}

}  // namespace

AgentSessionError::AgentSessionError(Kind kind)
    : std::runtime_error(kind == Kind::AlreadyProcessing
                             ? "agent is already processing; choose steer or follow-up delivery"
                         : kind == Kind::NoModelSelected ? "no model selected"
                                                         : "extension command cannot be queued"),
      kind_(kind) {}

// The last kind leaves the switch by `break`, so that every path ends in a return.
std::string_view AgentSessionError::debug_name() const {
  switch (kind_) {
    case Kind::AlreadyProcessing: return "AlreadyProcessing";
    case Kind::NoModelSelected: return "NoModelSelected";
    case Kind::ExtensionCommandCannotBeQueued: break;
  }
  return "ExtensionCommandCannotBeQueued";
}

void prompt(AgentSession& session, std::string text, PromptOptions options) {
  if (options.expand_prompt_templates) {
    if (!text.empty() && text.front() == '/') {
      // Runs before the streaming and model checks: a registered command works during a turn and
      // without a model, and drops no pending messages.
      if (try_execute_extension_command(session, text)) return;
      throw_if_extension_command(session, text);
    }
    // Skills go first because the template prefix "/" matches "/skill:x" as well. The result of a
    // skill passes through template expansion too, which changes it only if it starts with "/" and
    // a template's name.
    text = expand_prompt_template(session, expand_skill_command(session, std::move(text)));
  }
  if (session.state.is_streaming) {
    if (!options.delivery) throw AgentSessionError(AgentSessionError::Kind::AlreadyProcessing);
    if (*options.delivery == QueueDelivery::FollowUp)
      queue_follow_up(session, text, options.images);
    else
      queue_steer(session, text, options.images);
    return;
  }
  // The model is checked before the user's shell records are dropped, so a
  // refused prompt loses nothing.
  if (!session.state.model) throw AgentSessionError(AgentSessionError::Kind::NoModelSelected);
  flush_pending_bash_messages(session);
  std::vector<SessionMessage> messages;
  // The user's message comes first, then the messages held for this turn in the order they were
  // stored.
  messages.push_back({content_from_text_and_images(text, options.images), options.user_message_flag});
  for (auto& pending : session.state.pending_next_turn_messages) messages.push_back(std::move(pending));
  session.state.pending_next_turn_messages.clear();
  // Set for the length of the emit, so a prompt made from inside a handler is queued or refused
  // instead of starting a second turn. The catch resets it; otherwise one failed turn would make
  // every later prompt look like it came mid-turn.
  session.state.is_streaming = true;
  try {
    session.emit_ref(ev::PromptMessages{std::move(messages)});
  } catch (...) {
    session.state.is_streaming = false;
    throw;
  }
  session.state.is_streaming = false;
}

void queue_steer(AgentSession& session, const std::string& text, const std::vector<ImageContent>& images) {
  queue(session, text, images, false);
}

void queue_follow_up(AgentSession& session, const std::string& text, const std::vector<ImageContent>& images) {
  queue(session, text, images, true);
}

// Carries both lists whole rather than the change, so a listener can simply replace what it had.
void emit_queue_update(AgentSession& session) {
  session.emit_ref(ev::QueueUpdated{session.state.steering_queue, session.state.follow_up_queue});
}

void flush_pending_bash_messages(AgentSession& session) {
  // No event goes out when there was nothing to drop.
  if (session.state.pending_bash_messages.empty()) return;
  session.state.pending_bash_messages.clear();
  session.emit_ref(ev::PendingBashMessagesCleared{});
}

std::string expand_skill_command(const AgentSession& session, std::string text) {
  return expand_with(std::move(text), "/skill:", session.state.resources.skills);
}

std::string expand_prompt_template(const AgentSession& session, std::string text) {
  return expand_with(std::move(text), "/", session.state.resources.prompt_templates);
}

bool try_execute_extension_command(AgentSession& session, std::string_view text) {
  std::string name;
  std::optional<std::string> args;
  if (!names_registered_command(session, text, &args, &name)) return false;
  session.emit_ref(ev::ExtensionCommand{std::move(name), std::move(args)});
  return true;
}

void throw_if_extension_command(const AgentSession& session, std::string_view text) {
  if (names_registered_command(session, text)) {
    throw AgentSessionError(AgentSessionError::Kind::ExtensionCommandCannotBeQueued);
  }
}

QueueState clear_queue(AgentSession& session) {
  QueueState taken{std::move(session.state.steering_queue), std::move(session.state.follow_up_queue)};
  // A moved-from list has no guaranteed content, so both are cleared explicitly before the update
  // reports them as empty.
  session.state.steering_queue.clear();
  session.state.follow_up_queue.clear();
  emit_queue_update(session);
  return taken;
}

void set_thinking_level(AgentSession& session, ThinkingLevel level) {
  session.state.thinking_level = level;
  session.emit_ref(ev::ThinkingLevelChanged{level});
}

void set_model(AgentSession& session, ModelRef model) {
  session.state.model = std::move(model);
  // Read from the stored model, since the `model` parameter has been moved from.
  const ModelRef& m = *session.state.model;
  session.emit_ref(ev::ModelChanged{m.provider, m.id, m.flag});
}

// Content "Check it.\n" with arguments "src" becomes "Check it.\n\nUser: src". Without arguments
// the content is returned unchanged, trailing white space included.
std::string format_resource_content(std::string_view content, const std::optional<std::string>& args) {
  if (!args) return std::string(content);
  return std::string(text::trim_end(content)) + "\n\nUser: " + *args;
}

// Splits at the first White_Space character, Unicode ones included. Outer white space is ignored,
// and blank input gives nothing.
std::optional<std::pair<std::string, std::optional<std::string>>> split_command_name_and_args(std::string_view input) {
  std::string_view t = text::trim(input);
  if (t.empty()) return std::nullopt;
  std::size_t i = 0;
  while (i < t.size()) {
    // `next_char` moves `i` past the character, so `start` is kept as the end of the name. In "fix
    // a b" the space at 3 leaves `i` at 4, giving "fix" and, after trimming, "a b".
    std::size_t start = i;
    if (text::is_white_space(text::next_char(t, i))) {
      std::string_view args = text::trim(t.substr(i));
      return std::make_pair(std::string(t.substr(0, start)),
                            args.empty() ? std::nullopt : std::optional<std::string>(args));
    }
  }
  return std::make_pair(std::string(t), std::nullopt);
}

std::vector<ContentPart> content_from_text_and_images(const std::string& text,
                                                      const std::vector<ImageContent>& images) {
  std::vector<ContentPart> out;
  // The text part is present even when `text` is empty, so the result is never empty.
  out.push_back({text});
  for (const auto& image : images) out.push_back({image});
  return out;
}

void reload_resources(agent_session_runtime::AgentSessionRuntimeHost& host,
                      agent_session_extensions::SessionResourceBootstrap bootstrap) {
  auto& kept = host.bootstrap;
  kept.extensions = std::move(bootstrap.extensions);
  kept.registered_commands = std::move(bootstrap.registered_commands);
  kept.registered_tools = std::move(bootstrap.registered_tools);
  kept.runtime_flags = std::move(bootstrap.runtime_flags);
  kept.skills = std::move(bootstrap.skills);
  kept.prompt_templates = std::move(bootstrap.prompt_templates);
  // Model and thinking level come from the running session, not from `bootstrap`, so choices made
  // since the start survive the reload. They must be read before the handle is replaced below.
  kept.model = host.handle.session.state.model;
  kept.thinking_level = host.handle.session.state.thinking_level;
  agent_session_runtime::AgentSessionRuntimeOptions options;
  options.cwd = host.handle.cwd;
  options.start_flag = true;
  // If creation throws, the old handle stays in place while `host.bootstrap` already holds the new
  // resources.
  host.handle = agent_session_runtime::create_agent_session_runtime(kept, std::move(options));
}

// Returns the path from the root to the current leaf. With entries a, b and c, where b and c both
// have parent a and the leaf is c, the walk collects c, a and the result is a, c. No leaf gives an
// empty list. The pointers refer into `state.entries` and hold only while that list is unchanged.
std::vector<const agent_session_runtime::SessionTreeEntry*> get_branch(
    const agent_session_runtime::SessionTreeState& state) {
  std::unordered_map<std::string_view, const agent_session_runtime::SessionTreeEntry*> index;
  // If two entries share an id, the later one is found.
  for (const auto& entry : state.entries) index[entry.id] = &entry;
  std::vector<const agent_session_runtime::SessionTreeEntry*> out;
  std::optional<std::string_view> current;
  if (state.leaf_id) current = *state.leaf_id;
  // At most one step per entry: a parent chain that loops ends the walk.
  while (current && out.size() < state.entries.size()) {
    auto it = index.find(*current);
    // An id with no entry ends the walk, and the part gathered so far is still returned.
    if (it == index.end()) break;
    out.push_back(it->second);
    current = it->second->parent_id ? std::optional<std::string_view>(*it->second->parent_id) : std::nullopt;
  }
  return {out.rbegin(), out.rend()};
}

}  // namespace tamsu::core::agent_session
