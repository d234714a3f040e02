#pragma once
// Inside of the web clients: the shared HTTP client, the guard (for the
// guarded client), and a response whose body is still to be read.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "tamsu/core/cancel.hpp"
#include "tamsu/core/http/client.hpp"
#include "tamsu/tools/web/client.hpp"
#include "tamsu/tools/web/public.hpp"

namespace tamsu::tools::web::detail {

struct ClientState {
  core::http::HttpClient http;
  std::chrono::milliseconds timeout{0};
  std::size_t redirect_limit = 0;
  // Set for the guarded client.
  std::shared_ptr<const public_::PublicResolver> guard;
};

struct ResponseState {
  std::optional<core::http::HttpResponse> response;
  std::string final_url;
  // Cancelled when the response is abandoned, so the transfer stops.
  core::CancellationToken request_token;
  std::chrono::steady_clock::time_point deadline;
};

struct SendOutcome {
  std::unique_ptr<ResponseState> response;
  std::string error;  // the client's text when there is no response
};

// Follows redirects by the client's policy until a final response head is
// here. Blocks; `token` stops it.
SendOutcome send_blocking(const ClientState& client, const std::string& method, const Url& url,
                          const core::CancellationToken& token);

std::shared_ptr<ClientState> make_client_state(std::chrono::milliseconds timeout, std::size_t redirect_limit);

}  // namespace tamsu::tools::web::detail
