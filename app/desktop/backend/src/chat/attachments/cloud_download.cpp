/*
 * Downloads cloud attachments into the local cache and registers the commands that look up, write,
 * copy in and download cached files. A download first looks for an existing copy, then requests
 * the content, following redirects itself so that it can decide at each hop whether to send the
 * token. The body goes into a temporary file that is renamed into place before the folder is
 * pruned. Because this blocks, its command hands the work to tools::run_blocking, whereas the
 * cache commands work directly in their coroutines.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <asio/awaitable.hpp>

#include "command_json.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/core/http/client.hpp"
#include "tamsu/core/http/url.hpp"
#include "tamsu/core/http/url_coding.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/attachments/cloud_cache.hpp"
#include "tamsu/desktop/chat/attachments/cloud_upload/commands.hpp"
#include "tamsu/desktop/chat/attachments/storage.hpp"
#include "tamsu/desktop/cloud_account/cloud_api_endpoint.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/web/client.hpp"

namespace tamsu::desktop::chat::attachments {

namespace fs = std::filesystem;
namespace http = core::http;

namespace {

constexpr std::string_view kInvalidBase = "Cloud API base URL is invalid";
constexpr std::string_view kTooLarge = "Attachment exceeds the 2 GiB limit";

// Other 3xx codes, such as 304, aren't followed and end as a failed status.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Writes the body into `temporary`; the sentence of a failure.
std::optional<std::string> stream_body(http::HttpResponse& response, const fs::path& temporary,
                                       std::uint64_t max_bytes) {
  core::UniqueFd fd = core::fs::open_private_file(temporary, O_WRONLY | O_TRUNC);
  if (!fd) return system_error_text(errno);
  std::uint64_t total = 0;
  for (;;) {
    http::BodyChunk chunk = response.read();
    if (chunk.is_end()) break;
    if (chunk.is_error()) return "Attachment download failed: " + chunk.error->message();
    const std::uint64_t n = chunk.data.size();
    // The sum stops at UINT64_MAX; if it wrapped round, a huge body would look small and pass the
    // limit.
    total = total > UINT64_MAX - n ? UINT64_MAX : total + n;
    // Checked before writing, so the file doesn't grow beyond max_bytes. This also covers a body
    // whose length wasn't declared or was declared wrongly.
    if (total > max_bytes) return std::string(kTooLarge);
    if (std::optional<std::string> failed = write_all_to(fd.get(), chunk.data)) return failed;
  }
  // A failed close can be the first sign of lost data, so it has to count as a failure before the
  // caller renames the file.
  if (::close(fd.release()) != 0) return system_error_text(errno);
  return std::nullopt;
}

}  // namespace

// Blocks until the file is in the cache or a step has failed. The result is the display path of
// the copy or a sentence for the user.
Checked<std::string> download_cloud_attachment(std::string_view token, std::string_view attachment_id,
                                               std::string_view name, const DownloadOptions& options) {
  // Comes before the cache lookup, so a blank token fails even when a copy exists.
  if (core::text::is_blank(token)) return Sentence{"Cloud session is unavailable"};
  // A copy at hand needs no request. This call also rejects an invalid id before it becomes part
  // of a URL.
  Checked<std::optional<fs::path>> present = cloud_cache::cached(attachment_id, name);
  if (const std::string* failure = failure_of(present)) return Sentence{*failure};
  if (const auto& found = std::get<std::optional<fs::path>>(present)) return display_path(*found);

  std::string origin;
  try {
    origin = cloud_account::cloud_api_base_url_from_env();
  } catch (const cloud_account::CloudApiBaseError& e) {
    return Sentence{e.what()};
  }
  const std::optional<std::string> cloud_origin = http::url_origin(origin);
  // All of this is settled before the first request, since that one already carries the token to
  // this origin.
  if (!cloud_origin || !http::UrlHandle::parse(origin) || !cloud_upload::token_origin_allowed(origin)) {
    return Sentence{std::string(kInvalidBase)};
  }
  std::string url = origin + "/v1/cloud/attachments/" + http::percent_encode(attachment_id) + "/content";

  http::HttpClientOptions client_options;
  client_options.connect_timeout = options.connect_timeout;
  client_options.read_timeout = options.read_timeout;
  const http::HttpClient client(client_options);
  // Nothing cancels this token, so apart from errors only the timeouts cut a request short.
  const core::CancellationToken never;
  std::optional<http::HttpResponse> response;
  // hop counts the redirects already followed: with max_redirects at 3, hops 0 to 2 may redirect
  // and a redirect at hop 3 fails, so at most four requests are sent.
  for (int hop = 0;; ++hop) {
    http::HttpRequest request;
    request.url = url;
    // The client must not follow redirects by itself, or the origin test below would apply to the
    // first address only.
    request.redirects = http::RedirectPolicy::None;
    // The bearer token goes to the cloud's own origin only.
    if (http::url_origin(url) == cloud_origin) request.headers.add("Authorization", "Bearer " + std::string(token));
    http::SendResult sent = client.send(std::move(request), never);
    if (!sent) return Sentence{"Unable to download attachment: " + sent.error().message()};
    const int status = sent.response().status();
    std::optional<std::string_view> location = sent.response().headers().get("Location");
    // A redirect status without a Location leaves the loop as the final response and is refused by
    // the status check below.
    if (is_redirect(status) && location) {
      if (hop >= options.max_redirects) return Sentence{"Unable to download attachment: too many redirects"};
      std::optional<http::UrlHandle> base = http::UrlHandle::parse(url);
      // resolve changes base itself, so a relative Location such as "/f/1" takes its scheme and
      // host from the current URL. The result is read back from base below.
      if (!base || !base->resolve(*location)) {
        return Sentence{"Unable to download attachment: redirect to an unusable location"};
      }
      std::optional<std::string> next = base->get(http::UrlPart::Url);
      if (!next || !http::url_origin(*next)) {
        return Sentence{"Unable to download attachment: redirect to an unusable location"};
      }
      url = *next;
      continue;
    }
    // Taken out of sent, which ends with this pass of the loop, so that the body can be read
    // afterwards.
    response.emplace(sent.take_response());
    break;
  }
  if (response->status() < 200 || response->status() > 299) {
    return Sentence{"Unable to download attachment: server returned " +
                    tools::web::status_with_reason(response->status())};
  }
  // A declared length over the limit saves the transfer; stream_body still counts the bytes that
  // really arrive.
  if (std::optional<std::uint64_t> declared = response->content_length(); declared && *declared > options.max_bytes) {
    return Sentence{std::string(kTooLarge)};
  }
  Checked<fs::path> target = cloud_cache::path(attachment_id, name);
  if (const std::string* failure = failure_of(target)) return Sentence{*failure};
  const fs::path& file = std::get<fs::path>(target);
  const fs::path temporary = cloud_cache::temporary_path(file);
  if (std::optional<std::string> failed = stream_body(*response, temporary, options.max_bytes)) {
    ::unlink(temporary.c_str());
    return Sentence{*failed};
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    int error = errno;
    struct stat st {};
    // If the rename fails but a regular file is already at the target, another download has
    // finished it, and that copy is used. errno is saved first, because stat and unlink can change
    // it.
    const bool other_finished = ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    ::unlink(temporary.c_str());
    if (!other_finished) return Sentence{system_error_text(error)};
  }
  if (!file.has_parent_path()) return Sentence{"Cloud attachment cache is unavailable"};
  if (std::optional<std::string> failed = cloud_cache::prune(file.parent_path(), file)) return Sentence{*failed};
  return display_path(file);
}

// The handler keeps its own copy of the options, because it is called after this function has
// returned.
void register_cloud_cache_commands(shell::CommandRegistry& registry, DownloadOptions options) {
  using shell::CommandCall;
  using shell::CommandOwner;
  registry.add_async_text(CommandOwner::Attachments, "desktop_chat_cached_cloud_attachment_path",
                          [](const CommandCall& call) {
                            auto args = call.args();
                            std::string id = args.string("attachmentId");
                            std::string name = args.string("name");
                            return [](std::string id, std::string name) -> asio::awaitable<std::string> {
                              auto found = detail::value_or_throw(cloud_cache::cached(id, name));
                              // No copy isn't an error: the command answers with the JSON null
                              // instead of a string.
                              co_return found ? detail::string_text(display_path(*found)) : std::string("null");
                            }(std::move(id), std::move(name));
                          });
  registry.add_async_text(
      CommandOwner::Attachments, "desktop_chat_cache_cloud_attachment", [](const CommandCall& call) {
        auto args = call.args();
        std::string id = args.string("attachmentId");
        std::string name = args.string("name");
        std::string data = args.get("data", detail::read_byte_array);
        return [](std::string id, std::string name, std::string data) -> asio::awaitable<std::string> {
          co_return detail::string_text(detail::value_or_throw(cloud_cache::write(id, name, data)));
        }(std::move(id), std::move(name), std::move(data));
      });
  registry.add_async_text(
      CommandOwner::Attachments, "desktop_chat_cache_cloud_attachment_path", [](const CommandCall& call) {
        auto args = call.args();
        std::string id = args.string("attachmentId");
        std::string name = args.string("name");
        std::string path = args.string("path");
        return [](std::string id, std::string name, std::string path) -> asio::awaitable<std::string> {
          co_return detail::string_text(detail::value_or_throw(cloud_cache::copy(id, name, path)));
        }(std::move(id), std::move(name), std::move(path));
      });
  registry.add_async_text(
      CommandOwner::Attachments, "desktop_chat_download_cloud_attachment", [options](const CommandCall& call) {
        auto args = call.args();
        std::string token = args.string("token");
        std::string id = args.string("attachmentId");
        std::string name = args.string("name");
        return [](std::string token, std::string id, std::string name,
                  DownloadOptions options) -> asio::awaitable<std::string> {
          // The job owns its strings and options, as it runs outside this coroutine and the views
          // passed to download_cloud_attachment must stay valid until it returns.
          auto job = [token = std::move(token), id = std::move(id), name = std::move(name), options] {
            return download_cloud_attachment(token, id, name, options);
          };
          co_return detail::string_text(detail::value_or_throw(co_await tools::run_blocking(std::move(job))));
        }(std::move(token), std::move(id), std::move(name), options);
      });
}

}  // namespace tamsu::desktop::chat::attachments
