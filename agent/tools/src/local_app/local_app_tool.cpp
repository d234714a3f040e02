/*
 * Turns a request into a JavaScript for Automation program and runs it with osascript on the local
 * Mac. The execute method checks the policy, has script_for_request validate the arguments and
 * build the program, then gives run_osascript to a blocking job, which collects capped output
 * under a deadline and a cancellation token. Bad arguments, a failed start, a time-out and a
 * cancel are thrown as tool errors, while a script that ends with a failing status gives a result
 * carrying its stderr.
 */
#include "tamsu/tools/local_app/local_app_tool.hpp"

#include <nlohmann/json.hpp>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/text.hpp"

namespace tamsu::tools {
namespace local_app {
namespace {

// The value of the last expression is what osascript prints, so the JSON text must come last.
// Activation policy 0 is AppKit's regular kind, which leaves background helpers out. The active
// flag is compared as text so that both a boolean and a numeric form are recognised.
constexpr std::string_view kListProgram =
    "ObjC.import('AppKit');\n"
    "var apps = $.NSWorkspace.sharedWorkspace.runningApplications;\n"
    "var result = [];\n"
    "for (var i = 0; i < apps.count; i++) {\n"
    "    var app = apps.objectAtIndex(i);\n"
    "    if (Number(app.activationPolicy) === 0) result.push({\n"
    "        name: ObjC.unwrap(app.localizedName), bundleId: ObjC.unwrap(app.bundleIdentifier),\n"
    "        pid: Number(app.processIdentifier), active: String(app.active) === 'true' || String(app.active) === '1'\n"
    "    });\n"
    "}\n"
    "JSON.stringify(result);";

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

// Gives nullptr for a non-object, a missing key and a value of another type alike, so callers need
// one check. The pointer refers into args and is valid only while args lives unchanged.
const std::string* string_member(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

// A quoted JSON string also serves as a JavaScript string literal, so a bundle ID that contains a
// quote stays data in the program instead of ending the literal early.
std::string json_string_literal(std::string_view text) {
  std::string out;
  core::json::append_quoted(out, text);
  return out;
}

// For list, bundle_id and script are ignored if sent. For script, both must be present and
// non-blank, and the script's limit counts bytes, so multi-byte characters use it up faster.
std::string script_for_request(const nlohmann::json& args) {
  const std::string* action = string_member(args, "action");
  if (action != nullptr && *action == "list") return std::string(kListProgram);
  if (action == nullptr || *action != "script") throw core::TamsuError::tool("action must be list or script.");
  const std::string* bundle = string_member(args, "bundle_id");
  if (bundle == nullptr || blank(*bundle)) {
    throw core::TamsuError::tool("bundle_id is required; discover the app with action=list first.");
  }
  const std::string* script = string_member(args, "script");
  if (script == nullptr || script->size() > kLocalAppMaxScriptBytes || blank(*script)) {
    throw core::TamsuError::tool("A non-empty JXA script of at most 32768 bytes is required.");
  }
  // The script becomes a function body, so its own return statement supplies the result. The
  // newline after it keeps a closing // comment from swallowing the call that follows.
  // JSON.stringify(undefined) gives no JSON text, hence the null for a script that returns
  // nothing.
  return "var app = Application(" + json_string_literal(*bundle) +
         ");\n"
         "if (!app.running()) throw new Error('Target application is not running; refresh action=list.');\n"
         "var result = (function(app) {\n" +
         *script +
         "\n"
         "})(app);\n"
         "JSON.stringify(result === undefined ? null : result);";
}

}  // namespace local_app

namespace {

struct Captured {
  std::string bytes;
  bool truncated = false;
  void take(std::string_view chunk) {
    // The stored bytes never exceed the limit, so this subtraction cannot wrap. With 10 bytes of
    // room, a 25-byte chunk adds its first 10 and sets truncated; a 10-byte chunk fits exactly and
    // leaves it false.
    std::size_t room = kLocalAppMaxOutputBytes - bytes.size();
    if (chunk.size() > room) truncated = true;
    bytes.append(chunk.substr(0, std::min(room, chunk.size())));
  }
};

struct Outcome {
  core::process::ExitStatus status;
  Captured out;
  Captured err;
};

// A failed read only ends that stream (what was read stands); the pump
// goes on with the other one.
template <class F>
auto quietly(F&& step) {
  // Each StreamError leads to another call of step, so step must be able to resume where it
  // stopped. Other exceptions leave the loop.
  for (;;) {
    try {
      return step();
    } catch (const core::process::StreamError&) {
    }
  }
}

Outcome run_osascript(const std::filesystem::path& program, const std::string& script, const std::string& cwd,
                      std::chrono::milliseconds time_limit, const core::CancellationToken& cancel) {
  core::process::Command command;
  command.program = program.string();
  command.args = {"-l", "JavaScript", "-e", script};
  command.cwd = cwd;
  core::process::Child child;
  try {
    child = core::process::Child::spawn(command);
  } catch (const core::IoError&) {
    throw core::TamsuError::tool("Could not start macOS application automation.");
  }

  Outcome outcome;
  core::process::PumpOptions pump;
  pump.on_output = [&](core::process::Stream stream, std::string_view chunk) {
    (stream == core::process::Stream::Stdout ? outcome.out : outcome.err).take(chunk);
  };
  pump.cancel = cancel;
  // This is an absolute time point, so a pump restarted by quietly gets only the time that is
  // left, not a fresh limit.
  pump.deadline = std::chrono::steady_clock::now() + time_limit;

  core::process::PumpEnd end = core::process::PumpEnd::TimedOut;
  try {
    end = quietly([&] { return child.pump(pump); });
  } catch (const core::IoError&) {
    // Waiting for the exit failed: handled as a time-out below.
  }
  // The child may still be running here, so it is terminated before the error is thrown. The token
  // is asked rather than end, so a cancel that lands alongside a time-out is reported as a cancel.
  if (end != core::process::PumpEnd::Exited) {
    try {
      child.terminate(std::chrono::milliseconds(0));
    } catch (const core::IoError&) {
    }
    if (cancel.is_cancelled()) throw core::TamsuError::tool("Local application operation cancelled.");
    throw core::TamsuError::tool(
        "Local application operation timed out. Check whether macOS is waiting for an Automation or Accessibility "
        "permission grant.");
  }
  // The process has exited, but output may still sit in the pipes. The deadline and token are
  // cleared so that neither a late expiry nor a cancel applies while drain collects the rest.
  pump.deadline.reset();
  pump.cancel.reset();
  quietly([&] { return child.drain(pump, std::chrono::milliseconds(1000)); });
  outcome.status = *child.status();
  return outcome;
}

}  // namespace

std::string_view LocalAppTool::description() const {
  return "Use existing applications on the owner's Mac. First use action=list to discover running apps and bundle "
         "IDs. Then action=script runs JavaScript for Automation (JXA, not browser JavaScript) with app bound to "
         "Application(bundle_id). Use app's scripting dictionary to inspect or operate documents and existing "
         "signed-in Safari/Chrome tabs; use Application('System Events') for accessibility UI when necessary. Return "
         "a JSON-serializable value explicitly. Do not assume browser_fetch shares these app sessions. OS "
         "Automation/Accessibility permissions may be required. Owner YOLO only; never available for non-owner "
         "shared requests.";
}

// Only action is marked required, because list takes nothing else; script_for_request enforces the
// other two for script.
nlohmann::json LocalAppTool::parameters_schema() const {
  return nlohmann::json{
      {"type", "object"},
      {"properties",
       {{"action", {{"type", "string"}, {"enum", {"list", "script"}}}},
        {"bundle_id", {{"type", "string"}, {"description", "Exact bundle ID from list; required for script."}}},
        {"script",
         {{"type", "string"},
          {"description",
           "JXA function body. app is the selected Application. Return a value, e.g. return app.name();"}}}}},
      {"required", {"action"}},
      {"additionalProperties", false},
  };
}

asio::awaitable<ToolResult> LocalAppTool::execute(nlohmann::json args, const ToolContext& ctx,
                                                  core::CancellationToken cancel) const {
  if (ctx.execution_policy != ToolExecutionPolicy::Yolo) {
    throw core::TamsuError::tool("Local application automation requires an owner request with YOLO enabled.");
  }
  std::string script = local_app::script_for_request(args);

  // A named job: g++ 12 mishandles temporaries inside co_await.
  auto job = [program = osascript_, script = std::move(script), cwd = ctx.cwd, limit = time_limit_, cancel] {
    return run_osascript(program, script, cwd, limit, cancel);
  };
  Outcome outcome = co_await run_blocking(std::move(job));

  auto member_or_null = [&](const char* key) {
    auto it = args.find(key);
    return it == args.end() ? nlohmann::json(nullptr) : *it;
  };
  nlohmann::json details{{"action", member_or_null("action")},
                         {"bundleId", member_or_null("bundle_id")},
                         {"executionLocation", "local"},
                         {"truncated", outcome.out.truncated}};
  // A failing status is returned rather than thrown, so the details still reach the caller. The
  // output cap can split a UTF-8 character, which is one reason the bytes pass through utf8_lossy.
  bool ok = outcome.status.success();
  std::string text = ok ? utf8_lossy(outcome.out.bytes)
                        : "macOS application operation failed: " + utf8_lossy(outcome.err.bytes) +
                              "\nIf macOS reports an authorization denial, grant the requesting Tamsu app access "
                              "under System Settings > Privacy & Security > Automation or Accessibility. This is an "
                              "OS permission, not a Tamsu approval.";
  co_return text_result_with(std::move(text), std::move(details), !ok);
}

}  // namespace tamsu::tools
