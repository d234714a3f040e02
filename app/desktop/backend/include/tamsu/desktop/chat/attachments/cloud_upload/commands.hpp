#pragma once
// The upload and cancel commands: the checks before a run (request id, file,
// size, account, origin), the process-wide table of running uploads that
// keeps request ids unique and lets a cancel reach its run, and what follows
// a run: a failed run that was cancelled aborts the server's upload and
// forgets its resume record ("cancelled"); any other failure keeps the
// record ("failed"); a run that succeeded answers its result.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tamsu/core/cancel.hpp"
#include "tamsu/desktop/chat/attachments/cloud_upload/http.hpp"
#include "tamsu/desktop/chat/attachments/poisoning_mutex.hpp"

namespace tamsu::desktop::shell {
class App;
class CommandRegistry;
}  // namespace tamsu::desktop::shell

namespace tamsu::desktop::chat::attachments::cloud_upload {

namespace active_uploads {

class UploadTable {
 public:
  // Inserts the id with its token; the sentence of a poisoned table or a
  // running upload of that id.
  std::optional<std::string> admit(const std::string& request_id, const core::CancellationToken& token);
  // Fires the token of `request_id` when it runs; the sentence of a poisoned table.
  std::optional<std::string> cancel(std::string_view request_id);
  // Forgets the id (left in place when the table is poisoned).
  void remove(const std::string& request_id);

  // Tests inject a fault through its `while_locked`.
  PoisoningMutex mutex;

 private:
  std::map<std::string, core::CancellationToken, std::less<>> uploads_;
};

// The process's table (UPLOADS).
UploadTable& uploads();

}  // namespace active_uploads

// Whether the bearer token may travel to `origin`: https, or plain http to a
// loopback host.
bool token_origin_allowed(std::string_view origin);

struct UploadArgs {
  std::string request_id;
  std::string path;
  std::optional<std::string> content_type;
  std::optional<std::string> expected_account_id;
};

struct UploadOptions {
  http::RetryWait retry_wait{};
};

asio::awaitable<Checked<DesktopCloudAttachmentUploadResult>> desktop_cloud_attachment_upload(
    shell::App& app, UploadArgs args, UploadOptions options = {});
Checked<std::monostate> desktop_cloud_attachment_cancel(std::string_view request_id);

void register_upload_commands(shell::CommandRegistry& registry, UploadOptions options = {});

}  // namespace tamsu::desktop::chat::attachments::cloud_upload
