/*
 * Finds, creates and registers project folders, reads and saves their settings, and offers this as
 * four desktop commands. A folder given as text is trimmed, has its home shorthand expanded and is
 * made absolute before it is resolved on disk. Changes to the settings go through one save helper,
 * and the functions that write load the settings again afterwards, so the reply shows what the
 * files now hold. Failures that the code here detects are thrown as ProjectError.
 */
#include "tamsu/desktop/projects/projects.hpp"

#include <system_error>

#include "shell/pool_reply.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/settings/update.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"

namespace tamsu::desktop::projects {

namespace fs = std::filesystem;
namespace json = core::json;
namespace text = core::text;
namespace rd = runtime::desktop;
using core::settings::Settings;

namespace {

[[noreturn]] void fail_with(const std::error_code& ec) { throw ProjectError(ec.message()); }

fs::path current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) fail_with(ec);
  return cwd;
}

fs::path absolute_of(const fs::path& path) { return path.is_absolute() ? path : current_dir() / path; }

// Resolving fails when the path does not exist, among other causes. The path then comes back as
// given, so callers that need the resolved form must create the folder first.
fs::path canonical_or(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

void create_folders(const fs::path& path) {
  // An existing folder is no error for create_directories, so this may be called again for the
  // same path.
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) fail_with(ec);
}

