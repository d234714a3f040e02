#pragma once
// A command's JSON arguments, read by camelCase key through core's strict
// reader. A missing required key or a value that does not read fails with
// the argument-error text, which names the key and the command:
//   invalid args `url` for command `desktop_open_external_url`: command desktop_open_external_url missing required key
//   url invalid args `count` for command `x`: invalid type: string "a", expected u32

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "tamsu/core/json/reader.hpp"

namespace tamsu::desktop::shell {

class CommandArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "invalid args `{key}` for command `{command}`: {reason}"
std::string argument_error_text(std::string_view command, std::string_view key, std::string_view reason);

class CommandArgs {
 public:
  // `args` is the request's arguments object; any other value has no keys.
  CommandArgs(std::string_view command, const core::json::Value& args) : command_(command), args_(args) {}

  // The value under `key` read by `read` (a core::json reader); a missing
  // key fails, and so does null unless `read` takes it.
  template <class F>
  auto get(std::string_view key, F&& read) const -> std::invoke_result_t<F, const core::json::Value&> {
    const core::json::Value* v = find(key);
    if (v == nullptr) missing(key);
    try {
      return read(*v);
    } catch (const core::json::ReadError& e) {
      unreadable(key, e);
    }
  }

  // A missing key and null both read as nothing.
  template <class F>
  auto optional(std::string_view key, F&& read) const
      -> std::optional<std::invoke_result_t<F, const core::json::Value&>> {
    const core::json::Value* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    try {
      return read(*v);
    } catch (const core::json::ReadError& e) {
      unreadable(key, e);
    }
  }

  std::string string(std::string_view key) const { return get(key, core::json::read_string); }
  double f64(std::string_view key) const { return get(key, core::json::read_f64); }
  // Any JSON value, null included.
  const core::json::Value& value(std::string_view key) const;

  std::string_view command() const { return command_; }

 private:
  const core::json::Value* find(std::string_view key) const;
  [[noreturn]] void missing(std::string_view key) const;
  [[noreturn]] void unreadable(std::string_view key, const core::json::ReadError& error) const;

  std::string_view command_;
  const core::json::Value& args_;
};

}  // namespace tamsu::desktop::shell
