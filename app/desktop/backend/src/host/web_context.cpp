#include "web_context.hpp"

#include <string>

#include "tamsu/core/env.hpp"
#include "tamsu/desktop/shell/bridge.hpp"

namespace tamsu::desktop::host {

using shell::kAppOrigin;

void configure_web_context(WebKitWebContext* context) {
  // WebKit's browser model keeps every resource it loaded in its memory
  // cache, each picture decoded with it: every preview a long transcript
  // showed, long after its row left the view and the page let go of it.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string app_scheme(kAppOrigin.substr(0, kAppOrigin.find(':')));
  const std::string asset_scheme(kAssetScheme);
  // Secure, so the pages have crypto.subtle and IndexedDB. Not local: WebKit
  // then fails every read of a Blob the page makes (and its blob: address),
  // and the windows only ever show the application's own pages anyway.
  for (const std::string& scheme : {app_scheme, asset_scheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
}

WebKitMemoryPressureSettings* web_process_memory_pressure() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, 300);
  // In this order: the strict threshold must stay above the conservative one.
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.25);
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.33);
  webkit_memory_pressure_settings_set_kill_threshold(settings, 0);
  // WebKit's own interval: each look reads the process's whole memory map,
  // and looking every 10 s already costs an idle window a third of a
  // percent of a core.
  webkit_memory_pressure_settings_set_poll_interval(settings, 30);
  return settings;
}

std::span<const std::pair<const char*, const char*>> web_process_engine_options() {
  // The engine sizes its heap and how soon it collects by the machine's
  // memory. By a machine's many gigabytes, a window that read a chat of 1,000
  // messages to its top kept 100 to 235 MiB of script-side pages in about half
  // the runs; taking the machine to have 256 MiB, 71 to 79 in every run, with
  // the read-up, the streamed deltas and the idle processor as before.
  // Between two collections the heap may grow by at least the engine's
  // large-heap size, 32 MiB by default: a page that keeps some 9 MiB alive
  // but makes garbage fast, as ours does while a long chat is read or
  // arrives, swung between 10 and 45-60 MiB of script heap. At 16 MiB the
  // growth is set by what is alive (twice it) once a chat is open, and the
  // web process's highest anonymous memory over the long chat fell from
  // 129-136 to 106-110 MiB, after the sends from 96-102 to 88-92, for some
  // 10 % more of the web process's processor over the read to the top.
  // The page's script runs in the interpreter and the first compiler only:
  // the optimising compiler's code, its pools and the code of its own that
  // it brings in cost the web process some 14 MiB after the long chat (the
  // summed memory after the sends 455-459 MiB against 471), and paid nothing
  // measured back: the read to the top took the same processor and frames
  // (27-29 / 38-41 ms median / p95 against 26-29 / 36-41), the chat's
  // arrival less processor, and the streamed deltas reached the page as
  // soon.
  // Temporal is on for its current time zone: the page sends the zone's name
  // with each digest request from its start, and a date formatter made to
  // learn it read 1.3 MiB of date-pattern tables and code the page has no
  // other use for on its way to a chat.
  static constexpr std::pair<const char*, const char*> kOptions[] = {
      {"JSC_forceRAMSize", "268435456"},
      {"JSC_largeHeapSize", "16777216"},
      {"JSC_useDFGJIT", "0"},
      {"JSC_useTemporal", "true"},
  };
  return kOptions;
}

void set_web_process_environment() {
  for (const auto& [name, value] : web_process_engine_options()) core::env::set_for_libraries(name, value);
}

WebKitWebContext* make_web_context(WebKitWebsiteDataManager* data) {
  WebKitMemoryPressureSettings* memory = web_process_memory_pressure();
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  configure_web_context(context);
  return context;
}

}  // namespace tamsu::desktop::host
