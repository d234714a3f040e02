#pragma once
// Downloading a published calendar by its link: "webcal://" read as
// "https://", https only and without credentials, 15 seconds in all,
// redirects refused, at most 1,000,000 bytes, UTF-8 text. The text is
// returned as received; nothing is stored.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamsu::desktop::digest_calendar {

inline constexpr std::uint64_t kMaxCalendarBytes = 1'000'000;
inline constexpr std::chrono::seconds kCalendarDownloadLimit{15};

struct CalendarLinkOptions {
  std::chrono::milliseconds limit = kCalendarDownloadLimit;
  // Trusted in place of the system's store (tests against a loopback TLS server).
  std::optional<std::filesystem::path> ca_file;
};

// The calendar text, or throws DeviceCalendarError with the sentence. Blocking.
std::string fetch_calendar_link(std::string_view link, const CalendarLinkOptions& options = {});

// The options the command uses; a test sets the CA file here.
CalendarLinkOptions& calendar_link_options();

}  // namespace tamsu::desktop::digest_calendar
