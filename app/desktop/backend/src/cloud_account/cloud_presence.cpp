/*
 * Tells the cloud API with a single POST, as the program quits, that the signed-in device is
 * offline. It loads the stored session, works out the base URL and sends the session's token as
 * the bearer. Without a session there is nothing to publish, and a failure is printed to stderr
 * and ends the attempt without a retry.
 */
#include "tamsu/desktop/cloud_account/cloud_presence.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>

#include "tamsu/core/http/client.hpp"
#include "tamsu/core/http/status.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/cloud_account/cloud_api_endpoint.hpp"
#include "tamsu/desktop/cloud_account/cloud_session.hpp"

namespace tamsu::desktop::cloud_account {

namespace {

void report_publish_failure(std::string_view detail) {
  std::fputs(fmt::format("[tamsu] Unable to publish Cloud presence offline on quit: {}\n", detail).c_str(), stderr);
}

}  // namespace

void publish_stored_offline_on_exit(std::chrono::milliseconds timeout) {
  std::optional<CloudSessionEntry> session;
  try {
    session = cloud_session_load();
  } catch (const std::exception& e) {
    std::fputs(fmt::format("[tamsu] Unable to load Cloud session for presence offline: {}\n", e.what()).c_str(),
               stderr);
    return;
  }
  if (!session) return;

  std::string origin;
  try {
    origin = cloud_api_base_url_from_env();
  } catch (const std::exception& e) {
    report_publish_failure(e.what());
    return;
  }
  std::string_view base = core::text::trim(origin);
  while (base.ends_with('/')) base.remove_suffix(1);

  std::optional<core::http::HttpClient> client;
  try {
    client.emplace();
  } catch (const std::exception& e) {
    report_publish_failure(e.what());
    return;
  }
  core::http::HttpRequest request;
  request.method = "POST";
  request.url = std::string(base) + "/v1/cloud/presence/offline";
  request.headers.add("Authorization", "Bearer " + session->token);
  request.total_timeout = timeout;
  // A redirect is not followed, so the token goes to no second address; a 3xx status counts as a
  // failure below.
  request.redirects = core::http::RedirectPolicy::None;
  // Nothing cancels this token; the timeout bounds the request.
  core::CancellationToken never;
  auto result = client->send(std::move(request), never);
  if (!result) {
    report_publish_failure(result.error().message());
    return;
  }
  int status = result.response().status();
  if (status < 200 || status > 299) {
    report_publish_failure("presence_offline_failed: " + core::http::status_with_reason(status));
  }
}

}  // namespace tamsu::desktop::cloud_account
