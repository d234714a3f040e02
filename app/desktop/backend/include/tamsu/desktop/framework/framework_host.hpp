#pragma once
// What the framework's operations need of the host beyond the App port:
// events to one window, the links the application was opened with, and
// window operations by label. The GTK host is one; tests have their own.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/desktop/shell/app.hpp"

namespace tamsu::desktop::framework {

class FrameworkHost {
 public:
  virtual ~FrameworkHost() = default;
  // Sends an event to the listeners of the window labelled `label` only.
  virtual bool emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;
  // The tamsu: links the application was opened with.
  virtual std::vector<std::string> start_links() const = 0;
  // A window operation ("set_size" with {"width","height"}) on the window
  // labelled `label`, its value into `out`; the error text otherwise.
  virtual shell::WindowResult operate(std::string_view label, std::string_view op, const nlohmann::json& args,
                                      nlohmann::json& out) = 0;
};

}  // namespace tamsu::desktop::framework
