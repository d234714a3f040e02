// One install routine for npm and git packages, shared by the automatic
// installation and the terminal program's package commands.

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/runtime/extensions/error.hpp"
#include "tamsu/runtime/extensions/packages.hpp"
#include "tamsu/session/store.hpp"
#include "util.hpp"

namespace tamsu::runtime::extensions {

namespace fs = std::filesystem;
namespace process = core::process;

namespace {

// Runs a program with the agent's own standard streams and waits for it.
void run_step(const std::string& label, const std::string& program, std::vector<std::string> args,
              const std::optional<fs::path>& cwd = std::nullopt) {
  process::Command command;
  command.program = program;
  command.args = std::move(args);
  command.cwd = cwd;
  command.stdin_mode = process::Stdio::Inherit;
  command.stdout_mode = process::Stdio::Inherit;
  command.stderr_mode = process::Stdio::Inherit;
  process::ExitStatus status;
  try {
    process::Child child = process::Child::spawn(command);
    status = child.wait();
  } catch (const std::exception&) {
    throw ExtensionError(label, std::current_exception());
  }
  if (status.success()) return;
  const std::string how = status.code ? std::to_string(*status.code) : "signal " + std::to_string(*status.signal);
  throw ExtensionError(label + " failed with status " + how);
}

// Operands that git or npm could read as one of their options are refused
// outright; "--" before them is the second guard.
void refuse_option_like(std::string_view what, std::string_view text) {
  if (!text.empty() && text.front() == '-') {
    throw ExtensionError("refusing " + std::string(what) + " that begins with '-': " + std::string(text));
  }
}

void create_folders(const fs::path& dir) { core::fs::create_private_directories(dir); }

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A stage beside the root that is removed unless it was moved into place.
class Stage {
 public:
  explicit Stage(const fs::path& root)
      : path_(root.parent_path() / ("." + root.filename().native() + ".install-" + session::generate_uuid())) {}
  ~Stage() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  const fs::path& path() const { return path_; }

  // Renames the stage to `root` unless something is there already: an
  // install that finished first wins, and this stage goes.
  void publish(const fs::path& root) {
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, root.c_str(), RENAME_NOREPLACE) == 0) return;
    const int err = errno;
    if (err == EEXIST || err == ENOTEMPTY) return;
    throw core::IoError::from_errno(err);
  }

 private:
  fs::path path_;
};

std::vector<std::string> npm_install_args(const InstallOptions& options) {
  if (options.run_npm_scripts) return {"install"};
  return {"install", "--ignore-scripts"};
}

void npm_install_in(const fs::path& dir, const fs::path& shown, const InstallOptions& options) {
  run_step("npm install in " + detail::display(shown), "npm", npm_install_args(options), dir);
}

void install_git(const std::string& source, const fs::path& root, const InstallOptions& options) {
  std::string_view text = source;
  if (text.substr(0, 4) == "git:") text.remove_prefix(4);
  const auto [repository, reference] = strip_git_ref(text);
  refuse_option_like("a repository", repository);
  if (reference) refuse_option_like("a reference", *reference);
  const bool checkout = reference && !reference->empty();

  if (fs::exists(fs::symlink_status(root))) {
    run_step("git pull " + detail::display(root), "git", {"-C", root.native(), "pull", "--ff-only"});
    if (checkout) run_step("git checkout " + *reference, "git", {"-C", root.native(), "checkout", *reference, "--"});
    if (is_file(root / "package.json")) npm_install_in(root, root, options);
    return;
  }
  create_folders(root.parent_path());
  Stage stage(root);
  run_step("git clone " + repository, "git", {"clone", "--", repository, stage.path().native()});
  if (checkout) {
    run_step("git checkout " + *reference, "git", {"-C", stage.path().native(), "checkout", *reference, "--"});
  }
  if (is_file(stage.path() / "package.json")) npm_install_in(stage.path(), root, options);
  stage.publish(root);
}

void install_npm(const std::string& spec, const fs::path& root, const InstallOptions& options) {
  if (spec.empty()) throw ExtensionError("empty npm package spec");
  refuse_option_like("an npm spec", spec);
  auto args = npm_install_args(options);
  args.push_back("--");
  args.push_back(spec);
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    // Installed before: npm brings the folder up to date in place.
    run_step("npm install " + spec, "npm", std::move(args), root);
    return;
  }
  create_folders(root.parent_path());
  Stage stage(root);
  create_folders(stage.path());
  run_step("npm install " + spec, "npm", std::move(args), stage.path());
  stage.publish(root);
}

}  // namespace

void install_package(const PackageSource& source, const fs::path& root, const InstallOptions& options) {
  switch (source.kind) {
    case PackageSource::Kind::Git: return install_git(source.text, root, options);
    case PackageSource::Kind::Npm: return install_npm(source.text, root, options);
    case PackageSource::Kind::Local: break;
  }
  throw ExtensionError("local package sources are not installed: " + source.text);
}

}  // namespace tamsu::runtime::extensions
