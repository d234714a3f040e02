#pragma once
// OAuth sign-in attempts of the desktop: a start returns the first snapshot
// at once and the flow runs on as a task; the interface polls the snapshot,
// may paste a redirect URL or code, and may cancel. Attempts stay readable
// for the life of the process.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "tamsu/runtime/credentials/callbacks.hpp"
#include "tamsu/tools/file_queue.hpp"

namespace tamsu::desktop::auth {

struct DesktopAuthAttemptSnapshot {
  std::string id;
  std::string provider;
  std::string status;  // starting, waiting_browser, waiting_device, waiting, exchanging, succeeded, failed, cancelled
  std::string message;
  std::optional<std::string> auth_url;
  bool browser_opened = false;
  std::optional<std::string> verification_url;
  std::optional<std::string> user_code;
  bool can_paste_callback = false;
  bool completed = false;
  bool succeeded = false;
  std::optional<std::string> error;
  bool operator==(const DesktopAuthAttemptSnapshot&) const = default;
};

// The twelve members in order ("id" … "error"), an absent value as null.
nlohmann::ordered_json to_json(const DesktopAuthAttemptSnapshot& snapshot);

// Runs one provider's sign-in to its end, storing the credentials.
using AuthFlowRunner =
    std::function<asio::awaitable<void>(std::string provider, runtime::oauth::OAuthCallbacks callbacks)>;
// Opens an address in the system browser; false when none could be started.
using BrowserOpener = std::function<bool(const std::string& url)>;

AuthFlowRunner default_auth_flow_runner();

class DesktopAuthManager {
 public:
  // Each flow runs on a strand of the executor of the start command's task.
  explicit DesktopAuthManager(AuthFlowRunner runner = default_auth_flow_runner(), BrowserOpener open_browser = {});
  ~DesktopAuthManager();

  // AuthError for an unreadable credential file, a provider without OAuth
  // or a Copilot authority that does not save; no attempt is made then.
  asio::awaitable<DesktopAuthAttemptSnapshot> start(std::string provider, std::optional<std::string> authority);
  asio::awaitable<DesktopAuthAttemptSnapshot> state(std::string attempt_id);
  // The value goes to the flow unchanged; the snapshot is not changed here.
  asio::awaitable<DesktopAuthAttemptSnapshot> submit(std::string attempt_id, std::string value);
  // Ends the flow (blank input, then its task's cancellation); an attempt
  // that has already ended is left as it is.
  asio::awaitable<DesktopAuthAttemptSnapshot> cancel(std::string attempt_id);

 private:
  struct Attempt;
  class TableLock;
  asio::awaitable<std::shared_ptr<Attempt>> find(const std::string& attempt_id);

  AuthFlowRunner runner_;
  BrowserOpener open_browser_;
  // The table's asynchronous lock. Its waiters resume on their own executors:
  // a channel on asio's system executor would start that executor's pool of
  // twice the processors' count in threads, idle for the program's life.
  std::shared_ptr<tools::AsyncGate> table_gate_;
  std::map<std::string, std::shared_ptr<Attempt>> attempts_;
};

}  // namespace tamsu::desktop::auth
