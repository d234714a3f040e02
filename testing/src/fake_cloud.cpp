/*
 * Serves HTTP on a loopback port from a thread of its own and answers from handlers the test
 * registers. A request is logged first, then matched to an exact route or else to the longest
 * fitting prefix; the handler's response may be delayed, cut short, sent in chunks or held until
 * the server goes. Handlers share one JSON state with the test. One mutex guards routes, log and
 * state, so handlers run one at a time.
 */
#include "tamsu/testing/fake_cloud.hpp"

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::testing {

// Names compare without regard to ASCII case, and the first match wins when a header is repeated.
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

  // Guards everything declared below it; `changed` is signalled when a request is logged and when
  // the server is stopping.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::map<std::pair<std::string, std::string>, Route> prefix_routes;
  bool log_bodies = true;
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
      // The HTTP library adds these four itself; the client did not send them.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
      request.headers.emplace_back(key, value);
    }
    request.body = in.body;
    CloudResponse response;
    {
      std::unique_lock lock(mutex);
      // Logged before a route is looked up, so requests that end in a 404 or hang count too.
      log.push_back(request);
      // Only the logged copy loses its body; the handler still gets it.
      if (!log_bodies) log.back().body.clear();
      changed.notify_all();
      const Route* handler = nullptr;
      if (auto it = routes.find({request.method, request.path}); it != routes.end()) {
        handler = &it->second;
      } else {
        std::size_t longest = 0;
        for (const auto& [key, route] : prefix_routes) {
          // With prefixes "/v1/" (4) and "/v1/files/" (10), the path "/v1/files/7" goes to the
          // second. The >= lets an empty prefix match while `longest` is still 0.
          if (key.first == request.method && request.path.starts_with(key.second) && key.second.size() >= longest) {
            longest = key.second.size();
            handler = &route;
          }
        }
      }
      if (handler == nullptr) {
        response = CloudResponse::json(404, {{"error", "not_found"}});
      } else {
        // Runs with the mutex held: a handler must use the `state` it is given, since calling
        // state(), route() or requests() on the server would deadlock.
        response = (*handler)(request, state);
      }
      if (response.hang) {
        // Waiting releases the mutex, so other requests are still served; only the destructor ends
        // the wait.
        changed.wait(lock, [this] { return stopping; });
        return;
      }
    }
    // Sleeps after the lock is released, so a slow answer does not hold up the others.
    if (response.delay.count() > 0) std::this_thread::sleep_for(response.delay);
    out.status = response.status;
    for (const auto& [key, value] : response.headers) out.set_header(key, value);
    if (response.cut_after) {
      // The provider is called after this function has returned, so it must share ownership of the
      // body.
      auto body = std::make_shared<std::string>(std::move(response.body));
      std::size_t cut = std::min(*response.cut_after, body->size());
      // Announces the full length but sends less: a body of 10 with cut_after 4 promises 10 bytes,
      // sends 4, and the next call, at offset 4, fails.
      out.set_content_provider(body->size(), response.content_type,
                               [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= cut) return false;  // closes the connection mid-body
                                 sink.write(body->data() + offset, cut - offset);
                                 return true;
                               });
    } else if (response.chunked) {
      auto body = std::make_shared<std::string>(std::move(response.body));
      out.set_chunked_content_provider(response.content_type, [body](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        // Pieces of at most 65536 bytes: a body of 100000 goes out as 65536 and 34464, then the
        // call at offset 100000 ends it.
        sink.write(body->data() + offset, std::min<std::size_t>(body->size() - offset, 64 * 1024));
        return true;
      });
    } else {
      out.set_content(response.body, response.content_type.c_str());
    }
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
  // One request per connection: a client that keeps its connections (the
  // upload's shared one) would otherwise hold the server's stop for the
  // keep-alive time of 5 s.
  impl->server.set_keep_alive_max_count(1);
  // Bound here and not on the thread, so the port is known and a failure can be thrown from the
  // constructor.
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) throw std::runtime_error("fake cloud could not listen");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // A stop before the loop runs would be missed and the loop never end.
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Accepts a bearer token listed in state "tokens" and appends it to state "offline"; with no
  // tokens set, every request gets 401. A test can replace this by routing the same method and
  // path.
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
    // Hung handlers must be let go before the join: the server's loop waits for its workers to
    // finish, so one still waiting would block it for good.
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

void FakeCloud::route_prefix(std::string method, std::string prefix, Route handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->prefix_routes[{std::move(method), std::move(prefix)}] = std::move(handler);
}

void FakeCloud::set_log_bodies(bool keep) {
  std::lock_guard lock(impl_->mutex);
  impl_->log_bodies = keep;
}

nlohmann::json FakeCloud::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

// `change` runs under the mutex, so it must not call back into this object.
void FakeCloud::update_state(const std::function<void(nlohmann::json&)>& change) {
  std::lock_guard lock(impl_->mutex);
  change(impl_->state);
}

std::vector<CloudRequest> FakeCloud::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

// Counts all requests since the start, as the log is never emptied; false means the timeout passed
// first.
bool FakeCloud::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

}  // namespace tamsu::testing
