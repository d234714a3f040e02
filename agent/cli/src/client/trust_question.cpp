/*
 * Lists what a project that is not trusted asks for and puts the question on plain text streams.
 * untrusted_project_requests gathers one phrase per request; ask_project_trust prints them, reads
 * one line and records trust only on a yes. A trusted project and one that asks for nothing both
 * give an empty list, and then no question is put.
 */
#include "tamsu/cli/client/trust_question.hpp"

#include <fmt/format.h>

#include "tamsu/core/settings/merge.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/extensions/trust_scope.hpp"
#include "tamsu/runtime/project_trust.hpp"

namespace tamsu::cli::client {

std::vector<std::string> untrusted_project_requests(const std::filesystem::path& cwd) {
  const auto scope = runtime::extensions::detail::project_trust_scope(cwd);
  if (scope.trusted) return {};
  std::vector<std::string> asks;
  for (const auto& folder : scope.extension_folders) {
    std::error_code ec;
    // The error_code forms do not throw on a missing folder. A directory whose contents cannot be
    // read is still listed, because is_empty returns false on an error.
    if (std::filesystem::is_directory(folder, ec) && !std::filesystem::is_empty(folder, ec)) {
      asks.push_back("the extensions in " + folder.string());
    }
  }
  for (const auto& entry : scope.extension_entries) asks.push_back("the extension " + entry);
  for (const auto& package : scope.package_identities) asks.push_back("the package " + package);
  const auto global = core::settings::Settings::load_global();
  const auto project = core::settings::Settings::load_project(cwd);
  bool endpoints = project.providers && !project.providers->empty();
  if (project.models) {
    for (const auto& model : *project.models) endpoints = endpoints || model.base_url.has_value();
  }
  if (endpoints) asks.emplace_back("its own provider addresses");
  // The mode is merged with the flag on and off; if both agree, the project's setting makes no
  // difference and is not mentioned.
  if (core::settings::merge_execution_mode(global, project, true) !=
      core::settings::merge_execution_mode(global, project, false)) {
    asks.emplace_back("a looser execution mode");
  }
  return asks;
}

bool ask_project_trust(const std::filesystem::path& cwd, std::istream& in, std::ostream& out) {
  const auto asks = untrusted_project_requests(cwd);
  // False therefore also means that there was nothing to ask, not only that the user declined.
  if (asks.empty()) return false;
  out << fmt::format("The project {} is not trusted. It asks for:\n", runtime::trusted_project_key(cwd).string());
  for (const auto& ask : asks) out << "  • " << ask << "\n";
  out << "Trust this project? [y/N] " << std::flush;
  std::string line;
  // At the end of input the line stays empty, which counts as a no.
  std::getline(in, line);
  std::string answer;
  for (char c : core::text::trim(line)) answer += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (answer != "y" && answer != "yes") {
    out << "Starting without them.\n";
    return false;
  }
  runtime::trust_project(cwd);
  return true;
}

}  // namespace tamsu::cli::client
