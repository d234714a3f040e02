#include "tamsu/testing/fake_cloud.hpp"

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::testing {

std::optional<std::string> CloudRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (core::text::ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

CloudResponse CloudResponse::json(int status, const nlohmann::json& body) {
  CloudResponse r;
  r.status = status;
  r.body = body.dump();
  return r;
}

struct FakeCloud::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, Route> routes;
  nlohmann::json state = nlohmann::json::object();
  std::vector<CloudRequest> log;
  bool stopping = false;

  void handle(const httplib::Request& in, httplib::Response& out) {
    CloudRequest request;
    request.method = in.method;
    request.path = in.path;
    auto question = in.target.find('?');
    if (question != std::string::npos) request.query = in.target.substr(question + 1);
    for (const auto& [key, value] : in.headers) {
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
      request.headers.emplace_back(key, value);
    }
    request.body = in.body;
    CloudResponse response;
    {
      std::unique_lock lock(mutex);
      log.push_back(request);
      changed.notify_all();
      auto it = routes.find({request.method, request.path});
      if (it == routes.end()) {
        response = CloudResponse::json(404, {{"error", "not_found"}});
      } else {
        response = it->second(request, state);
      }
      if (response.hang) {
        changed.wait(lock, [this] { return stopping; });
        return;
      }
    }
    out.status = response.status;
    for (const auto& [key, value] : response.headers) out.set_header(key, value);
    out.set_content(response.body, response.content_type.c_str());
  }
};

FakeCloud::FakeCloud() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  auto handler = [impl](const httplib::Request& in, httplib::Response& out) { impl->handle(in, out); };
  impl->server.Get(".*", handler);
  impl->server.Post(".*", handler);
  impl->server.Put(".*", handler);
  impl->server.Patch(".*", handler);
  impl->server.Delete(".*", handler);
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) throw std::runtime_error("fake cloud could not listen");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // A stop before the loop runs would be missed and the loop never end.
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  route("POST", "/v1/cloud/presence/offline", [](const CloudRequest& request, nlohmann::json& state) {
    std::string authorization = request.header("Authorization").value_or("");
    for (const auto& token : state.value("tokens", nlohmann::json::array())) {
      if (authorization == "Bearer " + token.get<std::string>()) {
        state["offline"].push_back(token);
        CloudResponse r;
        r.status = 204;
        return r;
      }
    }
    return CloudResponse::json(401, {{"error", "unauthorized"}});
  });
}

FakeCloud::~FakeCloud() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeCloud::port() const { return static_cast<std::uint16_t>(impl_->port); }

std::string FakeCloud::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::pair<std::unique_ptr<core::env::ScopedOverride>, std::unique_ptr<core::env::ScopedOverride>>
FakeCloud::point_environment() const {
  return {std::make_unique<core::env::ScopedOverride>("TAMSU_CLOUD_API_BASE", base_url()),
          std::make_unique<core::env::ScopedOverride>("VITE_TAMSU_CLOUD_API_BASE", std::nullopt)};
}

void FakeCloud::route(std::string method, std::string path, Route handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

nlohmann::json FakeCloud::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

void FakeCloud::update_state(const std::function<void(nlohmann::json&)>& change) {
  std::lock_guard lock(impl_->mutex);
  change(impl_->state);
}

std::vector<CloudRequest> FakeCloud::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

bool FakeCloud::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

}  // namespace tamsu::testing
