/*
 * Runs attachment uploads for the desktop shell and lets a second command stop one by its request
 * id. The upload command checks the id, the file, the session and the API origin before it enters
 * the id in a process-wide table together with a cancellation token; the cancel command finds that
 * token by the same id and fires it. The transfer itself happens in run_upload, which reports a
 * failure as a return value without a closing event, so the "cancelled" or "failed" event is sent
 * here. An id has to leave the table once its run is over, or later uploads under it are refused.
 */
#include "tamsu/desktop/chat/attachments/cloud_upload/commands.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "../command_json.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/attachments/cloud_upload/run.hpp"
#include "tamsu/desktop/chat/attachments/storage.hpp"
#include "tamsu/desktop/cloud_account/cloud_api_endpoint.hpp"
#include "tamsu/desktop/cloud_account/cloud_session.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::chat::attachments::cloud_upload {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kUnavailable = "Attachment upload state is unavailable.";
}  // namespace

namespace active_uploads {

// Looks up and inserts under one lock, so two calls with the same id cannot both get in. Nothing
// returned means admitted; otherwise the sentence says why not.
std::optional<std::string> UploadTable::admit(const std::string& request_id, const core::CancellationToken& token) {
  PoisoningMutex::Lock lock(mutex);
  if (!lock.usable()) return std::string(kUnavailable);
  if (uploads_.contains(request_id)) return std::string("Attachment upload is already running.");
  uploads_.emplace(request_id, token);
  return std::nullopt;
}

// An id that is not in the table counts as success, so a cancel that arrives after the upload
// ended is no error. The entry stays where it is: the upload takes it out itself when it finishes.
std::optional<std::string> UploadTable::cancel(std::string_view request_id) {
  PoisoningMutex::Lock lock(mutex);
  if (!lock.usable()) return std::string(kUnavailable);
  if (auto it = uploads_.find(request_id); it != uploads_.end()) it->second.cancel();
  return std::nullopt;
}

void UploadTable::remove(const std::string& request_id) {
  PoisoningMutex::Lock lock(mutex);
  if (lock.usable()) uploads_.erase(request_id);
}

UploadTable& uploads() {
  // Allocated once and not deleted, so uploads still running while the process exits do not meet a
  // destroyed table.
  static auto* table = new UploadTable();
  return *table;
}

}  // namespace active_uploads

// The session token travels to this origin in a header, so plain http is accepted for loopback
// addresses alone.
bool token_origin_allowed(std::string_view origin) {
  return origin.starts_with("https://") || runtime::login::is_loopback_base_url(origin);
}

