/*
 * Reads and changes the process environment under one mutex, because the pointer getenv returns
 * may be invalidated by a concurrent setenv. Names set through set_for_libraries are remembered so
 * that snapshot can leave them out; a later set or remove of such a name ends that treatment. Each
 * successful change raises a counter, so comparing two version() values tells whether something
 * derived from the environment may be out of date.
 */
#include "tamsu/core/env.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "tamsu/core/env_version.hpp"

extern char** environ;

namespace tamsu::core::env {
namespace {

std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

std::atomic<std::uint64_t> changes{0};

// The names set_for_libraries() set, under env_mutex().
std::vector<std::string>& library_names() {
  static std::vector<std::string> names;
  return names;
}

void forget_library_name(const std::string& name) { std::erase(library_names(), name); }

// The caller must hold env_mutex(). The '=' has to match as well: a recorded name AB hides "AB=1"
// but not "ABC=1".
bool is_library_entry(const char* entry) {
  return std::any_of(library_names().begin(), library_names().end(), [&](const std::string& name) {
    return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
  });
}

void check_name(const std::string& name, const char* what) {
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
    throw std::system_error(EINVAL, std::generic_category(), std::string(what) + ": invalid environment variable name");
  }
}

}  // namespace

std::optional<std::string> get(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos) return std::nullopt;
  std::lock_guard lock(env_mutex());
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> snapshot() {
  std::lock_guard lock(env_mutex());
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    if (!is_library_entry(*entry)) entries.emplace_back(*entry);
  return entries;
}

bool set_for_libraries(const std::string& name, const std::string& value) {
  check_name(name, "setenv");
  std::lock_guard lock(env_mutex());
  // An existing value wins, even an empty one, and then neither the name list nor the counter
  // changes.
  if (std::getenv(name.c_str()) != nullptr) return false;
  if (::setenv(name.c_str(), value.c_str(), 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "setenv " + name);
  }
  library_names().push_back(name);
  changes.fetch_add(1);
  return true;
}

void set(const std::string& name, const std::string& value) {
  check_name(name, "setenv");
  std::lock_guard lock(env_mutex());
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    throw std::system_error(errno, std::generic_category(), "setenv " + name);
  }
  forget_library_name(name);
  changes.fetch_add(1);
}

void remove(const std::string& name) {
  check_name(name, "unsetenv");
  std::lock_guard lock(env_mutex());
  if (::unsetenv(name.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "unsetenv " + name);
  }
  forget_library_name(name);
  changes.fetch_add(1);
}

std::uint64_t version() { return changes.load(); }

// The old value is captured before the change. Overrides of the same name must end in reverse
// order, or an outer value is put back too early.
ScopedOverride::ScopedOverride(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(get(name_)) {
  if (value) {
    set(name_, *value);
  } else {
    remove(name_);
  }
}

ScopedOverride::~ScopedOverride() {
  try {
    // A variable that was absent before is removed again, not left behind as an empty one.
    if (previous_) {
      set(name_, *previous_);
    } else {
      remove(name_);
    }
  } catch (...) {
    // A destructor must not throw; the name was already accepted once.
  }
}

}  // namespace tamsu::core::env
