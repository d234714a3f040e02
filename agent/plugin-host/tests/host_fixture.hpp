/*
 * Gives a test its own folder and a fresh logger under the name tamsu_plugin_host, and undoes both
 * in TearDown. A test writes plugins with write(), passes their paths to start() and sends later
 * host calls through run(), which blocks until the coroutine is done. logged() then compares whole
 * lines with what the sink still holds. SetUp has to come first, since dir_ and sink_ are empty
 * until then.
 */
#pragma once
// Starts real `node` hosts on small plugins written into a temporary folder,
// runs the host's coroutines on one io_context, and keeps the module's log.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tamsu/plugin_host/host.hpp"

namespace tamsu::plugin_host::testing {

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "plugin-host-test-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable copy that ends in a null
    // byte.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    ASSERT_NE(::mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
    // Holds the newest 256 lines; a test that logs more loses its earliest ones.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    sink_->set_pattern("%l %v");
    // register_logger throws when the name is taken, so an earlier logger has to go first.
    spdlog::drop("tamsu_plugin_host");
    auto logger = std::make_shared<spdlog::logger>("tamsu_plugin_host", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
  }
  void TearDown() override {
    spdlog::drop("tamsu_plugin_host");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path write(const std::string& name, const std::string& text) {
    auto path = dir_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path;
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    // The previous run() left the context stopped. Without a restart, io_.run() would return at
    // once and result.get() would wait for good.
    io_.restart();
    auto result = asio::co_spawn(io_, std::move(op), asio::use_future);
    io_.run();
    // get() rethrows what the coroutine threw, which is how tests catch PluginHostError around
    // start().
    return result.get();
  }

  PluginHost start(std::vector<std::filesystem::path> paths, PluginHostLimits limits = {}) {
    auto op = PluginHost::load_plugins(std::move(paths), limits);
    return run(std::move(op));
  }

  // Every log line so far, as "level text".
  std::vector<std::string> log() const {
    auto lines = sink_->last_formatted();
    for (auto& l : lines) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return lines;
  }
  bool logged(const std::string& line) const {
    for (const auto& l : log()) {
      if (l == line) return true;
    }
    return false;
  }

  std::filesystem::path dir_;
  asio::io_context io_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace tamsu::plugin_host::testing