asio::awaitable<Checked<DesktopCloudAttachmentUploadResult>> desktop_cloud_attachment_upload(shell::App& app,
                                                                                             UploadArgs args,
                                                                                             UploadOptions options) {
  const std::string request_id(core::text::trim(args.request_id));
  // The limit applies after trimming: 128 bytes pass, 129 do not.
  if (request_id.empty() || request_id.size() > 128) co_return Sentence{"Attachment upload request is invalid."};
  Checked<fs::path> checked = ensure_attachment_file_path(args.path);
  if (const std::string* failure = failure_of(checked)) co_return Sentence{*failure};
  const fs::path path = std::get<fs::path>(checked);
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) {
    co_return Sentence{"Unable to read attachment metadata: " + system_error_text(errno)};
  }
  const auto size = static_cast<std::uint64_t>(metadata.st_size);
  if (size > kMaxAttachmentBytes) co_return Sentence{"Attachments must be 2 GiB or smaller."};

  // The stored session may sit behind the Secret Service: read it on the pool.
  auto load = []() -> Checked<std::optional<cloud_account::CloudSessionEntry>> {
    try {
      return cloud_account::cloud_session_load();
    } catch (const cloud_account::CloudSessionError& e) {
      return Sentence{e.what()};
    }
  };
  auto loaded = co_await tools::run_blocking(std::move(load));
  if (const std::string* failure = failure_of(loaded)) co_return Sentence{*failure};
  // An empty optional means no stored session; a blank token is treated the same way.
  const auto& session = std::get<std::optional<cloud_account::CloudSessionEntry>>(loaded);
  if (!session || core::text::is_blank(session->token)) co_return Sentence{"Not signed in."};
  // Keeps a file picked under one account from going to another after a switch. Without an
  // expected id the upload uses whichever session is stored.
  if (args.expected_account_id && *args.expected_account_id != session->account_id) {
    co_return Sentence{"The active account changed before attachment upload."};
  }
  std::string origin;
  try {
    origin = cloud_account::cloud_api_base_url_from_env();
  } catch (const cloud_account::CloudApiBaseError& e) {
    co_return Sentence{e.what()};
  }
  if (!token_origin_allowed(origin)) co_return Sentence{"Cloud API base URL is invalid"};

  // The table and the run get the same token, which is how the cancel command reaches requests
  // already under way. A refused id returns before the entry of the running upload is touched.
  const core::CancellationToken cancel;
  if (std::optional<std::string> refused = active_uploads::uploads().admit(request_id, cancel)) {
    co_return Sentence{*refused};
  }
  const http::Endpoint endpoint{origin, session->token};
  UploadRun run{&app, request_id, path, args.content_type, endpoint, cancel, options.retry_wait};
  Checked<DesktopCloudAttachmentUploadResult> outcome = co_await run_upload(std::move(run));

  if (failure_of(outcome)) {
    // The token decides, not the text of the failure. A cancel gives up the server's upload and
    // the resume record, so the next attempt starts from zero; after other failures this function
    // leaves both alone, so the same file may resume.
    if (cancel.is_cancelled()) {
      // The attachment id is known here only through the resume record, so the record must be read
      // before it is removed.
      auto clean_up = [path, size, modified = modified_at_ms(metadata), endpoint] {
        if (std::optional<UploadResumeRecord> record = load_resume_record(path, size, modified)) {
          http::cancel_server_upload(endpoint, record->attachment_id);
        }
        remove_resume_record(path);
      };
      co_await tools::run_blocking(std::move(clean_up));
      emit_progress(app, request_id, "cancelled", 0, size);
    } else {
      emit_progress(app, request_id, "failed", 0, size);
    }
  }
  // Comes after the clean-up, so the same id cannot be admitted while the old upload is still
  // being dropped.
  active_uploads::uploads().remove(request_id);
  co_return outcome;
}

Checked<std::monostate> desktop_cloud_attachment_cancel(std::string_view request_id) {
  if (std::optional<std::string> refused = active_uploads::uploads().cancel(core::text::trim(request_id))) {
    return Sentence{*refused};
  }
  return std::monostate{};
}

void register_upload_commands(shell::CommandRegistry& registry, UploadOptions options) {
  using shell::CommandCall;
  using shell::CommandOwner;
  namespace json = core::json;
  registry.add_async_text(
      CommandOwner::Attachments, "desktop_cloud_attachment_upload", [options](const CommandCall& call) {
        auto a = call.args();
        UploadArgs args{a.string("requestId"), a.string("path"), a.optional("contentType", json::read_string),
                        a.optional("expectedAccountId", json::read_string)};
        // The coroutine takes its data as parameters, which are copied into its frame. Captures
        // would live in the temporary lambda object, which is gone once the handler returns and
        // before the coroutine has finished.
        return [](shell::App& app, UploadArgs args, UploadOptions options) -> asio::awaitable<std::string> {
          auto outcome = co_await desktop_cloud_attachment_upload(app, std::move(args), std::move(options));
          co_return detail::record_text(detail::value_or_throw(std::move(outcome)));
        }(call.app(), std::move(args), options);
      });
  registry.add_async_text(CommandOwner::Attachments, "desktop_cloud_attachment_cancel", [](const CommandCall& call) {
    std::string request_id = call.args().string("requestId");
    return [](std::string request_id) -> asio::awaitable<std::string> {
      // Throws when the cancel is refused; otherwise the command answers with a JSON null.
      detail::value_or_throw(desktop_cloud_attachment_cancel(request_id));
      co_return "null";
    }(std::move(request_id));
  });
}

}  // namespace tamsu::desktop::chat::attachments::cloud_upload
