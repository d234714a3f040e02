#pragma once
// The framework operations the interface calls as "plugin:<facility>|<op>":
// each call passes the window grant first ("<op> not allowed by ACL"), then
// runs here on the main thread (window work) or on the blocking pool (HTTP).
// Operations of the grant that this desktop does not offer answer
// "<op> is not available on this desktop".

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/desktop/app_config/app_config.hpp"
#include "tamsu/desktop/framework/framework_host.hpp"
#include "tamsu/desktop/framework/http_facility.hpp"
#include "tamsu/desktop/shell/app.hpp"
#include "tamsu/desktop/shell/command_reply.hpp"
#include "tamsu/desktop/updater/updater.hpp"

namespace tamsu::desktop::framework {

inline constexpr std::string_view kPluginPrefix = "plugin:";

// The update facility's download events, to the window that asked.
inline constexpr std::string_view kUpdateDownloadEvent = "tamsu://update-download";

inline bool is_plugin_call(std::string_view name) { return name.starts_with(kPluginPrefix); }

// The operations of the grant this desktop answers "not available" for.
std::vector<std::string> unavailable_operations(const app_config::Config& config);

class PluginCalls {
 public:
  // `release`: where updates come from and the key they must be signed with.
  PluginCalls(const app_config::Config& config, shell::App& app, FrameworkHost& host, updater::ReleaseSettings release);
  PluginCalls(const app_config::Config& config, shell::App& app, FrameworkHost& host)
      : PluginCalls(config, app, host, updater::release_settings(config)) {}
  // Ends an install that is still running.
  ~PluginCalls();

  // Main thread. Answers `reply` now or later.
  void invoke(std::string_view name, const core::json::Value& args, const std::string& window_label,
              shell::CommandReply reply);

  HttpFacility& http() { return http_; }

 private:
  void window_op(std::string_view op, const nlohmann::json& args, const std::string& caller,
                 shell::CommandReply& reply);
  void webview_op(std::string_view op, const nlohmann::json& args, const std::string& caller,
                  shell::CommandReply& reply);
  void http_op(std::string_view op, const nlohmann::json& args, shell::CommandReply reply);
  void updater_op(std::string_view op, const nlohmann::json& args, const std::string& caller,
                  shell::CommandReply reply);
  updater::Updater& updater();

  const app_config::Config& config_;
  shell::App& app_;
  FrameworkHost& host_;
  HttpFacility http_;
  updater::ReleaseSettings release_;
  // Made on first use, once the program's path is known; a check on the
  // blocking pool keeps it alive while it runs.
  std::shared_ptr<updater::Updater> updater_;
  std::uint32_t next_listener_ = 1;
};

}  // namespace tamsu::desktop::framework
