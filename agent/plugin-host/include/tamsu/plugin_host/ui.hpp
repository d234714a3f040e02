#pragma once
// User-interface requests of plugins and the handlers that answer them.
//
// The script sends each request as a "ui_request" notification; the host
// serves it inside its wait for a response and always answers once with a
// "ui_response". No handler shows a dialog: every dialog gets its default
// answer (cancelled, or not confirmed).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace tamsu::plugin_host {

struct UiRequest {
  std::string id;
  std::string method;
  // Every other member of the notification's "params", by name; an object.
  std::shared_ptr<const nlohmann::json> params;

  // Member `name` of `params` when it is a text.
  std::optional<std::string> text_param(const std::string& name) const;
};

// Reads "id" and "method" (texts) and gathers the rest; throws
// std::invalid_argument with the reason when the params do not read.
UiRequest read_ui_request(const nlohmann::json& params);

struct UiResponse {
  std::string id;
  // The answer's members; always an object.
  std::shared_ptr<const nlohmann::json> data;
};

// {"id": …} plus the members of `data`, at one level.
nlohmann::json ui_response_json(const UiResponse& response);

// "select", "input", "editor": {"cancelled": true}; "confirm": {"confirmed": false}; else {}.
UiResponse default_ui_response(const UiRequest& request);

// "notify", "setTitle", "setStatus", "setWidget", "set_editor_text".
bool is_fire_and_forget(const std::string& method);

class UiHandler {
 public:
  virtual ~UiHandler() = default;
  virtual asio::awaitable<UiResponse> handle_request(UiRequest request) = 0;
};

// Runs without an interactive front end: notifications become log lines.
class PrintUiHandler : public UiHandler {
 public:
  asio::awaitable<UiResponse> handle_request(UiRequest request) override;
};

struct UiNotification {
  std::string message;
  std::string notify_type;
  bool operator==(const UiNotification&) const = default;
};

// A value shared with the front end, behind its own lock; each use is one
// short read or write, never held across a wait.
template <class T>
class Shared {
 public:
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

using UiNotifications = Shared<std::vector<UiNotification>>;
// The last "setStatus" per key; a key set without a text keeps no text.
using UiStatuses = Shared<std::map<std::string, std::optional<std::string>>>;

// Interactive runs: keeps notifications and statuses for the front end,
// which may clone the two handles before installing the handler.
class ExtensionUiHandler : public UiHandler {
 public:
  asio::awaitable<UiResponse> handle_request(UiRequest request) override;

  const std::shared_ptr<UiNotifications>& notifications() const { return notifications_; }
  const std::shared_ptr<UiStatuses>& statuses() const { return statuses_; }

 private:
  std::shared_ptr<UiNotifications> notifications_ = std::make_shared<UiNotifications>();
  std::shared_ptr<UiStatuses> statuses_ = std::make_shared<UiStatuses>();
};

// An ExtensionUiHandler when the run has a user interface, else a PrintUiHandler.
std::shared_ptr<UiHandler> make_ui_handler(bool has_ui);

}  // namespace tamsu::plugin_host
