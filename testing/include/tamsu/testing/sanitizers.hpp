#pragma once
// What a test that measures time or memory must know about the build: the
// sanitizers slow code down several times and keep freed memory in
// quarantine, so a budget meant for the plain build would fail for no fault.

namespace tamsu::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif
#else
inline constexpr bool kAddressSanitized = false;
#endif

// The factor a time budget grows by in this build.
inline constexpr int kSanitizerSlowdown = kAddressSanitized ? 4 : 1;

}  // namespace tamsu::testing
