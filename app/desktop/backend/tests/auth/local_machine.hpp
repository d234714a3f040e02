#pragma once
// A machine of fakes for the LM Studio and Ollama tests: a temporary home
// with fake programs that log their arguments, the places both servers are
// looked for pointed into it, a logging opener, and a fake web server on
// 127.0.0.1. The places are restored when the test ends.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/desktop/auth/lm_studio/server.hpp"
#include "tamsu/desktop/auth/ollama/server.hpp"
#include "tamsu/testing/error_of.hpp"
#include "tamsu/testing/fake_bin.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/run_sync.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::auth {

// The fakes' names every local-server test uses.
using tamsu::testing::FakeResponse;
using tamsu::testing::run_sync;

// The sentence `f` fails with, or "".
template <class F>
std::string error_of(F&& f) {
  return tamsu::testing::error_of<AuthError>(std::forward<F>(f));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LocalMachine : public ::testing::Test {
 protected:
  LocalMachine() : saved_lm_(lm_studio::lm_studio_system()), saved_ollama_(ollama::ollama_system()) {
    std::string opener = bin_.script("opener", "echo \"$@\" >> '" + log("opener") + "'").string();
    auto& lms = lm_studio::lm_studio_system();
    lms.home = home();
    lms.login_shells = {};
    lms.fixed_programs = {};
    lms.app_locations = std::vector<std::filesystem::path>{home() / "Applications"};
    lms.web_origin = server_.base_url();
    auto& ollama = ollama::ollama_system();
    ollama.login_shells = {bin_.script("login-shell", "exit 1")};
    ollama.service_locations = std::vector<std::filesystem::path>{home() / "systemd" / "ollama.service"};
    ollama.fixed_programs = {home() / "fixed" / "ollama"};
    ollama.opener = opener;
    ollama.web_origin = server_.base_url();
    ollama.start_checks = 3;
    ollama.check_interval = std::chrono::milliseconds(10);
  }
  ~LocalMachine() override {
    lm_studio::lm_studio_system() = saved_lm_;
    ollama::ollama_system() = saved_ollama_;
  }

  std::filesystem::path home() const { return dir_.path(); }
  std::string log(const std::string& name) const { return (home() / (name + ".log")).string(); }
  std::string read_log(const std::string& name) const { return read_file(log(name)); }
  // The log once something wrote it (a started server writes it later).
  std::string wait_for_log(const std::string& name) const {
    for (int i = 0; i < 200; ++i) {
      std::string text = read_log(name);
      if (!text.empty()) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

  // `.lmstudio/bin/lms` logging its arguments to lms.log, then running `body`.
  void install_lms(std::string_view body) const {
    testing::FakeBin(home() / ".lmstudio" / "bin")
        .script("lms", "echo \"$@\" >> '" + log("lms") + "'\n" + std::string(body));
  }
  // `ollama` at the fixed place logging OLLAMA_HOST and its arguments to ollama.log.
  void install_fake_ollama(std::string_view version_line = "ollama version is 0.5.1") const {
    testing::FakeBin(home() / "fixed")
        .script("ollama", "echo \"$OLLAMA_HOST $@\" >> '" + log("ollama") + "'\n[ \"$1\" = --version ] && echo '" +
                              std::string(version_line) + "'\nexit 0");
  }
  void install_ollama_service() const {
    std::filesystem::create_directories(home() / "systemd");
    std::ofstream(home() / "systemd" / "ollama.service") << "[Service]\nExecStart=/usr/local/bin/ollama serve\n";
  }

  testing::TempDir dir_{"local-machine"};
  testing::FakeBin bin_{dir_.path() / "bin"};
  testing::FakeHttpServer server_;

 private:
  lm_studio::LmStudioSystem saved_lm_;
  ollama::OllamaSystem saved_ollama_;
};

}  // namespace tamsu::desktop::auth
