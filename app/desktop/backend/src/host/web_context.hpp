#pragma once
// The web context every window of the application shares (main thread only).

#include <span>
#include <string_view>
#include <utility>

#include <webkit2/webkit2.h>

namespace tamsu::desktop::host {

// The scheme of the application's bundled files beside its pages' own.
inline constexpr std::string_view kAssetScheme = "tamsu-asset";

// Sets up what the context keeps and trusts: the windows show only the
// application's own pages, which hold their pictures and data themselves
// (the transcript's bounded preview cache among them), so WebKit keeps no
// resource, decoded picture or page beyond what a page holds; the
// application's and the assets' schemes are secure and CORS-enabled.
void configure_web_context(WebKitWebContext* context);

// When the web process gives its memory back: WebKit's own limit is the
// machine's memory (at most 3 GB), so a page never reaches its thresholds and
// the garbage of reading a long transcript stays held. Here the process
// releases caches past 75 MB of its own memory and, past 99 MB, also collects
// its script heap and drops compiled code; it is never killed. The empty
// workspace (20 to 40 MB) and a read conversation's own data stay under both,
// so an idle window never releases over and over. Free with
// webkit_memory_pressure_settings_free().
WebKitMemoryPressureSettings* web_process_memory_pressure();

// The script engine's settings the web processes start with, as the
// environment variables WebKit's processes read them from.
std::span<const std::pair<const char*, const char*>> web_process_engine_options();

// Puts web_process_engine_options() in the environment WebKit's processes
// start with (each left as the user set it, and kept from the programs the
// agent starts). Called before the program starts its threads: setting a
// variable races any other thread reading the environment.
void set_web_process_environment();

// The context the windows share over `data`, its web processes under
// web_process_memory_pressure() and the environment above, set up by
// configure_web_context().
WebKitWebContext* make_web_context(WebKitWebsiteDataManager* data);

}  // namespace tamsu::desktop::host
