#pragma once
// The operations that take a user's submission into an agent session: a
// plugin command is announced, a skill command and a prompt template are
// expanded, and the text is either queued (only while the session delivers
// its own prompt) or announced as the new prompt's messages. Also the model
// and thinking-level setters, which announce their change.
//
// All of these run on the task that owns the session, with exclusive access.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/core/agent_session/events.hpp"
#include "tamsu/core/agent_session/models.hpp"
#include "tamsu/core/agent_session/session.hpp"
#include "tamsu/core/agent_session_runtime/host.hpp"
#include "tamsu/core/thinking_level.hpp"

namespace tamsu::core::agent_session {

enum class QueueDelivery { Steer, FollowUp };

// Every member has a default, so a caller names only what it sets.
struct PromptOptions {
  std::vector<ImageContent> images{};
  // Run plugin commands and expand skills and templates.
  bool expand_prompt_templates = false;
  // Copied into the flag of the user message.
  bool user_message_flag = false;
  // What to do with the text while the session is busy; none: refuse.
  std::optional<QueueDelivery> delivery{};
};

struct QueueState {
  std::vector<std::string> steering;
  std::vector<std::string> follow_up;
  bool operator==(const QueueState&) const = default;
};

class AgentSessionError : public std::runtime_error {
 public:
  enum class Kind { AlreadyProcessing, NoModelSelected, ExtensionCommandCannotBeQueued };
  explicit AgentSessionError(Kind kind);
  Kind kind() const { return kind_; }
  // The variant's name.
  std::string_view debug_name() const;

 private:
  Kind kind_;
};

// Throws AgentSessionError.
void prompt(AgentSession& session, std::string text, PromptOptions options);

void queue_steer(AgentSession& session, const std::string& text, const std::vector<ImageContent>& images);
void queue_follow_up(AgentSession& session, const std::string& text, const std::vector<ImageContent>& images);
void emit_queue_update(AgentSession& session);
void flush_pending_bash_messages(AgentSession& session);

// "/skill:name args" for a listed skill: its content with the argument text;
// anything else comes back unchanged.
std::string expand_skill_command(const AgentSession& session, std::string text);
// "/name args" for a listed prompt template, the same way.
std::string expand_prompt_template(const AgentSession& session, std::string text);

// True when the text names a registered plugin command; emits ExtensionCommand.
bool try_execute_extension_command(AgentSession& session, std::string_view text);
// Throws ExtensionCommandCannotBeQueued when the text names a registered command.
void throw_if_extension_command(const AgentSession& session, std::string_view text);

QueueState clear_queue(AgentSession& session);
void set_thinking_level(AgentSession& session, ThinkingLevel level);
void set_model(AgentSession& session, ModelRef model);

// With an argument text: the content without trailing white space, two line
// feeds, "User: " and the arguments; without one: the content unchanged.
std::string format_resource_content(std::string_view content, const std::optional<std::string>& args);
// Trimmed; the name runs to the first white-space character, the rest
// (trimmed, absent when empty) is the argument text.
std::optional<std::pair<std::string, std::optional<std::string>>> split_command_name_and_args(std::string_view text);
// A text part (also when empty), then one image part per image.
std::vector<ContentPart> content_from_text_and_images(const std::string& text, const std::vector<ImageContent>& images);

// The host's running session replaced by a new one over `bootstrap` for the
// same folder, keeping the model and the thinking level.
void reload_resources(agent_session_runtime::AgentSessionRuntimeHost& host,
                      agent_session_extensions::SessionResourceBootstrap bootstrap);

// The entries from the root to the leaf; a parent chain that loops ends the walk.
std::vector<const agent_session_runtime::SessionTreeEntry*> get_branch(
    const agent_session_runtime::SessionTreeState& state);

}  // namespace tamsu::core::agent_session
