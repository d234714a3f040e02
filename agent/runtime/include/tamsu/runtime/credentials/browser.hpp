#pragma once
// Opens a sign-in address in the user's browser through the desktop's opener
// (`xdg-open`, found on PATH). The opener's path can be replaced for tests.

#include <string>
#include <string_view>

namespace tamsu::runtime::login {

// Starts the opener with the address as its only argument, every standard
// stream on the null device, and does not wait for it: true when it started.
// The opener is reaped on a background thread without ending its process
// group, where the browser it started may live on.
bool try_open_browser(std::string_view url);

// Puts another opener program in force for its lifetime. For tests.
class ScopedBrowserOpener {
 public:
  explicit ScopedBrowserOpener(std::string program);
  ~ScopedBrowserOpener();
  ScopedBrowserOpener(const ScopedBrowserOpener&) = delete;
  ScopedBrowserOpener& operator=(const ScopedBrowserOpener&) = delete;

 private:
  std::string previous_;
};

}  // namespace tamsu::runtime::login
