#pragma once
// The product's cloud API as tests meet it: a routing HTTP server on
// 127.0.0.1 with state of its own and a log of every request. Routes are
// (method, exact path) pairs; a test or a later subsystem adds its own.
// `point_environment()` names it in TAMSU_CLOUD_API_BASE.
//
// A route may delay its answer or send its body slowly (`delay`), or cut it
// off after some bytes (`cut_after`); without a Content-Length it is sent chunked.
//
// Built in: POST /v1/cloud/presence/offline answers 204 for a bearer token
// listed in state["tokens"] (and records state["offline"] for it), 401 for
// any other.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/core/env.hpp"

namespace tamsu::testing {

struct CloudRequest {
  std::string method;
  std::string path;
  std::string query;  // without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct CloudResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Hold the answer until the server stops: a cloud that never answers.
  bool hang = false;
  // Wait this long before the head.
  std::chrono::milliseconds delay{0};
  // Send the body chunked, without a Content-Length.
  bool chunked = false;
  // Close the connection after this many body bytes (with the full length declared).
  std::optional<std::size_t> cut_after;

  static CloudResponse json(int status, const nlohmann::json& body);
};

class FakeCloud {
 public:
  // Runs under the state's lock; may read and change the state.
  using Route = std::function<CloudResponse(const CloudRequest& request, nlohmann::json& state)>;

  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // TAMSU_CLOUD_API_BASE set to base_url() (and VITE_TAMSU_CLOUD_API_BASE
  // unset) while the returned objects live.
  std::pair<std::unique_ptr<core::env::ScopedOverride>, std::unique_ptr<core::env::ScopedOverride>> point_environment()
      const;

  // Adds or replaces the route of `method` and `path`.
  void route(std::string method, std::string path, Route handler);
  // A route for every path that starts with `prefix` and has no exact route;
  // the longest matching prefix wins.
  void route_prefix(std::string method, std::string prefix, Route handler);
  // Whether the log keeps request bodies (on by default; off for bulk transfers).
  void set_log_bodies(bool keep);

  nlohmann::json state() const;
  void update_state(const std::function<void(nlohmann::json&)>& change);

  std::vector<CloudRequest> requests() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsu::testing
