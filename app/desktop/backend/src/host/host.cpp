// Start-up and the parts of the program that need no window system.
#include "tamsu/desktop/host/host.hpp"

#include <pthread.h>

#include "tamsu/desktop/windows/media_preview_window.hpp"
#include "tamsu/desktop/windows/window_backdrop.hpp"
#include "tamsu/desktop/windows/window_lifecycle.hpp"

namespace tamsu::desktop::host {

using shell::CommandRegistry;

// Starts at 1 because the first argument is the program's own name. Links keep the order they were
// given in, and arguments that match nothing here are ignored.
LaunchOptions parse_launch_options(std::span<const std::string> args) {
  LaunchOptions options;
  options.relaunched = windows::update_relaunch_requested(args);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--automation") {
      options.automation = true;
    } else if (arg.starts_with("tamsu:")) {
      options.links.push_back(arg);
    }
  }
  return options;
}

// Gives the home folder only when the current folder is exactly the root and home is set and not
// empty; otherwise there is no folder to change to.
std::optional<std::filesystem::path> start_folder(const std::filesystem::path& current,
                                                  const std::optional<std::string>& home) {
  if (current != "/" || !home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home);
}

void register_shell_commands(CommandRegistry& registry) {
  windows::register_window_lifecycle_commands(registry);
  windows::register_backdrop_commands(registry);
  windows::register_media_preview_commands(registry);
}

// Blocks until work has finished, which is why the new thread can borrow it by pointer without a
// copy. False means that work did not run at all, so the caller may still run it another way.
bool run_on_large_stack(const std::function<void()>& work) {
  constexpr std::size_t kStackBytes = 8 * 1024 * 1024;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool sized = pthread_attr_setstacksize(&attr, kStackBytes) == 0;
  pthread_t thread;
  auto entry = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The const_cast only fits the pointer to pthread's void* argument; entry casts it back to const
  // before the call.
  const bool started = sized && pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace tamsu::desktop::host
