/*
 * Reads the arguments of one command call by key and turns a missing or unreadable one into a
 * CommandArgError whose text names the key and the command.
 */
#include "tamsu/desktop/shell/command_args.hpp"

#include <fmt/format.h>

namespace tamsu::desktop::shell {

std::string argument_error_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

const core::json::Value* CommandArgs::find(std::string_view key) const {
  // Arguments that are not an object count as holding no keys, so a lookup reports them absent.
  if (!args_.is_object()) return nullptr;
  return args_.find(key);
}

const core::json::Value& CommandArgs::value(std::string_view key) const {
  const core::json::Value* v = find(key);
  // missing throws, so the dereference below is reached only with a found value.
  if (v == nullptr) missing(key);
  return *v;
}

void CommandArgs::missing(std::string_view key) const {
  throw CommandArgError(
      argument_error_text(command_, key, fmt::format("command {} missing required key {}", command_, key)));
}

void CommandArgs::unreadable(std::string_view key, const core::json::ReadError& error) const {
  throw CommandArgError(argument_error_text(command_, key, error.message()));
}

}  // namespace tamsu::desktop::shell
