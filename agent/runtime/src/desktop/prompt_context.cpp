/*
 * Edits the tagged blocks of a system prompt, and works out from chat input a joined system
 * context and the workspace folder an @ reference names. Each writer strips its old block before
 * it adds a new one, so it can run again on a stored prompt without piling up copies. The persona
 * stands at the head and yields to the dynamic context: while that block is present no persona is
 * written, and once the context is blank a wanted persona comes back.
 */
#include "tamsu/runtime/desktop/prompt_context.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/input_files.hpp"

namespace tamsu::runtime::desktop {

namespace fs = std::filesystem;
namespace text = core::text;

// Cuts the first block with its tags and trims the end of the rest: with the tags "[" and "]",
// "x[y]z" becomes "xz". Without a complete block the text comes back as it was, trailing blanks
// included. The closing tag is looked for from the opening one on, so a stray one earlier is
// ignored.
std::string strip_tagged(std::string_view in, std::string_view open, std::string_view close) {
  const auto start = in.find(open);
  if (start == std::string_view::npos) return std::string(in);
  const auto end = in.find(close, start);
  if (end == std::string_view::npos) return std::string(in);
  std::string out(in.substr(0, start));
  out.append(in.substr(end + close.size()));
  return std::string(text::trim_end(out));
}

namespace {

// A persona block at the head takes the blank line after it along, so the
// rule applied to its own result changes nothing.
std::string strip_persona(std::string_view prompt) {
  if (prompt.starts_with(kPersonaOpen)) {
    const auto end = prompt.find(kPersonaClose);
    if (end != std::string_view::npos) {
      std::string_view rest = prompt.substr(end + kPersonaClose.size());
      if (rest.starts_with("\n\n")) return std::string(text::trim_end(rest.substr(2)));
    }
  }
  // A block further in, or one without a blank line after it, is cut by the general rule.
  return strip_tagged(prompt, kPersonaOpen, kPersonaClose);
}

std::string agent_name_for(const fs::path& cwd) {
  const auto settings = core::settings::Settings::load_merged(cwd);
  if (settings.agent_name) {
    const auto name = text::trim(*settings.agent_name);
    if (!name.empty()) return std::string(name);
  }
  return "Tamsu";
}

// The returned view points into `context` and must not outlive it.
std::optional<std::string_view> usable(const std::optional<std::string>& context) {
  if (!context) return std::nullopt;
  const auto trimmed = text::trim(*context);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::string with_session_context(std::string_view prompt, const std::optional<std::string>& context) {
  std::string out = strip_tagged(prompt, kSessionContextOpen, kSessionContextClose);
  out = strip_tagged(out, kBridgeOutreachOpen, kBridgeOutreachClose);
  if (const auto body = usable(context))
    out += fmt::format("{}\n{}\n{}", kSessionContextOpen, *body, kSessionContextClose);
  return out;
}

std::string with_saved_agent_persona(std::string_view prompt, const fs::path& cwd, bool persona) {
  std::string rest = strip_persona(prompt);
  // The prompt still goes back without its old persona in both cases.
  if (!persona || rest.find(kDynamicContextOpen) != std::string::npos) return rest;
  const std::string name = agent_name_for(cwd);
  return fmt::format(
      "{}\nYou are {}, the user's local Tamsu agent. Use {} as your name in chats, mentions, and "
      "replies.\n{}\n\n{}",
      kPersonaOpen, name, name, kPersonaClose, rest);
}

std::string with_dynamic_system_context(std::string_view prompt, const fs::path& cwd, bool persona,
                                        const std::optional<std::string>& context) {
  std::string out = strip_persona(strip_tagged(prompt, kDynamicContextOpen, kDynamicContextClose));
  if (const auto body = usable(context)) {
    return out + fmt::format("\n\n{}\n{}\n{}", kDynamicContextOpen, *body, kDynamicContextClose);
  }
  return with_saved_agent_persona(out, cwd, persona);
}

std::optional<std::string> system_context(const std::vector<DesktopChatContextMessage>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (!m.context_role || text::ascii_lower(*m.context_role) != "system") continue;
    const auto body = text::trim(m.text);
    if (body.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += body;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Gives a folder when the references lead to exactly one distinct directory. Canonical paths are
// compared, so "@src/" and "@./src/" count once, while two different folders give none.
std::optional<fs::path> referenced_workspace(std::string_view prompt, const fs::path& base) {
  std::vector<fs::path> found;
  std::size_t parsed_end = 0;
  for (std::size_t at = prompt.find('@'); at != std::string_view::npos; at = prompt.find('@', at + 1)) {
    // An '@' within the reference just read does not start another one.
    if (at < parsed_end || !input_files::is_at_reference_boundary(prompt, at)) continue;
    const auto ref = input_files::parse_at_reference(prompt, at, base);
    if (!ref) continue;
    parsed_end = ref->first;
    const std::string& path_text = ref->second;
    // A bare word such as "@name" is not taken for a folder; it needs a slash or must be "~"
    // itself.
    if (path_text.find('/') == std::string::npos && path_text != "~") continue;
    const fs::path resolved = input_files::resolve_reference_path(path_text, base);
    std::error_code ec;
    if (!fs::is_directory(resolved, ec)) continue;
    fs::path canonical = fs::canonical(resolved, ec);
    if (ec) continue;
    // path's == compares component by component.
    if (std::find(found.begin(), found.end(), canonical) == found.end()) found.push_back(std::move(canonical));
  }
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

}  // namespace tamsu::runtime::desktop
