/*
 * Turns a stored draft into what the desktop shows and runs: a status object, a profile for the
 * building conversation, and a one-prompt trial of the candidate. The status joins the saved
 * metadata with a fresh check of the workspace and the saved test report, so readiness follows the
 * files as they are now. The two profiles differ in source: the builder's has a fixed tool list
 * and the bundled skills, while the trial's comes from the draft itself; both run under the Safety
 * policy. The trial returns its outcome and does not store it as a test report.
 */
#include "tamsu/desktop/chat/agent_builder/runtime.hpp"

#include <exception>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/agent_builder/builder_skills.hpp"
#include "tamsu/desktop/chat/agent_builder/workspace.hpp"
#include "tamsu/runtime/desktop/session.hpp"
#include "tamsu/runtime/desktop/store_upkeep.hpp"
#include "tamsu/runtime/desktop/turn_execution.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::desktop::chat::agent_builder {

namespace json = core::json;
namespace text = core::text;
namespace rd = runtime::desktop;

namespace {

constexpr std::string_view kBuilderBase =
    "You are Tamsu Factory, a persistent creation workspace for building and refining real Tamsu resources.\n\n"
    "The workspace is private to the current build. You can create or refine agent definitions, prompts, skills, "
    "tool and plugin selections, workflow instructions, and supporting draft files allowed by the workspace format. "
    "Use the agent-creator and skill-creator skills when their focused workflows apply. Read the current files "
    "before changing them, then use the provided file tools to implement the user's request. The tools available "
    "to this Factory conversation are not the candidate agent's runtime tool catalog; do not report a candidate "
    "capability as unavailable merely because you cannot use it while editing the draft. Do not return JSON-only "
    "proposals and do not pretend that a change is complete before writing it.\n\n"
    "You may edit only files inside this workspace. Never request or expose credentials. Keep all product copy and "
    "generated configuration in English. Keep permissions and tools as narrow as possible. Tamsu validates and "
    "tests the draft outside this conversation; never claim that validation, a runtime test, or publishing "
    "succeeded unless the corresponding result is visible in the conversation context.\n\n"
    "After each change, briefly list the files changed and tell the user whether the draft is ready to validate "
    "and test.";

}  // namespace

// The draft and testReport keys are written even when there is no value, as null, so a reader sees
// the same set of keys for a broken or untested draft.
void write_json(json::Writer& w, const DesktopAgentBuilderStatus& v) {
  w.begin_object();
  w.key("draftId").string(v.draft_id).key("targetKey").string(v.target_key).key("sessionId").string(v.session_id);
  w.key("workspacePath").string(v.workspace_path).key("lifecycle").string(v.lifecycle).key("draft");
  if (v.draft) {
    write_json(w, *v.draft);
  } else {
    w.null();
  }
  w.key("validation");
  write_json(w, v.validation);
  w.key("testReport");
  if (v.test_report) {
    write_json(w, *v.test_report);
  } else {
    w.null();
  }
  w.key("publishReady").boolean(v.publish_ready).end_object();
}

std::string to_json_text(const DesktopAgentBuilderStatus& v) {
  std::string out;
  json::Writer w(out);
  write_json(w, v);
  return out;
}

// Rereads and rehashes the whole workspace on each call. Faults in the draft's files come back
// inside validation, but an id that is not a UUID makes container_for_draft throw before a status
// exists.
DesktopAgentBuilderStatus status_from_metadata(const DesktopAgentBuilderMetadata& metadata) {
  const fs::path folder = container_for_draft(metadata.draft_id);
  const fs::path workspace = folder / "workspace";
  auto checked = validate_workspace(workspace);
  DesktopAgentBuilderStatus status;
  status.draft_id = metadata.draft_id;
  status.target_key = metadata.target_key;
  status.session_id = metadata.session_id;
  status.workspace_path = workspace.string();
  status.lifecycle = metadata.status;
  status.draft = std::move(checked.draft);
  status.validation = std::move(checked.validation);
  try {
    status.test_report = read_test_report(folder);
  } catch (const BuilderError&) {
    // No report, or one that does not read: untested.
  }
  // A passed test counts just for the bytes it ran on. If the report holds fingerprint A and one
  // file is then edited, validation computes B and the draft is not ready until it is tested
  // again. The check that test_report has a value must stay ahead of the two dereferences.
  status.publish_ready = metadata.status == "draft" && status.validation.valid && status.test_report &&
                         status.test_report->passed && status.test_report->fingerprint == status.validation.fingerprint;
  return status;
}

// Both skill texts are embedded whole, each inside its own tag pair, so the instructions named in
// the base text are in the prompt before a skill file is opened.
std::string builder_system_prompt() {
  std::string out(kBuilderBase);
  out += "\n\n<bundled_agent_creator_skill>\n";
  out += agent_creator_skill_text();
  out += "\n</bundled_agent_creator_skill>\n\n<bundled_skill_creator_skill>\n";
  out += skill_creator_skill_text();
  out += "\n</bundled_skill_creator_skill>";
  return out;
}

