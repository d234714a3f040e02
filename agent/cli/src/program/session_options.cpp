/*
 * Translates the parsed command line into the options that session preparation takes.
 * session_bootstrap_options_from makes the general mapping, with the tool choice coming from
 * tool_preference_from_cli. print_session_options_from starts from that mapping and then overrides
 * fields for print mode, so its assignments must come after the call.
 */
#include "tamsu/cli/program/session_options.hpp"

#include <stdexcept>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::cli::program {

runtime::ToolSelectionPreference tool_preference_from_cli(const Cli& cli) {
  // Checked first, so no_tools wins even when a tool list is given as well.
  if (cli.no_tools) return {runtime::ToolSelectionPreference::None{}};
  if (!cli.tools) return {runtime::ToolSelectionPreference::Default{}};
  runtime::ToolSelectionPreference::Explicit list;
  std::string_view rest = *cli.tools;
  // Blank parts are skipped: "read, ,bash" gives two names. A list of nothing but commas stays an
  // explicit empty choice, not the default.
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
  // The first match names the label: with both a system prompt and an appended one it is "custom",
  // although both texts are passed on below.
  if (cli.system_prompt_template)
    out.system_prompt_label = *cli.system_prompt_template;
  else if (cli.system_prompt)
    out.system_prompt_label = "custom";
  else if (cli.append_system_prompt)
    out.system_prompt_label = "default+append";
  else
    out.system_prompt_label = "default";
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

runtime::session_bootstrap::SessionBootstrapOptions print_session_options_from(const Cli& cli,
                                                                               const std::filesystem::path& cwd) {
  if (cli.no_session && (cli.session || cli.continue_)) {
    throw std::runtime_error("--no-session cannot be combined with --session or --continue");
  }
  runtime::session_bootstrap::SessionBootstrapOptions out = session_bootstrap_options_from(cli);
  out.cwd = cwd.string();
  out.messages.clear();  // print mode runs them itself, one turn each
  // This overrides cli.resume, which the check above does not reject; continue_latest stays as
  // mapped.
  out.resume_latest = false;
  out.no_session = cli.no_session;
  out.session_in_folder_only = true;
  out.store_new_session = true;
  out.model_from_resumed_session = false;
  out.api_key = cli.api_key;
  out.describe_project_and_tools = false;
  out.interactive = false;
  return out;
}

}  // namespace tamsu::cli::program
