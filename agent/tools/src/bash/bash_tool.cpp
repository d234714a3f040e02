/*
 * Runs one bash command for the model and turns its output into a tool result. execute checks the
 * arguments on the blocking pool and either runs the command there at once or comes back with a
 * RunPlan, asks for approval and runs the plan in a second job. run_plan starts the child,
 * directly in yolo mode and in the sandbox otherwise, then pumps its output into two spools and,
 * redacted, to the progress sink. When both streams stayed in memory they are joined and stored;
 * once one has spilled to a file, stream_text and store_spilled build the answer instead. Both
 * spools must be finished before their contents are read.
 */
#include "tamsu/tools/bash/bash_tool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "args.hpp"
#include "spool.hpp"
#include "stream_decoder.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tools/bash/options.hpp"
#include "tamsu/tools/bash/output.hpp"
#include "tamsu/tools/bash/policy.hpp"
#include "tamsu/tools/bash/process.hpp"
#include "tamsu/tools/bash/safety.hpp"
#include "tamsu/tools/bash/sandbox.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/text.hpp"
#include "uuid.hpp"

namespace tamsu::tools {
namespace {

using namespace std::chrono_literals;
using bash::safety::BashResultDetails;
using core::process::Stream;

// Raw bytes kept in memory per stream before the rest goes to a file.
constexpr std::size_t kMemoryPerStream = 4u << 20;
// Once the leader has exited, how long processes it left behind may keep the
// output pipes open before the group is ended.
constexpr auto kDrainLinger = 1000ms;

// The prefix must bring its own colon and space; nothing is put between the two parts.
core::TamsuError tool_error(std::string_view prefix, std::string_view detail) {
  return core::TamsuError::tool(std::string(prefix) + std::string(detail));
}

// Owns copies of what a run needs, so the second job can run without the call's arguments.
struct RunPlan {
  std::string command;
  std::filesystem::path workdir;
  std::filesystem::path workspace;
  std::filesystem::path artifacts_dir;
  // Empty means that the command runs without a deadline.
  std::optional<std::chrono::nanoseconds> timeout;
  bool raw = false;
  ToolExecutionPolicy policy = ToolExecutionPolicy::Safety;
  bash_policy::BashCommandClassification classification;
  // Keeps its default value when nobody had to be asked; run_plan copies it into the result
  // details either way.
  bash::safety::ApprovalGranted approval;
  // May be empty, so run_plan tests it before each use.
  ProgressSink progress;
  core::CancellationToken cancel;
};

// A last line without a line feed counts too: "a\nb" has one feed and gives 2, while "a\n" also
// has one feed and gives 1.
std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  const std::uint64_t feeds = core::text::count_line_feeds(text);
  return feeds + (text.back() == '\n' ? 0 : 1);
}

// One stream's contribution to the output once the command has ended.
struct StreamText {
  std::string text;  // all of it (redacted), or only its head when spilled
  // Counts the whole stream, so for a spilled one it can be larger than text.size().
  std::uint64_t size = 0;
  std::uint64_t line_feeds = 0;
  char last = 0;
  // Borrowed from run_plan, whose spool must outlive this value.
  const bash::detail::StreamSpool* spool = nullptr;  // set when spilled
};

// Call it once per spool, after finish(): the in-memory branch takes the text out. That branch
// counts size and line feeds after redaction, because a replaced secret can change the length and
// the numbers must match what is written to the artifact.
StreamText stream_text(bash::detail::StreamSpool& spool, const bash::output::EnvSecrets& secrets) {
  StreamText t;
  if (spool.spilled()) {
    t.text = spool.head();
    t.size = spool.size();
    t.line_feeds = spool.line_feeds();
    t.last = spool.last_char();
    t.spool = &spool;
  } else {
    t.text = bash::output::redact_bash_output_text(spool.take_text(), secrets);
    t.size = t.text.size();
    t.line_feeds = core::text::count_line_feeds(t.text);
    t.last = t.text.empty() ? 0 : t.text.back();
  }
  return t;
}

// Writes the whole stream, from memory or, when spilled, by copying its file in 64 KiB pieces, so
// a huge output is not loaded at once. An interrupted read is retried; other failures throw
// IoError, which store_spilled catches.
void append_stream(int out, const StreamText& part) {
  if (part.spool == nullptr) {
    core::fs::write_all(out, part.text);
    return;
  }
  const core::UniqueFd in(::open(part.spool->path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw core::IoError::from_errno(errno);
  char buffer[64 << 10];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw core::IoError::from_errno(errno);
    if (n == 0) return;
    core::fs::write_all(out, std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

// The output of a command too large to keep in memory: the artifact file
// holds it whole (standard output, a line feed, standard error, redacted) and
// the answer is its head with the usual pointer to the file.
bash::output::StoredBashOutput store_spilled(bash::detail::StreamSpool& out_spool, const StreamText& out,
                                             const StreamText& err, const std::filesystem::path& artifacts_dir,
                                             std::string prefix) {
  // The line feed between the streams is written, and counted below, just when both have content.
  bool separator = out.size > 0 && err.size > 0;

  std::filesystem::path file;
  try {
    // A spilled standard output already has a file that begins with the right bytes, so that file
    // becomes the artifact and the rest is appended. If standard error alone spilled, its file
    // cannot serve, since standard output has to come first; a new one is written.
    if (out.spool != nullptr) {
      file = out_spool.path();
      // The path is copied beforehand, as the file is reopened by name below.
      out_spool.release_file();
      core::UniqueFd append(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      if (!append) throw core::IoError::from_errno(errno);
      if (separator) core::fs::write_all(append.get(), "\n");
      append_stream(append.get(), err);
      append.close();
    } else {
      file = artifacts_dir / (tools::detail::random_uuid() + ".txt");
      // O_EXCL makes the open fail rather than write into a file that already has this name.
      core::UniqueFd whole = core::fs::open_private_file(file, O_WRONLY | O_EXCL);
      if (!whole) throw core::IoError::from_errno(errno);
      append_stream(whole.get(), out);
      if (separator) core::fs::write_all(whole.get(), "\n");
      append_stream(whole.get(), err);
      whole.close();
    }
  } catch (const core::IoError& e) {
    spdlog::warn("Failed to write artifact {}: {}", file.string(), e.message());
  }

  std::string head = out.text.substr(0, std::min<std::size_t>(out.text.size(), bash::output::kBashOffloadBytes));
  // Standard error may follow in the head just when standard output fits whole; otherwise the head
  // would jump over the missing part and stop being a true beginning of the file.
  if (out.size <= bash::output::kBashOffloadBytes) {
    if (separator) head.push_back('\n');
    head += err.text;
  }
  // Cuts between characters first, then back to the last line feed, so that the head ends with a
  // complete line. A head without a line feed stays as it is.
  std::size_t cut = safe_char_boundary_at_or_before(head, bash::output::kBashOffloadBytes);
  head.resize(std::min(cut, head.size()));
  if (auto lf = head.rfind('\n'); lf != std::string::npos) head.resize(lf);

  // Totals describe the artifact, not the head. With "a\nb" and "c": 3 + 1 + 1 = 5 bytes, 1 + 0 +
  // 1 = 2 feeds, and a last character that is no line feed makes 3 lines.
  std::uint64_t total = out.size + (separator ? 1 : 0) + err.size;
  std::uint64_t feeds = out.line_feeds + err.line_feeds + (separator ? 1 : 0);
  char last = err.size > 0 ? err.last : out.last;
  std::uint64_t lines = feeds + (total > 0 && last != '\n' ? 1 : 0);

  // The prefix stays outside the size limit, the totals and the offset, as it is not part of the
  // file. If the cut leaves "a\nb" as the head, count_lines gives 2 and the reader is sent to
  // offset 3, the first line not shown.
  std::string text = std::move(prefix);
  text += head;
  text += "\n\n[Truncated. Full output (" + std::to_string(total) + " bytes, " + std::to_string(lines) +
          " lines) saved to " + file.string() + ". Use read tool with offset=" + std::to_string(count_lines(head) + 1) +
          " to see more.]";
  return bash::output::StoredBashOutput{std::move(text), file, true};
}

// Blocks until the command has ended, so it belongs on the blocking pool. A failed start comes
// back as an error result with the details filled so far; a failure while reading or waiting
// throws a Tool error.
ToolResult run_plan(const RunPlan& plan) {
  BashResultDetails d;
  d.command = plan.command;
  d.execution_policy = plan.policy;
  d.approval_required = plan.approval.approval_required;
  d.approved = plan.approval.approved;
  d.classification = plan.classification;

  core::process::Child child;
  if (plan.policy == ToolExecutionPolicy::Yolo) {
    auto choice = bash::process::choose_output_optimizer(plan.raw, plan.workdir);
    d.output_optimization = choice.record;
    auto command = choice.use_rtk ? bash::process::rtk_bash_command(plan.command, plan.workdir)
                                  : bash::process::direct_bash_command(plan.command, plan.workdir);
    try {
      child = bash::process::spawn_process(command);
    } catch (const core::IoError& e) {
      return bash::safety::structured_error_result("Failed to spawn bash: " + e.message(), d);
    }
  } else {
    // Set before the preparation, so that a failure there is also reported as a sandboxed run.
    d.sandboxed = true;
    auto prepared = sandbox::prepare_bash_command(plan.command, plan.workdir, plan.workspace);
    if (auto* failure = std::get_if<sandbox::SandboxFailureDetails>(&prepared)) {
      d.sandbox_failure = *failure;
      return bash::safety::structured_error_result(failure->message, d);
    }
    auto& sandboxed = std::get<core::process::Command>(prepared);
    // Applies to commands the classifier let through without approval; an approved command runs
    // without these settings.
    if (!plan.classification.approval_required) sandbox::add_read_only_git_settings(sandboxed);
    try {
      child = bash::process::spawn_process(bash::process::configure_process_stdio(std::move(sandboxed)));
    } catch (const core::IoError& e) {
      d.sandbox_failure =
          sandbox::backend_launch_failed_error("Failed to launch Linux sandbox backend: " + e.message());
      return bash::safety::structured_error_result(d.sandbox_failure->message, d);
    }
  }

  // The command's environment is this process's, read once here.
  const bash::output::EnvSecrets secrets = bash::output::EnvSecrets::from_env();
  bash::detail::StreamSpool out_spool(plan.artifacts_dir, kMemoryPerStream, bash::output::kBashOffloadBytes + 8,
                                      secrets);
  bash::detail::StreamSpool err_spool(plan.artifacts_dir, kMemoryPerStream, bash::output::kBashOffloadBytes + 8,
                                      secrets);
  bash::output::BashOutputRedactor redactor(secrets);  // both streams, in arrival order
  bash::detail::StreamDecoder out_decoder, err_decoder;

  // Sends on what the redactor releases and leaves the rest pending, so that a secret split over
  // two chunks is not shown in halves. Call it only with a progress sink set.
  auto to_progress = [&](std::string_view decoded) {
    std::string complete = redactor.push(decoded);
    if (!complete.empty()) plan.progress(complete);
  };
  core::process::PumpOptions pump;
  pump.chunk_size = 4096;
  pump.cancel = plan.cancel;
  // A 4096-byte chunk may end inside a multi-byte character, so each stream has its own decoder
  // for the progress text. The spools get the raw bytes.
  pump.on_output = [&](Stream stream, std::string_view bytes) {
    if (plan.progress) to_progress((stream == Stream::Stdout ? out_decoder : err_decoder).decode(bytes));
    (stream == Stream::Stdout ? out_spool : err_spool).append(bytes);
  };
  // The clock starts here, after the launch; approval and sandbox preparation do not use up the
  // time limit.
  if (plan.timeout) pump.deadline = std::chrono::steady_clock::now() + *plan.timeout;

  core::process::PumpEnd end;
  try {
    end = child.pump(pump);
  } catch (const core::process::StreamError& e) {
    throw tool_error(e.stream() == Stream::Stdout ? "Failed reading bash stdout: " : "Failed reading bash stderr: ",
                     e.error().message());
  } catch (const core::IoError& e) {
    throw tool_error("Failed while waiting for bash command: ", e.message());
  }
  // Any end other than Exited or Cancelled is recorded as a time-out. The run goes on to the drain
  // after the kill, so output produced up to then still reaches the answer.
  if (end != core::process::PumpEnd::Exited) {
    bool cancelled = end == core::process::PumpEnd::Cancelled;
    (cancelled ? d.cancelled : d.timed_out) = true;
    try {
      bash::process::kill_running_process(child);
    } catch (const core::IoError& e) {
      throw tool_error(cancelled ? "Failed while waiting for cancelled bash command: "
                                 : "Failed while waiting for timed out bash command: ",
                       e.message());
    }
  }

  // The same options serve the drain, and a deadline already passed would still be in them.
  pump.deadline.reset();  // the time limit ends with the command
  try {
    // Passing pump again keeps on_output feeding the same spools and decoders.
    child.drain(pump, kDrainLinger);
  } catch (const core::process::StreamError& e) {
    throw tool_error(e.stream() == Stream::Stdout ? "Failed draining bash stdout: " : "Failed draining bash stderr: ",
                     e.error().message());
  }
  out_spool.finish();
  err_spool.finish();
  if (plan.progress) {
    // Decoders are flushed before the redactor, because their last characters go through it; what
    // it still holds is then redacted as a whole and sent.
    to_progress(out_decoder.finish());
    to_progress(err_decoder.finish());
    std::string rest = bash::output::redact_bash_output_text(redactor.take_pending(), secrets);
    if (!rest.empty()) plan.progress(rest);
  }

  const std::optional<core::process::ExitStatus>& status = child.status();
  std::optional<int> exit_code;
  // Without a status the exit code stays empty, which counts as an error below.
  if (status) exit_code = status->code_or_minus_one();
  d.exit_code = exit_code;
  // A non-zero exit can point to the sandbox only if the command ran in it and ended by itself;
  // after a cancellation or time-out the kill explains the code.
  bool sandbox_check = d.sandboxed && !d.cancelled && !d.timed_out && exit_code && *exit_code != 0;

  bash::output::StoredBashOutput stored;
  if (!out_spool.spilled() && !err_spool.spilled()) {
    std::string output = out_spool.take_text();
    std::string err = err_spool.take_text();
    if (!err.empty()) {
      // The same separator rule as in store_spilled: "a" and "b" become "a\nb", and an empty
      // stream adds no line feed.
      if (!output.empty()) output.push_back('\n');
      output += err;
    }
    if (sandbox_check) {
      // The failure's message quotes the error output and lands in the
      // details, so it is built from the redacted text.
      if (auto failure = sandbox::classify_sandbox_failure(bash::output::redact_bash_output_text(err, secrets))) {
        // Takes the raw output; the redaction just below covers the rendered text as a whole.
        output = bash::safety::render_sandbox_failure_output(*failure, output);
        d.sandbox_failure = std::move(failure);
      }
    }
    stored =
        bash::output::store_bash_output(bash::output::redact_bash_output_text(output, secrets), plan.artifacts_dir);
    // Without a writable artifacts folder the middle of a long output is
    // gone before any line is counted.
    if (out_spool.cut() || err_spool.cut()) {
      stored.truncated = true;
      // The marker in the text may itself have fallen to the truncation, so the note is added when
      // it is not found.
      if (stored.text.find(bash::detail::kCutMarker) == std::string::npos) {
        stored.text += "\n\n";
        stored.text += bash::detail::kCutNote;
      }
    }
  } else {
    // Each stream's text is taken out of its spool once, here.
    const StreamText out = stream_text(out_spool, secrets);
    const StreamText err = stream_text(err_spool, secrets);
    // Stays empty unless a sandbox failure is recognised; store_spilled puts it before the head.
    std::string prefix;
    if (sandbox_check) {
      // Spilled, the text is the redacted head; otherwise all of it, redacted.
      if (auto failure = sandbox::classify_sandbox_failure(err.text)) {
        prefix = failure->message + "\n\n" + failure->escalation.message + "\n\nOriginal sandbox output:\n";
        d.sandbox_failure = std::move(failure);
      }
    }
    stored = store_spilled(out_spool, out, err, plan.artifacts_dir, std::move(prefix));
  }
  d.truncated = stored.truncated;

  nlohmann::json details = bash::safety::build_details(d);
  details["executionLocation"] = "local";
  // A path may hold bytes that are not UTF-8, which nlohmann::json refuses to serialise by
  // default.
  details["workingDirectory"] = utf8_lossy(plan.workdir.string());
  bool is_error = d.cancelled || !exit_code || *exit_code != 0;
  return text_result_with(std::move(stored.text), std::move(details), is_error, std::move(stored.full_output_path));
  // Leaving scope drops the child: whatever is left of its group is killed.
}

}  // namespace

std::string_view BashTool::description() const {
  return "Execute a bash command in the current working directory. Returns stdout and stderr. Output is truncated to "
         "2000 lines or 50KB (whichever is hit first). Optionally provide a timeout in seconds. In safety mode, "
         "read-only commands run inside the sandbox immediately; anything else requires approval in interactive mode "
         "and is denied in non-interactive mode.";
}

nlohmann::json BashTool::parameters_schema() const { return bash::options::schema(); }

// Uses the same classifier as execute, so a command scheduled as read-only is one that runs
// without approval. A missing command counts as mutating here; execute then reports the error.
ToolScheduling BashTool::scheduling(const nlohmann::json& args, const ToolContext&) const {
  const std::string* command = detail::string_arg(args, "command");
  if (command == nullptr) return ToolScheduling::mutating_unknown();
  if (bash_policy::classify_bash_command(*command).approval_required) return ToolScheduling::mutating_unknown();
  return ToolScheduling::read_only();
}

// The variant tells how far the first job came: a ToolResult is the finished run, a RunPlan means
// that approval is needed first. The job refers to args and ctx, so ctx must live until this
// coroutine ends; args is in its own frame.
asio::awaitable<ToolResult> BashTool::execute(nlohmann::json args, const ToolContext& ctx,
                                              core::CancellationToken cancel) const {
  // One trip to the blocking pool when nobody has to be asked: checking the
  // directory touches the file system, and so does running the command.
  // Jobs are named locals: g++ 12 mishandles temporaries inside co_await.
  auto prepare_and_run = [&args, &ctx, cancel]() -> std::variant<ToolResult, RunPlan> {
    RunPlan plan;
    plan.workdir = bash::options::resolve(args, ctx);
    const std::string* command = detail::string_arg(args, "command");
    if (command == nullptr) throw core::TamsuError::tool("Missing 'command' parameter");
    plan.command = *command;
    plan.timeout = bash::options::timeout(args);
    plan.raw = detail::true_arg(args, "raw");
    plan.classification = bash_policy::classify_bash_command(plan.command);
    plan.workspace = ctx.cwd;
    plan.artifacts_dir = ctx.artifacts_dir;
    plan.policy = ctx.execution_policy;
    plan.progress = ctx.progress;
    plan.cancel = cancel;
    // Yolo mode and commands classified as harmless enough to need no approval go straight on to
    // run_plan in this same job.
    if (plan.policy == ToolExecutionPolicy::Safety && plan.classification.approval_required) return plan;
    return run_plan(plan);
  };
  std::variant<ToolResult, RunPlan> first = co_await run_blocking(std::move(prepare_and_run));
  if (auto* done = std::get_if<ToolResult>(&first)) co_return std::move(*done);

  RunPlan plan = std::get<RunPlan>(std::move(first));
  // Asked between the two jobs, so no thread of the pool is held while the answer is awaited. A
  // refusal is already a complete result and ends the call with nothing started.
  std::variant<bash::safety::ApprovalGranted, ToolResult> decision =
      co_await bash::safety::request_bash_approval(ctx, plan.command, plan.classification);
  if (auto* refusal = std::get_if<ToolResult>(&decision)) co_return std::move(*refusal);
  plan.approval = std::get<bash::safety::ApprovalGranted>(decision);

  // The plan moves into the job, which keeps it alive for as long as run_plan refers to it.
  auto run_job = [plan = std::move(plan)] { return run_plan(plan); };
  ToolResult result = co_await run_blocking(std::move(run_job));
  co_return result;
}

}  // namespace tamsu::tools
