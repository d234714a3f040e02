#pragma once
// A fake application for command tests: windows that record what was asked
// of them, a main thread that the test itself drives, and a harness that runs
// commands through the real dispatcher with a real multi-threaded runtime.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/desktop/shell/app.hpp"
#include "tamsu/desktop/shell/bridge.hpp"
#include "tamsu/desktop/shell/command_reply.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"
#include "tamsu/desktop/shell/shared_state.hpp"

namespace tamsu::desktop::testing {

// Jobs wait in a queue until the test thread, standing in for the main
// thread, runs them.
class FakeMainThread final : public shell::MainThread {
 public:
  void post(std::function<void()> job) override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;  // destroyed unrun, as after the main loop has ended
      if (drop_next > 0) {
        --drop_next;
        return;
      }
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }

  // Runs queued jobs until `done` holds or `limit` passes; false on the limit.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_until(lock, deadline, [&] { return !jobs_.empty(); })) return done();
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      ++ran;
      job();
    }
    return true;
  }

  // Runs what is queued now and what those jobs queue, then returns.
  void drain() {
    while (true) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      ++ran;
      job();
    }
  }

  // This many of the next posted jobs are destroyed unrun.
  int drop_next = 0;
  // The jobs run so far (the one running included): what two answers share was one job.
  std::size_t ran = 0;

  // From now on posted jobs are dropped, and so is what is queued.
  void close() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(jobs_);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;
};

class FakeWindow final : public shell::Window {
 public:
  explicit FakeWindow(std::string label, std::string url = {}, bool visible = true)
      : label_(std::move(label)), url_(std::move(url)), visible_(visible) {}

  std::string_view label() const override { return label_; }
  bool is_visible() const override { return visible_; }
  shell::WindowResult show() override {
    return request("show", [this] { visible_ = true; });
  }
  shell::WindowResult hide() override {
    return request("hide", [this] { visible_ = false; });
  }
  shell::WindowResult unminimize() override {
    return request("unminimize", [] {});
  }
  shell::WindowResult focus() override {
    return request("focus", [] {});
  }
  shell::WindowResult current_url(std::string& out) const override {
    if (url_error) return url_error;
    out = url_;
    return std::nullopt;
  }
  shell::WindowResult set_backdrop(const shell::Backdrop& backdrop) override {
    calls.push_back("set_backdrop");
    if (backdrop_error) return backdrop_error;
    backdrops.push_back(backdrop);
    return std::nullopt;
  }

  windows::WindowPort* sizing_port() override { return port; }

  std::vector<std::string> calls;
  std::vector<shell::Backdrop> backdrops;
  windows::WindowPort* port = nullptr;        // the sizing's, when a test gives one
  std::map<std::string, std::string> errors;  // request name -> its error text
  shell::WindowResult url_error;
  shell::WindowResult backdrop_error;

 private:
  shell::WindowResult request(const std::string& name, const std::function<void()>& effect) {
    calls.push_back(name);
    if (auto it = errors.find(name); it != errors.end()) return it->second;
    effect();
    return std::nullopt;
  }

  std::string label_;
  std::string url_;
  bool visible_;
};

class FakeApp final : public shell::App {
 public:
  shell::MainThread& main_thread() override { return main; }