// Returns a copy, because the trimmed view still points into the caller's text. Blank text becomes
// nullopt, which the callers treat as not given.
std::optional<std::string> trimmed_non_empty(std::string_view value) {
  std::string_view t = text::trim(value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

void write_json(json::Writer& w, const DesktopProjectSettings& v) {
  w.begin_object().key("root").string(v.root).key("name").string(v.name).key("context").string(v.context);
  w.key("systemPrompt").string(v.system_prompt).key("sharedSources").begin_array();
  for (const auto& source : v.shared_sources) {
    w.begin_object().key("label").string(source.label).key("path");
    // An absent path or detail is written as null instead of being left out, so the reader finds
    // the same three keys in each source.
    source.path ? w.string(*source.path) : w.null();
    w.key("detail");
    source.detail ? w.string(*source.detail) : w.null();
    w.end_object();
  }
  w.end_array().end_object();
}

std::string to_json_text(const DesktopProjectSettings& v) {
  std::string out;
  json::Writer w(out);
  write_json(w, v);
  return out;
}

// Only the label has to be present. A missing path or detail leaves the field at nullopt.
DesktopProjectSource read_desktop_project_source(const json::Value& v) {
  DesktopProjectSource out;
  json::read_struct(v, "DesktopProjectSource",
                    {
                        {"label", json::Required, [&](const json::Value& x) { out.label = json::read_string(x); }},
                        {"path", json::Defaulted,
                         [&](const json::Value& x) { out.path = json::read_optional(x, json::read_string); }},
                        {"detail", json::Defaulted,
                         [&](const json::Value& x) { out.detail = json::read_optional(x, json::read_string); }},
                    },
                    {.positional = true});
  return out;
}

fs::path expand_home_path(std::string_view value) {
  auto home = core::env::get("HOME");
  if (value == "~") return home ? fs::path(*home) : fs::path("~");
  // With HOME set to /home/a, "~/x" gives /home/a/x. Both leading characters must go, since
  // joining with "/x" would discard the home folder. Forms such as "~bob/x" are not expanded, and
  // without HOME the text stays as it is.
  if (value.starts_with("~/") && home) return fs::path(*home) / std::string(value.substr(2));
  return fs::path(std::string(value));
}

// Blank text counts as no root, and the search then starts at the working directory, which is
// itself the answer when no project root is found. A given path is not required to exist, unlike
// in resolve_explicit_project_folder.
fs::path resolve_project_root(std::optional<std::string_view> project_root) {
  if (project_root) {
    if (auto given = trimmed_non_empty(*project_root)) return canonical_or(absolute_of(expand_home_path(*given)));
  }
  fs::path cwd = current_dir();
  return core::config::project_root(cwd).value_or(cwd);
}

void ensure_project_path_has_no_spaces(const fs::path& path) {
  const std::string shown = rd::display_path(path);
  // next_char moves i past one whole character, so the loop has no step of its own. Testing
  // decoded characters catches tabs and other Unicode white space as well as the plain space.
  for (std::size_t i = 0; i < shown.size();) {
    if (text::is_white_space(text::next_char(shown, i))) {
      throw ProjectError(
          "Project folder paths cannot contain spaces. Choose or create a folder with a path like "
          "~/TamsuProjects/my-project.");
    }
  }
}

fs::path resolve_explicit_project_folder(std::string_view value, bool create) {
  auto trimmed = trimmed_non_empty(value);
  if (!trimmed) throw ProjectError("Project folder is required");
  fs::path path = absolute_of(expand_home_path(*trimmed));
  // This check comes before the folder is created, so a refused path leaves nothing behind on
  // disk.
  ensure_project_path_has_no_spaces(path);
  if (create) create_folders(path);
  std::error_code ec;
  // The error code is not examined: a status that cannot be read counts as not existing and gets
  // the first message below. The status follows symbolic links, so a link to a folder passes.
  auto status = fs::status(path, ec);
  if (!fs::exists(status)) throw ProjectError("Project folder does not exist");
  if (!fs::is_directory(status)) throw ProjectError("Project path must be a folder");
  return canonical_or(path);
}

// Turns a project name into a folder name of lowercase ASCII letters, digits and single dashes.
// "My  App (2)!" becomes "my-app-2": each run of other characters only sets the flag, and the
// final ")!" is followed by nothing that would write it out. Letters outside ASCII act as
// separators too, and a name with nothing usable becomes "project".
std::string project_folder_name(std::string_view name) {
  const std::string lower = text::to_lower_full(name);
  std::string out;
  bool dash = false;
  for (std::size_t i = 0; i < lower.size();) {
    const std::size_t start = i;
    const char32_t c = text::next_char(lower, i);
    if (c < 0x80 && text::is_ascii_alnum(static_cast<char>(c))) {
      // The dash is written only once a further letter or digit arrives and something precedes it,
      // which rules out leading, trailing and doubled dashes.
      if (dash && !out.empty()) out.push_back('-');
      dash = false;
      out.append(lower, start, i - start);
    } else {
      dash = true;
    }
  }
  return out.empty() ? "project" : out;
}

Settings load_exact_project_settings(const fs::path& root) { return rd::exact_project_settings(root); }

DesktopProjectSettings load_project_settings_for_root(const fs::path& root) {
  Settings settings = load_exact_project_settings(root);
  DesktopProjectSettings out;
  out.root = rd::display_path(root);
  out.name = rd::project_display_name(settings, root);
  // Unset context and system prompt become empty strings, so the result does not tell unset from
  // empty.
  out.context = settings.project_context.value_or("");
  out.system_prompt = settings.project_system_prompt.value_or("");
  for (const auto& source : settings.project_shared_sources) {
    out.shared_sources.push_back({source.label, source.path, source.detail});
  }
  return out;
}

namespace {

// Saves the exact settings of `root` to its preferred file after `change`,
// under the settings lock. Its failure is the error's text.
void save_exact_project_settings(const fs::path& root, const core::settings::SettingsChange& change) {
  try {
    core::settings::update_settings_file(root / ".tamsu" / "settings.json", rd::exact_project_settings_path(root),
                                         change);
  } catch (const std::exception& e) {
    throw ProjectError(e.what());
  }
}

}  // namespace

// Registers the folder and then, if a name that is not blank was given, stores it in the project's
// own settings. A missing or blank name leaves the stored name alone.
void register_project_folder(const fs::path& root, std::optional<std::string_view> name) {
  try {
    (void)rd::register_project(root, name);
  } catch (const std::exception& e) {
    throw ProjectError(e.what());
  }
  if (!name) return;
  auto wanted = trimmed_non_empty(*name);
  if (!wanted) return;
  save_exact_project_settings(root, [&](Settings& settings) {
    // The callback answers false and leaves the settings untouched when the stored name already
    // equals the wanted one after trimming. It answers true only after setting a new name.
    if (settings.project_name && text::trim(*settings.project_name) == *wanted) return false;
    settings.project_name = *wanted;
    return true;
  });
}

DesktopProjectSettings desktop_project_settings(std::optional<std::string_view> project_root) {
  return load_project_settings_for_root(resolve_project_root(project_root));
}

// Replaces the name, context, prompt and source list as a whole, so callers must pass the full
// state and not just the changed parts. Text fields are trimmed, and a blank one clears the stored
// value.
DesktopProjectSettings desktop_save_project_settings(std::optional<std::string_view> project_root,
                                                     std::string_view name, std::string_view context,
                                                     std::string_view system_prompt,
                                                     const std::vector<DesktopProjectSource>& shared_sources) {
  const fs::path root = resolve_project_root(project_root);
  std::vector<core::settings::ProjectSharedSource> sources;
  for (const auto& source : shared_sources) {
    std::string label(text::trim(source.label));
    std::optional<std::string> path = source.path ? trimmed_non_empty(*source.path) : std::nullopt;
    std::optional<std::string> detail = source.detail ? trimmed_non_empty(*source.detail) : std::nullopt;
    // A source with nothing in it is dropped. One with a path or detail but no label is kept under
    // a stock label: label " ", path "/a" and detail "" are stored as "Source", "/a" and no
    // detail.
    if (label.empty() && !path && !detail) continue;
    if (label.empty()) label = "Source";
    core::settings::ProjectSharedSource kept;
    kept.label = std::move(label);
    kept.path = std::move(path);
    kept.detail = std::move(detail);
    sources.push_back(std::move(kept));
  }
  save_exact_project_settings(root, [&](Settings& settings) {
    settings.project_name = trimmed_non_empty(name);
    settings.project_context = trimmed_non_empty(context);
    settings.project_system_prompt = trimmed_non_empty(system_prompt);
    settings.project_shared_sources = sources;
    return true;
  });
  // The name was saved just above, so the name step in this call normally finds it unchanged. A
  // blank name, which cleared the stored one, returns before that step and does not bring it back.
  register_project_folder(root, name);
  return load_project_settings_for_root(root);
}

// Creates a folder named after the project inside a parent chosen in this order: the given one,
// TamsuProjects under HOME, then TamsuProjects under the working directory.
DesktopProjectSettings desktop_project_create_new(std::string_view name, std::optional<std::string_view> parent_dir) {
  auto trimmed = trimmed_non_empty(name);
  if (!trimmed) throw ProjectError("Project name is required");
  fs::path parent;
  if (parent_dir && trimmed_non_empty(*parent_dir)) {
    // The parent is created if missing, so the caller may name a folder that does not exist yet.
    parent = resolve_explicit_project_folder(*parent_dir, true);
  } else if (auto home = core::env::get("HOME")) {
    parent = fs::path(*home) / "TamsuProjects";
  } else {
    // The local error code is used instead of current_dir, which would throw. If the working
    // directory cannot be read, the relative path "." still gives a parent.
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    parent = (ec ? fs::path(".") : cwd) / "TamsuProjects";
  }
  create_folders(parent);
  fs::path folder = parent / project_folder_name(*trimmed);
  // The folder name itself has no white space, but a parent taken from HOME or the working
  // directory has not been checked until here.
  ensure_project_path_has_no_spaces(folder);
  create_folders(folder);
  // Resolving needs an existing folder, so it has to follow the creation. The resolved path is the
  // one registered and loaded.
  folder = canonical_or(folder);
  register_project_folder(folder, *trimmed);
  return load_project_settings_for_root(folder);
}

DesktopProjectSettings desktop_project_create_from_folder(std::string_view folder_path,
                                                          std::optional<std::string_view> name) {
  // Passing false means the folder must already exist, since this command adopts a folder and does
  // not make one.
  const fs::path folder = resolve_explicit_project_folder(folder_path, false);
  std::optional<std::string> trimmed = name ? trimmed_non_empty(*name) : std::nullopt;
  std::optional<std::string_view> given;
  // The view points into the local string above, which lives until the function returns. A blank
  // name is passed on as absent, so registration keeps a name already stored.
  if (trimmed) given = *trimmed;
  register_project_folder(folder, given);
  return load_project_settings_for_root(folder);
}

}  // namespace tamsu::desktop::projects

namespace tamsu::desktop::projects {

// Each handler decodes its arguments first, so a malformed one fails before work is handed to the
// pool. The jobs capture owned strings and build their views inside, because a view made in the
// handler would point at a string that ends with it.
void register_commands(shell::CommandRegistry& registry) {
  using shell::CommandCall;
  using shell::CommandOwner;
  using shell::CommandReply;
  registry.add_sync(CommandOwner::Projects, "desktop_project_settings",
                    [](const CommandCall& call, CommandReply reply) {
                      auto root = call.args().optional("projectRoot", json::read_string);
                      shell::answer_json_from_pool(std::move(reply), [root] {
                        std::optional<std::string_view> given;
                        if (root) given = *root;
                        return to_json_text(desktop_project_settings(given));
                      });
                    });
  registry.add_sync(
      CommandOwner::Projects, "desktop_save_project_settings", [](const CommandCall& call, CommandReply reply) {
        auto args = call.args();
        auto root = args.optional("projectRoot", json::read_string);
        std::string name = args.string("name"), context = args.string("context");
        std::string system_prompt = args.string("systemPrompt");
        auto sources = args.get("sharedSources",
                                [](const json::Value& v) { return json::read_seq(v, read_desktop_project_source); });
        shell::answer_json_from_pool(std::move(reply), [root, name, context, system_prompt, sources] {
          std::optional<std::string_view> given;
          if (root) given = *root;
          return to_json_text(desktop_save_project_settings(given, name, context, system_prompt, sources));
        });
      });
  registry.add_sync(CommandOwner::Projects, "desktop_project_create_new",
                    [](const CommandCall& call, CommandReply reply) {
                      auto args = call.args();
                      std::string name = args.string("name");
                      auto parent = args.optional("parentDir", json::read_string);
                      shell::answer_json_from_pool(std::move(reply), [name, parent] {
                        std::optional<std::string_view> given;
                        if (parent) given = *parent;
                        return to_json_text(desktop_project_create_new(name, given));
                      });
                    });
  registry.add_sync(CommandOwner::Projects, "desktop_project_create_from_folder",
                    [](const CommandCall& call, CommandReply reply) {
                      auto args = call.args();
                      std::string folder = args.string("folderPath");
                      auto name = args.optional("name", json::read_string);
                      shell::answer_json_from_pool(std::move(reply), [folder, name] {
                        std::optional<std::string_view> given;
                        if (name) given = *name;
                        return to_json_text(desktop_project_create_from_folder(folder, given));
                      });
                    });
}

}  // namespace tamsu::desktop::projects
