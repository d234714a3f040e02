#pragma once
// A private folder in the system's temporary folder holding one copy of the
// runtime script. A fixed shared path would let another user plant a file or
// link there and have it run; a fresh 0700 folder and an exclusive,
// no-follow 0600 file leave nothing to plant. Removed when dropped.

#include <filesystem>
#include <string_view>

namespace tamsu::plugin_host::detail {

class ScriptDir {
 public:
  ScriptDir() = default;
  // Throws PluginHostError (Io) with "create temp dir: …" or "write host.js: …".
  static ScriptDir create(std::string_view script);

  ScriptDir(ScriptDir&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }
  ScriptDir& operator=(ScriptDir&& other) noexcept;
  ScriptDir(const ScriptDir&) = delete;
  ScriptDir& operator=(const ScriptDir&) = delete;
  ~ScriptDir();

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path script() const { return dir_ / "host.js"; }

 private:
  std::filesystem::path dir_;
};

}  // namespace tamsu::plugin_host::detail
