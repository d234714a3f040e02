// The controller's record, its construction, and what it shows: commands
// to the UI under the closed-channel rule, the status line, the footer, the
// start-up resources, image attachments and error reports.

#include <algorithm>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "store_visit.hpp"
#include "tamsu/cli/client/controller.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/monitor/record.hpp"
#include "tamsu/monitor/summary.hpp"
#include "tamsu/runtime/session_info.hpp"
#include "tamsu/runtime/session_texts.hpp"
#include "tamsu/session/context.hpp"
#include "tamsu/session/tree.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tui/events/clipboard.hpp"
#include "tamsu/tui/footer.hpp"

namespace tamsu::cli::client {
namespace {

namespace cmd = ::tamsu::tui::events::cmd;
using ::tamsu::tui::events::TuiNoteKind;

// Rethrowing is the way to reach the text inside an exception_ptr. A null pointer, or a thrown
// object not derived from std::exception, ends in the fallback text.
std::string outermost_message(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace

// Failures are thrown, never returned as an empty image, so callers need a handler as
// attach_images_from_paths has. The size in the result counts the raw bytes, not the longer base64
// text.
ImageFile read_image_file(const std::filesystem::path& file) {
  // A huge file is refused before it is read.
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) throw std::system_error(ec);
  // A file of exactly the limit is still accepted.
  if (size > kMaxImageBytes) {
    throw std::runtime_error(fmt::format("image is larger than {} MiB", kMaxImageBytes / (1024 * 1024)));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(std::make_error_code(std::errc::io_error));
  return ImageFile{core::text::encode_base64(bytes), bytes.size()};
}

// Snapshot of what the last store visit found. compose_footer draws from it without touching the
// store, so it can be redrawn at any time between visits.
struct FooterFigures {
  // The session's name, when it has one.
  std::optional<std::string> session_name;
  // Empty when the summary could not be collected; the footer then shows zero token totals and no
  // cache monitor text.
  std::optional<runtime::session_info::SessionInfoSummary> summary;
  session::ActivePathContextState context;
  // The session's latest request record in the metrics file.
  std::optional<monitor::RequestCacheMetrics> latest;
  // Whether the merged settings turn automatic compaction on.
  bool auto_compaction = false;
};

// Reading position in the metrics file, kept by the controller between visits. The offset is
// either zero or just past a line feed, so each read starts at the beginning of a line.
struct FooterCache {
  std::filesystem::path metrics_path;
  std::string metrics_session;
  std::uintmax_t metrics_offset = 0;
  std::optional<monitor::RequestCacheMetrics> latest;

  // Reads only what was appended since the last call; a file that shrank is
  // read again from its start. A last line without its line feed waits.
  void refresh_metrics(const std::filesystem::path& path, const std::string& session_id) {
    // Lines already passed were checked against the old session's id and may hold records of the
    // new one, so both the offset and the remembered record have to go.
    if (path != metrics_path || session_id != metrics_session) {
      metrics_path = path;
      metrics_session = session_id;
      metrics_offset = 0;
      latest.reset();
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // A file that does not exist yet is an ordinary case: the record is forgotten and the next
    // call starts from the beginning.
    if (ec) {
      metrics_offset = 0;
      latest.reset();
      return;
    }
    if (size < metrics_offset) {
      metrics_offset = 0;
      latest.reset();
    }
    if (size == metrics_offset) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(metrics_offset));
    std::string added(static_cast<std::size_t>(size - metrics_offset), '\0');
    in.read(added.data(), static_cast<std::streamsize>(added.size()));
    // The read can return less than the size measured above; without the trim, the zero bytes left
    // in the buffer would be scanned as text.
    added.resize(static_cast<std::size_t>(in.gcount()));
    std::size_t start = 0;
    for (std::size_t end = added.find('\n'); end != std::string::npos; end = added.find('\n', start)) {
      std::string_view line(added.data() + start, end - start);
      // Only lines naming the session are parsed.
      if (line.find(session_id) != std::string_view::npos) {
        try {
          // The id may occur elsewhere in a line, so the parsed field decides. Later lines
          // overwrite earlier ones, which leaves the newest record in file order. A line that
          // fails to parse is skipped and not tried again.
          auto record = monitor::parse_request_cache_metrics(line);
          if (record.session_id == session_id) latest = std::move(record);
        } catch (const std::exception&) {
        }
      }
      start = end + 1;
    }
    // Only complete lines are counted. With the offset at 100 and "aaaa\nbb" appended, start ends
    // at 5, the offset becomes 105, and "bb" is read again once the rest of its line has arrived.
    metrics_offset += start;
  }
};

namespace {

// What a footer shows from a store visit; each part that cannot be read
// stays empty, as it always did.
struct FooterRead {
  // These are copies, so the visit does not read controller fields that may change while it waits
  // its turn.
  std::string session_id;
  std::string provider;
  std::string model_id;
  std::string thinking;
  tools::ToolExecutionPolicy policy{};
  std::optional<runtime::login::ResolvedProviderAuth> auth;
  std::optional<std::filesystem::path> metrics_path;
  std::string cwd;

  // The name, the summary and the context each have their own handler, so a failure in one leaves
  // the others filled in.
  FooterFigures operator()(session::sqlite::Connection& conn, FooterCache& cache) const {
    FooterFigures figures;
    try {
      auto row = session::get_session(conn, session_id);
      if (row && row->name && !row->name->empty()) figures.session_name = row->name;
    } catch (const std::exception&) {
    }
    try {
      figures.summary = runtime::session_info::collect_session_info_summary(conn, session_id, provider, model_id,
                                                                            thinking, policy, auth);
    } catch (const std::exception&) {
    }
    try {
      auto path = session::active_path(conn, session_id);
      figures.context = session::active_path_context_state(path);
    } catch (const std::exception&) {
    }
    // The request record is drawn only beside a summary, so the metrics file is left alone when
    // there is none.
    if (figures.summary && metrics_path) {
      cache.refresh_metrics(*metrics_path, session_id);
      figures.latest = cache.latest;
    }
    figures.auto_compaction = static_cast<bool>(core::settings::Settings::load_merged(cwd).compaction.enabled);
    return figures;
  }
};

}  // namespace

// Shared by the controller and its detached read_git_branch coroutine. The coroutine holds its own
// reference, so the record outlives the controller if a read is still running.
struct GitBranchRead {
  // Cleared when the controller is dropped, whose token then ends the git still running.
  TuiController* owner = nullptr;
  core::CancellationToken cancel;
  // Set by a refresh that arrives during a read. Several such refreshes collapse into one further
  // read.
  bool again = false;
};

// Rounds to the nearest second but never shows zero: 200 ms gives 1, 1499 gives 1 and 1500 gives
// 2.
std::uint64_t retry_delay_seconds(std::uint64_t delay_ms) {
  return std::max<std::uint64_t>(1, (delay_ms + 500) / 1000);
}

std::string retry_status_text(const runtime::turn_runner::events::Retrying& retry) {
  return fmt::format("Retrying ({}/{}) in {}s... {}", retry.attempt, retry.max_attempts,
                     retry_delay_seconds(retry.delay_ms), retry.message);
}

// Judges by the extension alone and does not open the file. Only ASCII letters are lowered, so the
// result does not depend on the locale; "photo.PNG" is image/png. A file named just ".png" has no
// extension and gives no value.
std::optional<std::string> image_mime_type(const std::filesystem::path& path) {
  auto ext = path.extension().string();
  if (ext.size() < 2) return std::nullopt;
  std::string lower;
  for (char c : ext.substr(1)) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "png") return "image/png";
  if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
  if (lower == "gif") return "image/gif";
  if (lower == "webp") return "image/webp";
  return std::nullopt;
}

// Blocks other than text are skipped and add no separator: text "a", an image and text "b" joined
// with ", " give "a, b". An empty text block still counts as a block and gets its separator.
std::string text_from_blocks(const std::vector<core::types::ContentBlock>& content, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& block : content) {
    const auto* text = std::get_if<core::types::ContentBlock::Text>(&block.value);
    if (!text) continue;
    if (!first) out += separator;
    out += text->text;
    first = false;
  }
  return out;
}

TuiController::TuiController(core::agent_session_runtime::AgentSessionRuntimeHost host,
                             runtime::session_bootstrap::SessionUiOptions ui,
                             runtime::session_bootstrap::SessionRuntimeSetup setup_in, CommandSender ui_tx_in,
                             ApprovalRequestReceiver approval_rx_in,
                             std::shared_ptr<const ::tamsu::tui::ContentRenderer> renderer_in)
    : runtime_host(std::move(host)),
      setup(std::move(setup_in)),
      ui_options(std::move(ui)),
      renderer(std::move(renderer_in)),
      ui_tx(std::move(ui_tx_in)),
      approval_rx(std::move(approval_rx_in)),
      compaction_events_tx(core::async::make_unbounded_channel<ManualCompactionEvent>().first),
      compaction_events_rx(core::async::make_unbounded_channel<ManualCompactionEvent>().second) {
  // Both ends of one channel (the initialisers above only fix the types).
  auto [tx, rx] = core::async::make_unbounded_channel<ManualCompactionEvent>();
  // Each initialiser above made a channel of its own, so its sender and receiver do not belong
  // together. Without these two assignments no compaction event would reach the receiver.
  compaction_events_tx = std::move(tx);
  compaction_events_rx = std::move(rx);
  store_permit_ = tools::AsyncGate::create();
  footer_cache_ = std::make_unique<FooterCache>();
  // Allocated empty so that compose_footer can dereference it before the first refresh has
  // finished.
  footer_figures_ = std::make_unique<FooterFigures>();
  // cwd() reads from setup, so this has to come after setup has been moved in.
  resource_watch = ResourceWatchState::capture(cwd());
  // The start of `run` looks for a stored row too.
  session_row_created = setup.resumed;
}

// The detached coroutine tests owner after each wait and leaves when it is null. The pointer has
// no lock, so the destructor must not run in parallel with that coroutine.
TuiController::~TuiController() {
  if (git_read_) {
    git_read_->owner = nullptr;
    git_read_->cancel.cancel();
  }
}

std::string TuiController::cwd() const { return setup.tool_context.cwd; }

// Everything sent to the UI from here passes through this function. A refused command is not an
// error to the caller; it sets stop, and nothing here clears it again.
void TuiController::send_command(::tamsu::tui::events::TuiCommand command) {
  if (!ui_tx.send(std::move(command))) stop = true;
}

// The text is not stored in status_text, so the next publish_status replaces it with the computed
// line.
void TuiController::set_status(std::string text) { send_command(cmd::SetStatus{std::move(text)}); }

void TuiController::note(TuiNoteKind kind, std::string text) { send_command(cmd::Note{std::move(text), kind}); }

void TuiController::publish_status() {
  send_command(cmd::SetStatus{build_status_line(status_text, compacting, auto_compacting, queued_prompts)});
}

::tamsu::tui::events::TuiFooterData TuiController::compose_footer() {
  ::tamsu::tui::events::TuiFooterData footer;
  const auto policy = setup.tool_context.execution_policy;
  // Uses the figures of the last refresh together with live controller fields, so queue, model and
  // compaction changes show at once while name and usage wait for refresh_footer.
  const auto& figures = *footer_figures_;

  // Top left: where, which branch, which session; and the queue hint.
  std::string line = footer_line1(cwd(), git_branch, figures.session_name);
  if (!queued_prompts.empty()) {
    // The count is added only during compaction, as in "• queued 2".
    std::string hint =
        fmt::format("↳ Alt+Up to edit all queued messages{}",
                    compacting || auto_compacting ? fmt::format(" • queued {}", queued_prompts.size()) : std::string());
    line = line.empty() ? hint : fmt::format("{} • {}", line, hint);
  }
  footer.top_left = std::move(line);

  const auto& summary = figures.summary;
  const auto& context = figures.context;

  // A path that ends with a compaction is treated like one still running, because usage reported
  // earlier would describe the context before the cut. The estimate is then zero, reported usage
  // is not consulted, and the status is forced to unknown.
  const bool compaction_running = compacting || auto_compacting || context.ends_with_compaction;
  monitor::ContextWindowInputs window;
  window.estimated_tokens = compaction_running ? std::optional<std::uint64_t>(0) : context.estimated_context_tokens;
  window.context_window = setup.model.context_window;
  if (!compaction_running) {
    if (auto usage = runtime::get_context_usage(runtime_host.handle.runtime, setup.model.context_window)) {
      window.reported_usage = monitor::ReportedContextUsage{usage->tokens, usage->percent};
      // A window size reported with the usage takes precedence over the model's configured one;
      // zero means none was given.
      if (usage->context_window != 0) window.context_window = usage->context_window;
    }
  }
  window.auto_ = figures.auto_compaction;
  window.force_unknown = compaction_running;
  const auto status = monitor::resolve_context_window_status(window);

  footer.bottom_right = model_label(setup.model.provider, setup.auth, setup.model.id, setup.thinking_level, policy);

  // Top right: the cache monitor, with the session's latest request record
  // when it belongs to this model and context.
  if (summary) {
    // A copy, so that dropping the record below does not change the stored figures.
    std::optional<monitor::RequestCacheMetrics> record = figures.latest;
    if (record && (record->provider != setup.model.provider || record->model != setup.model.id)) record.reset();
    if (record && setup.request_metrics) {
      // Drawing the footer must not wait for a holder of this mutex. If the lock is taken, the
      // epoch check is skipped and the record is kept for this drawing.
      std::unique_lock lock(setup.request_metrics->mutex, std::try_to_lock);
      if (lock.owns_lock() && record->context_epoch != setup.request_metrics->tracker.context_epoch) record.reset();
    }
    footer.top_right = runtime::session_info::cache_monitor_text(*summary, record, setup.auth).value_or("");
  }

  // Bottom left: what the session used, then the context window.
  footer.bottom_left = runtime::render_footer_usage_text(
      summary ? runtime::footer_token_totals(*summary) : runtime::FooterTokenTotals{}, false, status);
  return footer;
}

void TuiController::publish_footer() { send_command(cmd::SetFooter{compose_footer()}); }

// Takes copies of the settings before waiting, then replaces all figures at once. The visit refers
// to the controller's cache, so the controller has to stay alive until it ends. If the visit
// throws, the earlier figures remain and nothing is published.
asio::awaitable<void> TuiController::refresh_footer(bool publish) {
  FooterRead read{setup.session_id,
                  setup.model.provider,
                  setup.model.id,
                  setup.thinking_level,
                  setup.tool_context.execution_policy,
                  setup.auth,
                  setup.request_metrics_path,
                  cwd()};
  // The metrics file's read position is only touched here, one visit at a time.
  auto visit = [read = std::move(read), &cache = *footer_cache_](session::sqlite::Connection& conn) {
    return read(conn, cache);
  };
  auto figures = co_await with_store(std::move(visit));
  *footer_figures_ = std::move(figures);
  if (publish) publish_footer();
}

// Leaves auto_compaction as it was, since that comes from settings and not from the session.
// Nothing is sent to the UI here; the caller publishes when ready.
void TuiController::forget_footer_figures() {
  // A session that was never stored: no name, no usage, an empty path.
  auto& figures = *footer_figures_;
  figures.session_name.reset();
  // An empty summary, not an absent one, so compose_footer still fills the cache monitor part.
  figures.summary = runtime::session_info::SessionInfoSummary{};
  figures.context = session::active_path_context_state({});
  figures.latest.reset();
}

// Keeps at most one read in flight, with git_read_ marking it. Before an executor is set, the call
// does nothing.
void TuiController::refresh_git_branch() {
  if (!executor_) return;
  if (git_read_) {
    git_read_->again = true;
    return;
  }
  git_read_ = std::make_shared<GitBranchRead>();
  git_read_->owner = this;
  asio::co_spawn(*executor_, read_git_branch(git_read_, cwd()), asio::detached);
}

// Reaches the controller only through read->owner, never through this, because the controller may
// be destroyed during the wait. A failed read counts as no branch and so clears one shown earlier.
asio::awaitable<void> TuiController::read_git_branch(std::shared_ptr<GitBranchRead> read, std::string directory) {
  for (;;) {
    // The job owns its copy of the directory and carries the token that the destructor cancels.
    auto job = [directory, cancel = read->cancel] {
      return ::tamsu::tui::detect_git_branch(directory, ::tamsu::tui::kGitBranchLimit, cancel);
    };
    std::optional<std::string> branch;
    try {
      branch = co_await tools::run_blocking(std::move(job));
    } catch (const std::exception&) {
      // Shown as no branch.
    }
    // Must be read after the wait, since the destructor may have cleared it meanwhile. There is no
    // further wait before its last use below.
    TuiController* owner = read->owner;
    if (owner == nullptr) co_return;
    // Asked again meanwhile: the later answer is the one to show.
    if (read->again) {
      read->again = false;
      continue;
    }
    // Clearing the marker lets the next refresh start a new read; the read parameter keeps the
    // record itself alive until this coroutine returns.
    owner->git_read_.reset();
    // An unchanged branch sends nothing, so frequent refreshes do not cause needless redraws.
    if (branch != owner->git_branch) {
      owner->git_branch = std::move(branch);
      owner->publish_footer();
    }
    co_return;
  }
}

void TuiController::show_startup_resources() {
  const auto& b = runtime_host.bootstrap;
  spdlog::debug("show_startup_resources: skills={} prompts={} extensions={}", b.skills.size(),
                b.prompt_templates.size(), b.extensions.size());
  if (auto text = startup_resources_note(b)) note(TuiNoteKind::Status, std::move(*text));
}

void TuiController::attach_images_from_paths(const std::vector<std::string>& paths) {
  for (const auto& given : paths) {
    std::filesystem::path file(given);
    // Relative paths are resolved against the session's directory, which may differ from the
    // process's own.
    if (!file.is_absolute()) file = std::filesystem::path(cwd()) / file;
    const auto file_text = file.string();
    // Other types are passed over without a word.
    auto mime = image_mime_type(file);
    if (!mime) {
      ::tamsu::tui::events::clipboard::cleanup_managed_clipboard_temp_image(file_text);
      continue;
    }
    // One unreadable image is logged and the remaining paths go on. Clipboard cleanup follows the
    // read whether it worked or not, and must not come earlier, as the file may be the temporary
    // one being read.
    try {
      pending_images.push_back(PendingImage{read_image_file(file).base64, std::move(*mime)});
    } catch (const std::exception& e) {
      spdlog::warn("Cannot read image {}: {}", given, e.what());
    }
    ::tamsu::tui::events::clipboard::cleanup_managed_clipboard_temp_image(file_text);
  }
}

// The context goes to the log only; the user sees just the message.
void TuiController::report_error(std::string_view context, const std::exception_ptr& error) {
  const auto message = outermost_message(error);
  spdlog::error("{} error: {}", context, message);
  note(TuiNoteKind::Error, "Error: " + message);
}

// The store visit only fetches the active path; the transcript is built after it returns. Entries
// and tool states come from that same path and travel in one command, so the UI cannot show one
// without the other.
asio::awaitable<void> TuiController::rebuild_current_transcript() {
  auto read = [id = setup.session_id](session::sqlite::Connection& conn) { return session::active_path(conn, id); };
  const auto path = co_await with_store(std::move(read));
  auto [transcript, states] = build_tui_transcript(path, *renderer);
  send_command(cmd::ReplaceTranscriptWithToolStates{std::move(transcript), std::move(states)});
}

}  // namespace tamsu::cli::client
