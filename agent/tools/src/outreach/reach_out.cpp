/*
 * Sends a question to another person or agent through a callback supplied by the host and returns
 * the reply as a tool result. The execute method reads the arguments into ReachOutInput, trims and
 * checks them, and joins project settings and caller text into one optional context. The finished
 * ReachOutRequest goes to ctx.reach_out_runtime, and the ReachOutResponse that comes back is given
 * twice, as readable text and as JSON details. The argument checks come before the progress line
 * and the host call, so a bad request contacts nobody.
 */
#include "tamsu/tools/outreach/reach_out.hpp"

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_call.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tools/text.hpp"

namespace tamsu::tools {

using core::TamsuError;
namespace json = core::json;

// The set of keys is the same for each response: an absent owner or text becomes null, while an
// empty string stays an empty string.
nlohmann::json to_json_value(const ReachOutResponse& r) {
  auto or_null = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return {{"conversationId", r.conversation_id},
          {"targetKind", r.target_kind},
          {"targetDisplayName", r.target_display_name},
          {"targetOwnerName", or_null(r.target_owner_name)},
          {"responseText", or_null(r.response_text)},
          {"status", r.status},
          {"timedOut", r.timed_out}};
}

namespace outreach {

namespace {

struct ReachOutInput {
  std::string target;
  std::optional<std::string> target_kind;
  std::string message;
  std::optional<std::string> context;
  // This applies when contextPolicy is omitted, whereas a blank one gets its value from
  // default_context_policy. The two texts have to stay equal, or omitted and blank would start to
  // differ.
  std::string context_policy = "recent-window";
  bool include_project_context = true;
  bool wait_for_response = true;
  std::optional<std::uint64_t> timeout_seconds;
};

// Checks shape and types only, and lets ReadError through to execute. Optional fields missing from
// args keep the initial values of ReachOutInput. Meaning, such as the permitted targetKind words,
// is checked later.
ReachOutInput read_input(const nlohmann::json& args) {
  json::Value value = json::Value::from_tree(args);
  ReachOutInput in;
  auto optional_string = [](const json::Value& v) { return json::read_optional(v, json::read_string); };
  json::read_struct(
      value, "ReachOutInput",
      {
          {"target", json::Required, [&](const json::Value& v) { in.target = json::read_string(v); }},
          {"targetKind", json::Optional, [&](const json::Value& v) { in.target_kind = optional_string(v); }},
          {"message", json::Required, [&](const json::Value& v) { in.message = json::read_string(v); }},
          {"context", json::Optional, [&](const json::Value& v) { in.context = optional_string(v); }},
          {"contextPolicy", json::Optional, [&](const json::Value& v) { in.context_policy = json::read_string(v); }},
          {"includeProjectContext", json::Optional,
           [&](const json::Value& v) { in.include_project_context = json::read_bool(v); }},
          {"waitForResponse", json::Optional, [&](const json::Value& v) { in.wait_for_response = json::read_bool(v); }},
          {"timeoutSeconds", json::Optional,
           [&](const json::Value& v) { in.timeout_seconds = json::read_optional(v, json::read_u64); }},
      },
      {.positional = true});
  return in;
}

std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }

// Folds absent and blank into nullopt, so a setting of only spaces counts as not set; anything
// else comes back trimmed.
std::optional<std::string> present(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = trimmed(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// The last component of the working directory, when it has one that is text.
std::optional<std::string> directory_name(const std::string& cwd) {
  // filename() is empty for a path that ends in a slash, so "/home/me/app/" must lose it to give
  // "app". The size test keeps "/" itself whole, and that path then yields no name.
  std::string path = cwd;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string name = std::filesystem::path(path).filename().string();
  if (name.empty() || name == "/" || name == "." || name == ".." || utf8_lossy(name) != name) return std::nullopt;
  return name;
}

// Builds one line for each piece that is set, or gives nullopt when there is none. The configured
// name wins, and the directory name is tried only if the configured one is absent or blank.
std::optional<std::string> project_section(const ToolContext& ctx) {
  auto settings = core::settings::Settings::load_project(ctx.cwd);
  std::vector<std::string> lines;
  if (auto name = present(settings.project_name)) {
    lines.push_back("Project: " + *name);
  } else if (auto dir = directory_name(ctx.cwd)) {
    lines.push_back("Project: " + *dir);
  }
  if (auto context = present(settings.project_context)) lines.push_back("Context: " + *context);
  if (auto prompt = present(settings.project_system_prompt)) lines.push_back("Standing instruction: " + *prompt);
  std::vector<std::string> sources;
  // A source with label "Wiki" and detail "design notes" becomes the two joined by a dash. With
  // one of them blank the other stands alone, and with both blank the source is dropped. The
  // survivors share one line, separated by semicolons.
  for (const auto& source : settings.project_shared_sources) {
    std::string label = trimmed(source.label);
    std::string detail = source.detail ? trimmed(*source.detail) : "";
    if (!label.empty() && !detail.empty()) {
      sources.push_back(label + " \xE2\x80\x94 " + detail);
    } else if (!label.empty()) {
      sources.push_back(label);
    } else if (!detail.empty()) {
      sources.push_back(detail);
    }
  }
  if (!sources.empty()) {
    std::string line = "Shared sources: ";
    for (std::size_t i = 0; i < sources.size(); ++i) line += (i ? "; " : "") + sources[i];
    lines.push_back(std::move(line));
  }
  if (lines.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

std::string default_context_policy() { return "recent-window"; }

// Trimming and lower-casing come first, so " Summary " is accepted as summary. A blank policy
// means the default, but an unknown one throws instead of falling back, so a typing slip cannot
// quietly change how much context is requested.
std::string normalize_context_policy(std::string_view policy) {
  std::string value = core::text::ascii_lower(core::text::trim(policy));
  if (value.empty()) return default_context_policy();
  if (value == "last-message" || value == "recent-window" || value == "summary" || value == "full-session")
    return value;
  throw TamsuError::tool("reach_out contextPolicy must be last-message, recent-window, summary, or full-session");
}

std::string_view ReachOutTool::name() const { return "reach_out"; }

std::string_view ReachOutTool::description() const {
  return "Internal executor for @Person/@Agent participation. Use this when a mentioned or visible connected "
         "person/agent may have relevant information. The outreach is always allowed, creates a visible join event "
         "in the current session when possible, includes policy-scoped context by default, and can return the "
         "remote reply as the tool result.";
}

// The enum lists repeat the words that execute and normalize_context_policy accept, so a new word
// has to be added in both places.
nlohmann::json ReachOutTool::parameters_schema() const {
  return {
      {"type", "object"},
      {"properties",
       {
           {"target",
            {{"type", "string"},
             {"description",
              "Visible person/agent to contact. May be a display name, owner name, node id, human id, or agent id."}}},
           {"targetKind",
            {{"type", "string"},
             {"enum", {"bridge-agent", "bridge-person"}},
             {"description",
              "Optional target kind. Use bridge-agent for agent expertise and bridge-person for a human/person."}}},
           {"message", {{"type", "string"}, {"description", "The question or request to send to the remote target."}}},
           {"context",
            {{"type", "string"},
             {"description",
              "Optional extra context to send with the request. Runtime context is included according to session "
              "policy unless disabled."}}},
           {"contextPolicy",
            {{"type", "string"},
             {"enum", {"last-message", "recent-window", "summary", "full-session"}},
             {"description",
              "How much session context to share with the remote participant. Defaults to recent-window."}}},
           {"includeProjectContext",
            {{"type", "boolean"},
             {"description",
              "Include concise project context by default. Set false only if the request is unrelated to the "
              "current project."}}},
           {"waitForResponse",
            {{"type", "boolean"},
             {"description", "Wait for the remote response and return it as this tool result. Defaults to true."}}},
           {"timeoutSeconds",
            {{"type", "number"}, {"description", "Optional maximum seconds to wait for a response."}}},
       }},
      {"required", {"target", "message"}},
  };
}

ToolMetadata ReachOutTool::metadata() const { return {false, ToolRiskLevel::Medium, ToolLayer::Operator}; }

std::string render_reach_out_response(const ReachOutResponse& r) {
  std::string out = "Outreach conversation: " + r.conversation_id + " (" + r.target_display_name + ")";
  out += "\nStatus: " + r.status;
  if (auto owner = present(r.target_owner_name)) out += "\nOwner: " + *owner;
  // A time-out and a response text can occur together, and then both are shown. After a time-out
  // without text, the line about a missing response is left out because this one already covers
  // it.
  if (r.timed_out) out += "\nTimed out while waiting; the outreach session remains visible and resumable.";
  if (r.response_text && !core::text::trim(*r.response_text).empty()) {
    out += "\n\nRemote response:\n" + *r.response_text;
  } else if (!r.timed_out) {
    out += "\nNo response text was returned yet.";
  }
  return out;
}

asio::awaitable<ToolResult> ReachOutTool::execute(nlohmann::json args, const ToolContext& ctx,
                                                  core::CancellationToken cancel) const {
  ReachOutInput input;
  // A ReadError is turned into a tool error here, so a malformed argument surfaces as the same
  // type as the checks that follow.
  try {
    input = read_input(args);
  } catch (const json::ReadError& e) {
    throw TamsuError::tool("Invalid reach_out parameters: " + e.message());
  }
  std::string target = trimmed(input.target);
  if (target.empty()) throw TamsuError::tool("reach_out target is required");
  std::string message = trimmed(input.message);
  if (message.empty()) throw TamsuError::tool("reach_out message is required");
  std::string policy = normalize_context_policy(input.context_policy);
  // Stays empty if the caller gave no kind. Unlike a blank policy, a blank kind is not taken as
  // omitted: it trims to an empty string, matches neither word and throws.
  std::optional<std::string> kind;
  if (input.target_kind) {
    kind = core::text::ascii_lower(core::text::trim(*input.target_kind));
    if (*kind != "bridge-agent" && *kind != "bridge-person") {
      throw TamsuError::tool("reach_out targetKind must be bridge-agent or bridge-person");
    }
  }
  // Checked after the arguments, so a faulty request gets its own message even where no callback
  // is set. The local copy is what gets moved into the call, which leaves ctx as it was.
  auto callback = ctx.reach_out_runtime;
  if (!callback) {
    throw TamsuError::tool("reach_out is only available in the desktop app when bridge outreach is configured");
  }

  // Project text goes before the caller's own text. The project settings are loaded only when
  // include_project_context is set, so switching it off also avoids that read.
  std::vector<std::string> sections;
  if (input.include_project_context) {
    if (auto project = project_section(ctx)) sections.push_back(std::move(*project));
  }
  if (auto extra = present(input.context)) sections.push_back("Additional context:\n" + *extra);
  // Left as nullopt rather than an empty string when there are no sections, which keeps "no
  // context" distinct in the request.
  std::optional<std::string> context;
  if (!sections.empty()) {
    context.emplace();
    for (std::size_t i = 0; i < sections.size(); ++i) *context += (i ? "\n\n" : "") + sections[i];
  }

  ReachOutRequest request;
  // Copied, not moved like the other strings, because the progress line below still needs target.
  request.target = target;
  request.target_kind = std::move(kind);
  request.message = std::move(message);
  request.context_policy = std::move(policy);
  request.context = std::move(context);
  request.include_project_context = input.include_project_context;
  request.wait_for_response = input.wait_for_response;
  request.timeout_seconds = input.timeout_seconds;

  emit_progress_line(ctx, "Reaching out to " + target + "\xE2\x80\xA6");
  auto answer = co_await detail::call_host_unless_cancelled(std::move(callback), std::move(request), cancel);
  // A missing answer is treated as a cancel; a time-out instead arrives as a response with
  // timed_out set and is rendered normally.
  if (!answer) throw TamsuError::tool("reach_out cancelled");
  co_return text_result_with(render_reach_out_response(*answer), to_json_value(*answer));
}

}  // namespace outreach
}  // namespace tamsu::tools
