// tamsu-desktop: the desktop chat application.
#include <malloc.h>

#include <cstdlib>

#include "startup_hooks.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/desktop/host/host.hpp"
#include "tamsu/desktop/shell/asset_table.hpp"
#ifdef TAMSU_DESKTOP_E2E
#include <charconv>
#include <csignal>
#include <utility>

#include <sys/prctl.h>
#include <unistd.h>

#include "tamsu/desktop/cloud_account/cloud_api_endpoint.hpp"
#include "tamsu/desktop/digest_calendar/reminders.hpp"
#include "tamsu/desktop/remote_image/network.hpp"
#include "tamsu/desktop/voice_message/commands.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#endif

int main(int argc, char** argv) {
  namespace shell = tamsu::desktop::shell;
  // glibc gives each thread that allocates an arena of its own, up to eight a
  // core, and each keeps the pages freed in it: the program's thirty-odd
  // threads, mostly idle, held about 15 MiB so. Two are enough for a program
  // whose work is on its main thread; WebKit's processes, started from here,
  // take the same bound unless the user set one. The commands the agent runs
  // for the user keep glibc's own.
  ::mallopt(M_ARENA_MAX, 2);
  tamsu::core::env::set_for_libraries("MALLOC_ARENA_MAX", "2");
  // The page's commands and their answers pass through here as texts of up
  // to several MiB (a sync page, a page of stored messages). Once such a
  // block was mapped and freed, glibc raises its mapping threshold to its
  // size and the trimming threshold to twice that, so the next ones come
  // from the heap and up to some 20 MiB freed there stay: a window read up
  // its long chat held 15 MiB so until the next quiet moment of the store.
  // A fixed threshold (its own starting value) keeps both where they start.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  std::optional<tamsu::desktop::updater::ReleaseSettings> release;
  std::optional<std::string> cloud_origin;
  std::optional<std::string> test_page_script;
#ifdef TAMSU_DESKTOP_E2E
  // Started by its test's WebDriver, the program ends with it: a killed test
  // leaves no window behind.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 1;
  // One program, one cloud: without a cloud named at start the back end
  // reaches the one its pages were built for, never the shipped one.
  tamsu::desktop::cloud_account::set_process_default_cloud_api_base(std::string(shell::web_asset_table().cloud_origin));
  // Its pages reach the fake cloud the test started, on whatever port it
  // took: the cloud the back end is given, when on this computer.
  try {
    const std::string named = tamsu::desktop::cloud_account::cloud_api_base_url_from_env();
    if (tamsu::runtime::login::is_loopback_base_url(named)) cloud_origin = named;
  } catch (const std::exception&) {
    // A cloud that does not read is the back end's to report.
  }
  // Its test's LM Studio and Ollama serve on ports the test was given, never
  // on their own defaults, where a real one of this computer may listen.
  for (const auto& [provider, variable] :
       {std::pair{"lm-studio", "TAMSU_E2E_LM_STUDIO_BASE_URL"}, std::pair{"ollama", "TAMSU_E2E_OLLAMA_BASE_URL"}}) {
    auto named = tamsu::core::env::get(variable);
    if (named && tamsu::runtime::login::is_loopback_base_url(*named))
      tamsu::runtime::login::set_local_openai_provider_base_url(provider, *named);
  }
  // The end-to-end program asks only its test's release service, with the
  // key that test signs with (none named: no service at all, so no test
  // reaches past the loopback); the shipped program has only the build's.
  release = tamsu::desktop::updater::ReleaseSettings{tamsu::core::env::get("TAMSU_E2E_RELEASE_ENDPOINT").value_or(""),
                                                     tamsu::core::env::get("TAMSU_E2E_RELEASE_PUBKEY").value_or("")};
  // The test machine has no microphone: its test names the sound to record.
  if (auto source = tamsu::core::env::get("TAMSU_E2E_MICROPHONE_SOURCE"))
    tamsu::desktop::voice_message::set_process_microphone_source(*source);
  // Its test's reminders come due this many milliseconds after they are handed over.
  if (auto lead = tamsu::core::env::get("TAMSU_E2E_REMINDER_LEAD_MS")) {
    long long ms = 0;
    const auto [end, failed] = std::from_chars(lead->data(), lead->data() + lead->size(), ms);
    if (failed == std::errc() && end == lead->data() + lead->size() && ms >= 0)
      tamsu::desktop::digest_calendar::set_process_reminder_lead(std::chrono::milliseconds(ms));
  }
  // Its test's web site, an HTTPS server on this computer under a host name
  // of its own, with the certificate authority's file: the name reaches it
  // alone, and its loopback address counts as public for previews and
  // pictures.
  if (auto host = tamsu::core::env::get("TAMSU_E2E_WEB_SITE"), ca = tamsu::core::env::get("TAMSU_E2E_WEB_SITE_CA");
      host && ca) {
    namespace remote_image = tamsu::desktop::remote_image;
    const auto loopback = tamsu::tools::web::IpAddress::v4(127, 0, 0, 1);
    remote_image::ImageNetworkOptions options;
    options.resolver = [site = *host, loopback, system = remote_image::system_resolver()](
                           const std::string& name,
                           std::uint16_t port) -> std::variant<std::vector<remote_image::SocketAddress>, std::string> {
      if (name == site) return std::vector<remote_image::SocketAddress>{{loopback, port}};
      return system(name, port);
    };
    options.is_public = [loopback](const tamsu::tools::web::IpAddress& address) {
      return address == loopback || remote_image::is_public_remote_ip(address);
    };
    options.ca_file = *ca;
    remote_image::set_process_image_network_options(std::move(options));
  }
  // Its test may watch the pages from their start, with a script run before theirs.
  test_page_script = tamsu::core::env::get("TAMSU_E2E_PAGE_SCRIPT");
#endif
  return tamsu::desktop::host::run_desktop(argc, argv, tamsu::desktop::program::default_startup_hooks(),
                                           shell::web_asset_table(), release, cloud_origin, test_page_script);
}
