#pragma once
// The one way the process reads and changes its environment.
//
// getenv/setenv/unsetenv are not safe against each other across threads, and
// the desktop switches TAMSU_STORAGE_ROOT while other threads compute storage
// paths from it. Every access therefore goes through one process-wide lock;
// values are copied out, so no caller holds a pointer into the environment.

#include <optional>
#include <string>
#include <vector>

namespace tamsu::core::env {

// The variable's value as raw bytes; present-but-empty gives an empty string.
std::optional<std::string> get(const std::string& name);

// Sets or replaces the variable. Throws std::system_error when the name is
// empty or holds '=' (EINVAL) or the environment cannot grow (ENOMEM).
void set(const std::string& name, const std::string& value);

// Removes the variable; a missing one is fine. Throws like set for a bad name.
void remove(const std::string& name);

// Every variable as "NAME=value", copied under the lock (for a child's
// environment): those set by set_for_libraries() are left out.
std::vector<std::string> snapshot();

// Sets a variable that only the libraries this process hosts, and the
// processes they start themselves (WebKit's), read; the program's own
// children (snapshot(), so Child::spawn) do not get it. A variable the user
// already set keeps their value, which the children get as before. Returns
// whether it was set. A later set() or remove() makes it an ordinary variable.
bool set_for_libraries(const std::string& name, const std::string& value);

// Sets (or, with nullopt, removes) a variable for the lifetime of the object
// and restores the previous state afterwards. Meant for tests.
class ScopedOverride {
 public:
  ScopedOverride(std::string name, std::optional<std::string> value);
  ~ScopedOverride();
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace tamsu::core::env
