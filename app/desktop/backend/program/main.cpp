// tamsu-desktop: the desktop chat application.
#include "tamsu/desktop/shell/asset_table.hpp"
#include "tamsu/desktop/shell/host.hpp"
#ifdef TAMSU_DESKTOP_E2E
#include <charconv>

#include "tamsu/core/env.hpp"
#include "tamsu/desktop/digest_calendar/reminders.hpp"
#include "tamsu/desktop/voice_message/commands.hpp"
#endif

int main(int argc, char** argv) {
  namespace shell = tamsu::desktop::shell;
  std::optional<tamsu::desktop::updater::ReleaseSettings> release;
#ifdef TAMSU_DESKTOP_E2E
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
#endif
  return shell::run_desktop(argc, argv, shell::default_startup_hooks(), shell::web_asset_table(), release);
}