  shell::Window* window(std::string_view label) override {
    for (auto& w : windows_) {
      if (w->label() == label) return w.get();
    }
    return nullptr;
  }
  std::vector<shell::Window*> windows() override {
    std::vector<shell::Window*> out;
    for (auto& w : windows_) out.push_back(w.get());
    return out;
  }
  shell::WindowResult create_window(const shell::WindowSpec& spec) override {
    if (create_error) return create_error;
    created.push_back(spec);
    windows_.push_back(std::make_unique<FakeWindow>(spec.label, spec.url, spec.visible));
    return std::nullopt;
  }
  shell::WindowResult destroy_window(std::string_view label) override {
    if (destroy_error) return destroy_error;
    destroyed.emplace_back(label);
    std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
    return std::nullopt;
  }
  bool emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(event), payload);
    return true;
  }
  void request_exit(std::optional<int> code) override {
    std::lock_guard lock(mutex_);
    exits.push_back(code);
  }
  shell::WindowResult allow_asset_directory(const std::filesystem::path& folder) override {
    std::lock_guard lock(mutex_);
    asset_directories.push_back(folder);
    return std::nullopt;
  }
  const std::filesystem::path& executable() const override { return executable_path; }

  FakeWindow& add_window(std::string label, std::string url = {}, bool visible = true) {
    windows_.push_back(std::make_unique<FakeWindow>(std::move(label), std::move(url), visible));
    return *windows_.back();
  }
  FakeWindow* fake_window(std::string_view label) { return static_cast<FakeWindow*>(window(label)); }

  FakeMainThread main;
  std::filesystem::path executable_path = "/nonexistent/tamsu-desktop";
  std::vector<shell::WindowSpec> created;
  std::vector<std::string> destroyed;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::optional<int>> exits;
  std::vector<std::filesystem::path> asset_directories;
  shell::WindowResult create_error;
  shell::WindowResult destroy_error;

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<FakeWindow>> windows_;
};

// Runs commands on a fake app: the registry is filled by the test's
// registrations, requests are dispatched on the test thread (the main
// thread), asynchronous bodies run on a pool of two threads.
class CommandHarness {
 public:
  explicit CommandHarness(const std::function<void(shell::CommandRegistry&)>& register_commands) {
    shell::CommandRegistry registry;
    register_commands(registry);
    dispatcher_.emplace(std::move(registry), app, state, runtime_.get_executor());
  }
  ~CommandHarness() {
    runtime_.join();
    app.main.close();
  }

  struct Sent {
    std::shared_ptr<std::optional<shell::CommandOutcome>> outcome;
    bool handled = false;
  };

  // Dispatches without waiting for the answer.
  Sent send(std::string_view name, std::string_view args_json = "{}", std::string window = "main") {
    Sent sent{std::make_shared<std::optional<shell::CommandOutcome>>(), false};
    shell::CommandReply reply(name, app.main, [slot = sent.outcome](shell::CommandOutcome o) { *slot = std::move(o); });
    sent.handled = dispatcher_->dispatch(name, core::json::parse(args_json), std::move(window), reply);
    if (!sent.handled) reply.reject(shell::not_found_text(name));
    return sent;
  }

  // Dispatches with the caller's reply; a name outside the table is rejected.
  void dispatch(std::string_view name, std::string_view args_json, shell::CommandReply reply) {
    if (!dispatcher_->dispatch(name, core::json::parse(args_json), "main", reply))
      reply.reject(shell::not_found_text(name));
  }

  // What the bridge read of a page's message, dispatched as the window does.
  shell::CommandOutcome invoke(shell::BridgeMessage message, std::string window = "main") {
    Sent sent{std::make_shared<std::optional<shell::CommandOutcome>>(), false};
    shell::CommandReply reply(message.name, app.main,
                              [slot = sent.outcome](shell::CommandOutcome o) { *slot = std::move(o); });
    sent.handled = dispatcher_->dispatch(message.name, std::move(message.args), std::move(window), reply);
    if (!sent.handled) reply.reject(shell::not_found_text(message.name));
    return wait(sent);
  }

  // Dispatches and drives the main thread until the answer is delivered.
  shell::CommandOutcome invoke(std::string_view name, std::string_view args_json = "{}", std::string window = "main") {
    Sent sent = send(name, args_json, std::move(window));
    return wait(sent);
  }

  shell::CommandOutcome wait(const Sent& sent) {
    auto slot = sent.outcome;
    if (!app.main.run_until([&] { return slot->has_value(); })) return {false, "<no answer>"};
    return **slot;
  }

  FakeApp app;
  shell::SharedState state;

 private:
  asio::thread_pool runtime_{2};
  std::optional<shell::CommandDispatcher> dispatcher_;
};

inline shell::CommandOutcome ok(std::string body) { return {true, std::move(body)}; }
inline shell::CommandOutcome err(std::string body) { return {false, std::move(body)}; }

}  // namespace tamsu::desktop::testing