// Provider, model and thinking are left as a default-constructed profile has them; the draft's own
// choices apply to the candidate, not to the conversation that edits it.
rd::DesktopRuntimeProfile builder_profile(const fs::path& workspace) {
  rd::DesktopRuntimeProfile profile;
  profile.system_prompt = builder_system_prompt();
  profile.tool_names = std::vector<std::string>{"read", "find", "grep", "ls", "write", "edit"};
  profile.skill_names =
      std::vector<std::string>{std::string(kAgentCreatorSkillName), std::string(kSkillCreatorSkillName)};
  // A path such as /a/b/workspace gives /a/b. A bare name has an empty parent and a root is its
  // own parent; both fall back to the current folder, where draft_container would throw.
  const fs::path parent = workspace.parent_path();
  const fs::path folder = parent.empty() || parent == workspace ? fs::path(".") : parent;
  profile.skill_paths = {builder_skills_folder(folder).string()};
  // Its write and edit stay inside the workspace whatever the settings say.
  profile.execution_policy = tools::ToolExecutionPolicy::Safety;
  return profile;
}

// Reverses builder_session_id. The remainder is trimmed, then passed to container_for_draft purely
// for its exception, so the returned id has passed the UUID check.
std::string draft_id_from_session(std::string_view session_id) {
  if (session_id.size() < kBuilderSessionPrefix.size() || !session_id.starts_with(kBuilderSessionPrefix)) {
    throw BuilderError("Tamsu Factory session id is invalid");
  }
  const std::string_view rest = text::trim(session_id.substr(kBuilderSessionPrefix.size()));
  (void)container_for_draft(rest);  // "Tamsu Factory draft id is invalid"
  return std::string(rest);
}

// Skills are looked up in the workspace's own skills folder, so the trial runs the versions being
// drafted. The names are the cleaned slugs that validate_workspace stored in the draft.
rd::DesktopRuntimeProfile smoke_test_profile(const DesktopAgentBuilderDraft& draft, const fs::path& workspace) {
  rd::DesktopRuntimeProfile profile;
  profile.provider = draft.provider;
  profile.model = draft.model;
  profile.thinking = draft.thinking;
  profile.system_prompt = draft.system_prompt;
  profile.tool_names = draft.tools;
  std::vector<std::string> skills;
  for (const auto& s : draft.skills) skills.push_back(s.name);
  profile.skill_names = std::move(skills);
  profile.skill_paths = {(workspace / "skills").string()};
  profile.execution_policy = tools::ToolExecutionPolicy::Safety;
  return profile;
}

// The parameters are taken by value because the coroutine suspends: copies in its frame stay alive
// even if the caller's objects are gone by the time it resumes. A std::exception from creating the
// session or sending the prompt becomes a failed outcome with the exception text as its summary.
asio::awaitable<SmokeTestOutcome> run_draft_smoke_test(DesktopAgentBuilderDraft draft, fs::path workspace) {
  // The id is picked here rather than by the session, so the deletion at the end can name it even
  // when creation throws partway.
  const std::string session_id = std::string(kSmokeTestSessionPrefix) + session::generate_uuid();
  SmokeTestOutcome outcome;
  std::optional<rd::DesktopChatSessionDetail> detail;
  try {
    auto created =
        rd::DesktopRuntimeSession::create_profiled_with_id(workspace, smoke_test_profile(draft, workspace), session_id);
    rd::DesktopRuntimeSession session = co_await std::move(created);
    // Nobody is there to answer an approval: every one is denied.
    session.setup.tool_context.non_interactive = true;
    session.setup.tool_context.tool_approval = nullptr;
    auto sent = rd::send_message(session, std::string(kSmokeTestPrompt), {});
    detail = co_await std::move(sent);
  } catch (const std::exception& e) {
    outcome.summary = e.what();
  }
  if (detail) {
    // Searches from the newest message back. With an assistant message "Hi" followed by a failed
    // one, the failed one is skipped and "Hi" passes the test. The wording of the answer is not
    // judged, just that it is not blank.
    for (auto it = detail->messages.rbegin(); it != detail->messages.rend(); ++it) {
      // A failed turn's placeholder or error text is no answer of the candidate.
      if (it->role != "assistant" || it->failed || text::is_blank(it->text)) continue;
      outcome.passed = true;
      outcome.summary = "Runtime responded successfully: " +
                        std::string(text::take_chars(text::trim(it->text), kSmokeTestAnswerChars));
      break;
    }
    if (!outcome.passed) outcome.summary = "The candidate runtime returned no assistant response";
  }
  // Reached after success and failure alike. The session object belonged to the try block above
  // and is already destroyed here, while detail was declared outside it and so could still be
  // read.
  try {
    rd::delete_session_forever(session_id);
  } catch (const std::exception&) {
    // A test session left behind is harmless; the outcome stands.
  }
  co_return outcome;
}

}  // namespace tamsu::desktop::chat::agent_builder
