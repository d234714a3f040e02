/*
 * Stands in for the outside world of the skill library tests. Catalogs points the catalogue
 * origins at its own server through environment overrides, and its handlers build their replies
 * from a shared file map at the time of each request, so a later change shows in both the listing
 * and the download. SkillHome redirects storage and the home directory into a temporary folder and
 * moves the process into a project there. Both alter state of the whole process, so they must
 * exist before the code under test reads it and must stay alive while it runs.
 */
#pragma once
// The community catalogues on a loopback TLS server, a private skill home
// and working directory, and the commands through the real dispatcher.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_app.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/http/url_coding.hpp"
#include "tamsu/desktop/skill_library/catalog.hpp"
#include "tamsu/desktop/skill_library/commands.hpp"
#include "tamsu/testing/fake_tls_server.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::skill_library::test {

namespace fs = std::filesystem;
using tamsu::testing::RecordedRequest;
using tamsu::testing::TlsResponse;

// The name and description go into the front matter unquoted, so pass plain text on a single line.
inline std::string skill_md(const std::string& name, const std::string& description = "Does things") {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\nBody\n";
}

// One server stands for both catalogues; the skills-sh paths live under /sh/.
class Catalogs {
 public:
  // The server is declared before the overrides, so its address is known when they are set. The
  // two tokens are overridden with no value, which keeps one from the developer's environment out
  // of the tests.
  Catalogs()
      : clawhub_("TAMSU_CLAWHUB_ORIGIN", server.url("")),
        skills_sh_("TAMSU_SKILLS_SH_ORIGIN", server.url("")),
        token_("TAMSU_SKILLS_SH_TOKEN", std::nullopt),
        oidc_("VERCEL_OIDC_TOKEN", std::nullopt),
        ca_(server.ca_file()) {}

  // A ClawHub skill "owner/slug" at `version` with these files (path -> content).
  void clawhub_skill(const std::string& owner, const std::string& slug, const std::string& version,
                     std::map<std::string, std::string> files, nlohmann::json security = nullptr) {
    {
      // Handlers read the map from the server's side, so each access takes the lock. The files are
      // stored before the handlers that serve them are registered.
      std::lock_guard lock(mutex_);
      files_[slug] = std::move(files);
    }
    server.on("/api/v1/skills/" + slug, [=](const RecordedRequest&) {
      nlohmann::json body = {{"skill",
                              {{"slug", slug},
                               {"displayName", "Nice " + slug},
                               {"summary", "A skill"},
                               {"stats", {{"downloads", 12}, {"stars", 3}}},
                               {"updatedAt", 1700000000000}}},
                             {"latestVersion", {{"version", version}}},
                             {"owner", {{"handle", owner}}}};
      return TlsResponse::bytes(200, body.dump());
    });
    // The strings are copied into the handler, but the files are reached through this object.
    // Sizes are worked out per request, so after change_file the listing agrees with the new
    // content.
    server.on("/api/v1/skills/" + slug + "/versions/" + version, [=, this](const RecordedRequest&) {
      nlohmann::json listed = nlohmann::json::array();
      std::lock_guard lock(mutex_);
      for (const auto& [path, content] : files_[slug]) {
        listed.push_back({{"path", path}, {"size", content.size()}, {"contentType", "text/markdown"}});
      }
      nlohmann::json body = {{"version", {{"version", version}, {"files", listed}, {"security", security}}}};
      return TlsResponse::bytes(200, body.dump());
    });
    // Only the path, decoded from the query, selects the file; version and owner are not looked
    // at. A path outside the map gets a 404.
    server.on("/api/v1/skills/" + slug + "/file", [=, this](const RecordedRequest& r) {
      std::string path;
      for (const auto& [k, v] : core::http::form_pairs(r.query)) {
        if (k == "path") path = v;
      }
      std::lock_guard lock(mutex_);
      auto it = files_[slug].find(path);
      if (it == files_[slug].end()) return TlsResponse::bytes(404, "");
      return TlsResponse::bytes(200, it->second);
    });
  }

  // Changes one file of a listed skill, as a catalogue might after review.
  void change_file(const std::string& slug, const std::string& path, std::string content) {
    // A path the skill did not have yet is added, and the next listing includes it.
    std::lock_guard lock(mutex_);
    files_[slug][path] = std::move(content);
  }

  // Public so that tests can register replies of their own and count requests.
  tamsu::testing::FakeTlsServer server{{"catalog.test"}};

 private:
  core::env::ScopedOverride clawhub_, skills_sh_, token_, oidc_;
  ScopedCatalogCa ca_;
  std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::string>> files_;
};

// A private home for the global skills and settings, and a project as the working directory.
class SkillHome {
 public:
  // The temporary folder is declared first because the overrides take their paths from it. The old
  // working directory is remembered before the body changes it.
  SkillHome()
      : storage_("TAMSU_STORAGE_ROOT", (dir_.path() / "global").string()),
        app_data_("APP_DATA_DIR", std::nullopt),
        home_("HOME", (dir_.path() / "home").string()),
        previous_(fs::current_path()) {
    fs::create_directories(global());
    fs::create_directories(dir_.path() / "home");
    // Also creates the project folder itself, which must exist before the process can move into
    // it.
    fs::create_directories(project() / ".git");
    fs::current_path(project());
  }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time its owner goes.
  ~SkillHome() { fs::current_path(previous_); }

  fs::path global() const { return dir_.path() / "global"; }
  fs::path project() const { return dir_.path() / "project"; }
  fs::path global_skills() const { return global() / "skills"; }

 private:
  tamsu::testing::TempDir dir_{"skills"};
  core::env::ScopedOverride storage_, app_data_, home_;
  fs::path previous_;
};

}  // namespace tamsu::desktop::skill_library::test
