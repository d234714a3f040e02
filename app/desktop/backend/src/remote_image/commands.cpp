/*
 * Answers two commands that turn the address of a remote image into a data URL. The command picks
 * a cache policy, and the shared fetch then validates the address, looks in the disk cache, and on
 * a miss downloads the image and stores it. Disk and network work runs through the blocking
 * helpers while the coroutine waits. Failures travel as sentences until answer throws them, but a
 * failed cache read or write does not fail the fetch.
 */
#include "tamsu/desktop/remote_image/commands.hpp"

#include <stdexcept>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::remote_image {

namespace {

using shell::CommandCall;
using shell::CommandOwner;

std::string json_string(const std::string& text) {
  std::string out;
  core::json::Writer(out).string(text);
  return out;
}

asio::awaitable<std::string> answer(ImageNetwork& network, std::string address, std::optional<std::string> expected,
                                    const cache::RemoteImageCachePolicy& policy, FetchOptions options,
                                    std::shared_ptr<Slots> slots) {
  // The permit is declared outside the condition so that it stays in scope for the whole fetch,
  // cache lookup included. Without slots it stays empty and nothing waits.
  canonical_sessions::database_jobs::SlotPermit permit;
  if (slots) permit = co_await slots->acquire();
  auto fetched =
      co_await fetch_remote_image_data_url(network, std::move(address), std::move(expected), policy, options);
  if (const std::string* failure = failure_of(fetched)) throw std::runtime_error(*failure);
  co_return json_string(std::get<std::string>(fetched));
}

}  // namespace

std::uint64_t unix_seconds_now() {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which becomes 0 instead of a huge unsigned
  // number.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::shared_ptr<Slots> noto_slots() {
  // The holder is allocated once and not deleted, so no destructor runs for it at exit while a
  // fetch might still use the slots. Its starting count is 4.
  static auto* slots = new std::shared_ptr<Slots>(std::make_shared<Slots>(4));
  return *slots;
}

asio::awaitable<Checked<std::string>> fetch_remote_image_data_url(ImageNetwork& network, std::string address,
                                                                  std::optional<std::string> expected_sha256,
                                                                  const cache::RemoteImageCachePolicy& policy,
                                                                  FetchOptions options) {
  auto checked = validated_remote_image_url(address);
  if (const std::string* failure = failure_of(checked)) co_return Sentence{*failure};
  const tools::web::Url url = std::get<tools::web::Url>(std::move(checked));
  // The key comes from the parsed address, so spellings that parse to the same text share one
  // entry.
  const std::string key = url.text();
  std::optional<std::string> expected;
  if (expected_sha256) {
    expected = validated_expected_sha256(*expected_sha256);
    if (!expected) co_return Sentence{std::string(kInvalidSha256Sentence)};
  }

  const std::optional<std::filesystem::path> folder = cache::active_remote_image_cache_dir(policy);
  if (folder) {
    // The job copies its inputs but refers to the policy. The policy must therefore outlive the
    // coroutine as well, because a detached store below may still use it. The commands here pass
    // constants of namespace scope.
    auto read = [folder, key, expected, &policy] {
      return cache::read_cached_remote_image(*folder, key, unix_seconds_now(), expected, policy);
    };
    std::optional<RemoteImagePayload> hit;
    try {
      hit = co_await tools::run_blocking_as_thrown(std::move(read));
    } catch (const std::exception&) {
      // A failed read is a miss.
    }
    if (hit) co_return cache::remote_image_data_url(hit->bytes, hit->media_type);
  }

  std::optional<std::string> required;
  if (policy.required_media_type) required = std::string(*policy.required_media_type);
  // The limit starts after the cache lookup, so a slow disk does not use it up. It is fixed before
  // the job is handed over, so waiting for the job to start does count.
  Deadline deadline{std::chrono::steady_clock::now() + options.download_limit};
  auto download = [&network, url, expected, required, deadline]() -> Checked<RemoteImagePayload> {
    bool timed_out = false;
    core::CancellationToken never;
    auto payload = network.download_remote_image(url, expected, required, deadline, never, &timed_out);
    // A failure seen at or after the deadline is reported as a timeout whatever its own text says.
    // A download that succeeds late is kept unless the network itself flagged a timeout.
    if (timed_out || (failure_of(payload) && std::chrono::steady_clock::now() >= deadline.at)) {
      return Sentence{"Avatar image request timed out."};
    }
    return payload;
  };
  Checked<RemoteImagePayload> downloaded = co_await tools::run_blocking_as_thrown(std::move(download));
  if (const std::string* failure = failure_of(downloaded)) co_return Sentence{*failure};
  // Shared ownership lets a detached store keep the bytes after this coroutine has returned,
  // without copying them.
  auto payload = std::make_shared<RemoteImagePayload>(std::get<RemoteImagePayload>(std::move(downloaded)));
  Checked<std::string> data_url = cache::remote_image_data_url(payload->bytes, payload->media_type);
  // An image that is empty or too large for a data URL ends here and is not stored.
  if (failure_of(data_url)) co_return data_url;

  if (folder) {
    auto write = [folder, key, payload, &policy] {
      try {
        cache::write_cached_remote_image(*folder, key, payload->media_type, payload->bytes, unix_seconds_now(), policy);
      } catch (const std::exception&) {
        // A failed write only means the next fetch goes to the network.
      }
    };
    // A detached store lets the reply go out without waiting for the disk. Otherwise the write
    // attempt finishes first, so a request made after the reply can already find the entry.
    if (policy.detached_store) {
      tools::post_blocking(std::move(write));
    } else {
      co_await tools::run_blocking_as_thrown(std::move(write));
    }
  }
  co_return data_url;
}

void register_commands(shell::CommandRegistry& registry) {
  register_commands(registry, RemoteImageServices{process_image_network()});
}

void register_commands(shell::CommandRegistry& registry, RemoteImageServices services) {
  registry.add_async_text(
      CommandOwner::Media, "desktop_fetch_remote_image_data_url", [services](const CommandCall& call) {
        std::string address = call.args().string("url");
        // The policy is chosen from the address as received, before fetch validates it. Only
        // addresses with a Noto policy pass through the slots; the others use the avatar policy
        // and do not wait for one.
        const cache::RemoteImageCachePolicy* noto = noto::noto_cache_policy(address);
        const cache::RemoteImageCachePolicy& policy = noto ? *noto : cache::REMOTE_AVATAR_CACHE_POLICY;
        return answer(services.network, std::move(address), std::nullopt, policy, services.options,
                      noto ? services.noto : nullptr);
      });
  registry.add_async_text(CommandOwner::Media, "desktop_fetch_blob_emoji_data_url",
                          [services](const CommandCall& call) {
                            auto args = call.args();
                            std::string address = args.string("url");
                            // The hash is passed on for this command, so both a cached entry and a
                            // download are held to it. Its form is checked in the fetch, before
                            // the cache is read.
                            std::string expected = args.string("expectedSha256");
                            return answer(services.network, std::move(address), std::move(expected),
                                          cache::BLOB_EMOJI_CACHE_POLICY, services.options, nullptr);
                          });
}

}  // namespace tamsu::desktop::remote_image
