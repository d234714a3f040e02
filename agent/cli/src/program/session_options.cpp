#include "tamsu/cli/program/session_options.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tamsu/cli/program/text_file.hpp"
#include "tamsu/core/log.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::cli::program {

namespace {

std::optional<std::string> image_mime_for(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty() || !core::text::is_valid_utf8(ext)) return std::nullopt;
  ext = core::text::ascii_lower(ext.substr(1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return std::nullopt;
}

}  // namespace

runtime::ToolSelectionPreference tool_preference_from_cli(const Cli& cli) {
  if (cli.no_tools) return {runtime::ToolSelectionPreference::None{}};
  if (!cli.tools) return {runtime::ToolSelectionPreference::Default{}};
  runtime::ToolSelectionPreference::Explicit list;
  std::string_view rest = *cli.tools;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view part = core::text::trim(rest.substr(0, comma));
    if (!part.empty()) list.names.emplace_back(part);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return {std::move(list)};
}

runtime::session_bootstrap::SessionBootstrapOptions session_bootstrap_options_from(const Cli& cli) {
  runtime::session_bootstrap::SessionBootstrapOptions out;
  out.messages = cli.messages;
  out.extension_sources = cli.extensions;
  if (cli.system_prompt_template) out.system_prompt_label = *cli.system_prompt_template;
  else if (cli.system_prompt) out.system_prompt_label = "custom";
  else if (cli.append_system_prompt) out.system_prompt_label = "default+append";
  else out.system_prompt_label = "default";
  out.provider = cli.provider;
  out.model = cli.model;
  out.thinking = cli.thinking;
  out.system_prompt = cli.system_prompt;
  out.append_system_prompt = cli.append_system_prompt;
  out.session = cli.session;
  out.tool_preference = tool_preference_from_cli(cli);
  out.continue_latest = cli.continue_;
  out.resume_latest = cli.resume;
  return out;
}

runtime::ToolSelection tool_selection_from_cli_and_settings(const Cli& cli, const core::settings::Settings& settings) {
  return tool_preference_from_cli(cli).resolve(settings.tools ? &*settings.tools : nullptr);
}

std::string resolve_session_id(session::sqlite::Connection& conn, const std::filesystem::path& cwd, const Cli& cli) {
  std::string dir = cwd.string();
  if (!core::text::is_valid_utf8(dir)) dir = ".";
  if (cli.session) {
    const std::string& wanted = *cli.session;
    std::vector<std::string> matches;
    for (const auto& row : session::list_sessions(conn, dir)) {
      if (row.session_id == wanted) return row.session_id;
      if (row.session_id.starts_with(wanted)) matches.push_back(row.session_id);
    }
    if (matches.empty()) throw std::runtime_error(fmt::format("No session matching '{}'", wanted));
    if (matches.size() > 1) {
      throw std::runtime_error(fmt::format("{} sessions match '{}', be more specific", matches.size(), wanted));
    }
    return matches.front();
  }
  if (cli.continue_) {
    auto rows = session::list_sessions(conn, dir);
    if (!rows.empty()) {
      core::log::module_logger("tamsu_cli::program")->info("Continuing session {}", rows.front().session_id);
      return rows.front().session_id;
    }
  }
  return session::create_session_with_parent_and_message(conn, dir, std::nullopt, std::nullopt);
}

std::vector<core::types::ContentBlock::Image> load_images_from_paths(const std::vector<std::filesystem::path>& paths) {
  std::vector<core::types::ContentBlock::Image> out;
  for (const auto& path : paths) {
    std::string bytes;
    try {
      bytes = read_text_file(path);
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("Could not read image {}: {}", path.string(), e.what()));
    }
    auto mime = image_mime_for(path);
    if (!mime) continue;
    out.push_back({core::text::encode_base64(bytes), *mime});
  }
  return out;
}

}  // namespace tamsu::cli::program
