/*
 * Fetches the title, image and other metadata shown for a link. The address is validated, its host
 * is looked up, the platform's native fetcher is tried, and only if that finds nothing is the page
 * itself read and parsed. Blocking work runs on a pool while the coroutine waits, and failures
 * travel as sentences until the registered command throws them.
 */
#include "tamsu/desktop/link_preview/command.hpp"

#include <stdexcept>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"
#include "tamsu/native/native.h"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/race.hpp"

namespace tamsu::desktop::link_preview {

namespace {

using tools::web::Url;

// Runs `job` on the blocking pool and waits at most `limit` for it; a job
// that is still running then goes on alone and its value is dropped. The job
// may outlive the command and its loop, so it holds nothing of them.
template <class T>
asio::awaitable<std::optional<T>> run_blocking_within(std::function<T()> job, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Nothing cancels this token, so the deadline is the only thing that cuts the wait short.
  core::CancellationToken never;
  try {
    auto raced = co_await tools::race_blocking(std::move(job), never, deadline);
    co_return std::move(raced.value);
  } catch (const std::exception&) {
    // Reported as if the limit had passed.
    co_return std::nullopt;
  }
}

// A record with neither title nor image counts as nothing found, so that the caller goes on to
// read the page.
std::optional<DesktopLinkPreviewMetadata> native_attempt(const NativeLinkPreview& native, const std::string& url) {
  auto text = native(url);
  if (!text) return std::nullopt;
  auto record = read_link_preview_metadata(*text);
  if (!record || (!record->title && !record->image_data_url)) return std::nullopt;
  return DesktopLinkPreviewMetadata{record->title, std::nullopt, std::nullopt, record->image_data_url, std::nullopt};
}

// Checks run from cheap to costly: the request, the declared length, the content type, and only
// then the body.
Checked<DesktopLinkPreviewMetadata> read_page(remote_image::ImageNetwork& network, const Url& url,
                                              remote_image::Deadline deadline) {
  core::CancellationToken never;
  auto requested = network.request_public_remote_image(url, deadline, never);
  if (const std::string* failure = failure_of(requested)) return Sentence{*failure};
  auto& [response, final_url] = std::get<remote_image::ImageResponse>(requested);
  constexpr std::string_view kTooLarge = "Link preview page is larger than 256 KB.";
  // A declared length over the limit is refused before any of the body is read. A response without
  // one passes here and is held to the same limit while it is collected.
  if (auto length = response.content_length(); length && *length > kMaxPageBytes)
    return Sentence{std::string(kTooLarge)};
  auto type = response.headers().get("Content-Type");
  if (!type || !remote_image::is_visible_ascii_header(*type) || !supported_html_media_type(*type)) {
    return Sentence{"Link preview URL did not return HTML."};
  }
  auto body = remote_image::collect_bounded_remote_image_stream(response, kMaxPageBytes, kTooLarge, deadline);
  if (const std::string* failure = failure_of(body)) {
    // The size sentence is passed on as it is; other read failures are replaced by one general
    // sentence.
    return Sentence{*failure == kTooLarge ? *failure : "Unable to read link preview page."};
  }
  // The body's bytes may not be valid UTF-8, so they are cleaned before parsing.
  std::string text = core::json::sanitize_utf8(std::get<std::string>(body));
  return link_preview_metadata(text, final_url);
}

}  // namespace

NativeLinkPreview native_link_preview() {
  return [](const std::string& url) -> std::optional<std::string> {
    char* result = tamsu_fetch_link_preview(url.c_str());
    if (!result) return std::nullopt;
    // The text is copied before the native buffer is freed; the buffer must go back through its
    // own free function.
    std::string text(result);
    tamsu_free_link_preview_result(result);
    return text;
  };
}

std::shared_ptr<canonical_sessions::database_jobs::JobSlots> native_requests() {
  using canonical_sessions::database_jobs::JobSlots;
  // Allocated once and never freed, so a native call still running while the program exits does
  // not find its slots destroyed. Four permits limit how many native calls run at a time across
  // the callers that share them.
  static auto* requests = new std::shared_ptr<JobSlots>(std::make_shared<JobSlots>(4));
  return *requests;
}

// The jobs below hold the network by reference and the address by value. A lookup or page read may
// go on after its limit has passed, so the network must outlive them.
asio::awaitable<Checked<DesktopLinkPreviewMetadata>> desktop_fetch_link_preview_metadata(LinkPreviewServices services,
                                                                                         std::string text) {
  auto checked = remote_image::validated_remote_image_url(text);
  if (const std::string* failure = failure_of(checked)) co_return Sentence{*failure};
  const Url url = std::get<Url>(std::move(checked));
  remote_image::ImageNetwork& network = services.network;

  // The lookup only gates the rest: the page fetch pins its own.
  std::function<Checked<bool>()> lookup = [&network, url]() -> Checked<bool> {
    auto addresses = network.resolve_public_remote_image_addrs(url);
    if (const std::string* failure = failure_of(addresses)) return Sentence{*failure};
    return true;
  };
  // Two layers come back: an empty optional means the limit passed or the job threw, while a
  // failure inside it is the lookup's own sentence.
  auto looked_up = co_await run_blocking_within(std::move(lookup), services.lookup_limit);
  if (!looked_up) co_return Sentence{"Link preview host lookup timed out."};
  if (const std::string* failure = failure_of(*looked_up)) co_return Sentence{*failure};

  // The permit travels with the native call and comes back when it returns.
  canonical_sessions::database_jobs::SlotPermit taken = co_await services.native_requests->acquire();
  // std::function needs a callable that can be copied, and a shared pointer lets the job carry the
  // permit whether or not the permit itself can be copied.
  auto permit = std::make_shared<canonical_sessions::database_jobs::SlotPermit>(std::move(taken));
  std::function<std::optional<DesktopLinkPreviewMetadata>()> attempt = [permit, native = services.native,
                                                                        serialised = url.text()] {
    auto found = native_attempt(native, serialised);
    // Released as soon as the native call is back, so a waiting request can start without waiting
    // for this job to be destroyed.
    permit->release();
    return found;
  };
  std::optional<DesktopLinkPreviewMetadata> found;
  try {
    found = co_await tools::run_blocking_as_thrown(std::move(attempt));
  } catch (const std::exception&) {
    // A failed native attempt is not reported: the page is read instead.
  }
  if (found) co_return *found;

  // The clock starts here, so time spent on the lookup and the native attempt does not count
  // against the page's limit.
  remote_image::Deadline deadline{std::chrono::steady_clock::now() + services.page_limit};
  std::function<Checked<DesktopLinkPreviewMetadata>()> page = [&network, url, deadline] {
    return read_page(network, url, deadline);
  };
  auto read = co_await run_blocking_within(std::move(page), services.page_limit);
  // A failure that arrives once the deadline has passed is reported as a timeout, since running
  // out of time is its likely cause. With a limit of 5 s, a failure after 2 s keeps its own
  // sentence and one after 5 s does not.
  if (!read || (failure_of(*read) && std::chrono::steady_clock::now() >= deadline.at)) {
    co_return Sentence{"Link preview request timed out."};
  }
  co_return std::move(*read);
}

void register_commands(shell::CommandRegistry& registry) {
  register_commands(registry, LinkPreviewServices{remote_image::process_image_network(), native_requests()});
}

void register_commands(shell::CommandRegistry& registry, LinkPreviewServices services) {
  registry.add_async_text(shell::CommandOwner::Media, "desktop_fetch_link_preview_metadata",
                          [services](const shell::CommandCall& call) {
                            // The inner lambda captures nothing and takes its data as parameters,
                            // because a coroutine keeps its parameters in its own frame but not
                            // the captures of a lambda that is gone by the time it resumes.
                            return [](LinkPreviewServices services, std::string url) -> asio::awaitable<std::string> {
                              auto found = co_await desktop_fetch_link_preview_metadata(services, std::move(url));
                              // The failure's sentence becomes the exception's message, so the
                              // text result carries nothing but metadata.
                              if (const std::string* failure = failure_of(found)) throw std::runtime_error(*failure);
                              co_return to_json_text(std::get<DesktopLinkPreviewMetadata>(found));
                            }(services, call.args().string("url"));
                          });
}

}  // namespace tamsu::desktop::link_preview
