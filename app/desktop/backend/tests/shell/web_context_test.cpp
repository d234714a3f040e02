// The web context the windows share: what WebKit keeps of what the pages
// loaded, and which schemes it trusts.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "shell/web_context.hpp"
#include "tamsu/testing/private_display.hpp"

namespace tamsu::desktop::shell {
namespace {

TEST(WebContext, KeepsNoResourceOfItsOwnAndTrustsTheApplicationsSchemes) {
  // WebKit's context reads GTK's settings, which need a display.
  testing::private_display();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // A new context keeps what a browser does: every resource it loaded, and pages to go back to.
  ASSERT_EQ(webkit_web_context_get_cache_model(context), WEBKIT_CACHE_MODEL_WEB_BROWSER);
  configure_web_context(context);
  EXPECT_EQ(webkit_web_context_get_cache_model(context), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"tamsu", "tamsu-asset"}) {
    EXPECT_TRUE(webkit_security_manager_uri_scheme_is_secure(security, scheme)) << scheme;
    EXPECT_TRUE(webkit_security_manager_uri_scheme_is_cors_enabled(security, scheme)) << scheme;
    EXPECT_FALSE(webkit_security_manager_uri_scheme_is_local(security, scheme)) << scheme;
  }
  g_object_unref(context);
}

TEST(WebContext, TheWebProcessGivesMemoryBackPastTheEmptyWorkspacesOwnAndIsNeverKilled) {
  WebKitMemoryPressureSettings* defaults = webkit_memory_pressure_settings_new();
  WebKitMemoryPressureSettings* ours = web_process_memory_pressure();
  const auto megabytes = [](WebKitMemoryPressureSettings* settings, double fraction) {
    return webkit_memory_pressure_settings_get_memory_limit(settings) * fraction;
  };
  const double caches = megabytes(ours, webkit_memory_pressure_settings_get_conservative_threshold(ours));
  // The empty workspace's web process holds 20 to 40 MB by WebKit's measure:
  // caches go past 75 MB, the script heap and compiled code past 99.
  EXPECT_DOUBLE_EQ(caches, 75);
  EXPECT_DOUBLE_EQ(megabytes(ours, webkit_memory_pressure_settings_get_strict_threshold(ours)), 99);
  // WebKit's own first release waits for a third of the machine's memory, up to 3 GB.
  EXPECT_LT(caches, megabytes(defaults, webkit_memory_pressure_settings_get_conservative_threshold(defaults)));
  EXPECT_EQ(webkit_memory_pressure_settings_get_kill_threshold(ours), 0);
  // Looking more often costs an idle window processor time.
  EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_poll_interval(ours),
                   webkit_memory_pressure_settings_get_poll_interval(defaults));
  webkit_memory_pressure_settings_free(ours);
  webkit_memory_pressure_settings_free(defaults);
}

TEST(WebContext, TheSharedContextKeepsItsDataWhereTheProgramSaysAndIsConfigured) {
  testing::private_display();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = make_web_context(data);
  EXPECT_EQ(webkit_web_context_get_website_data_manager(context), data);
  EXPECT_EQ(webkit_web_context_get_cache_model(context), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  EXPECT_TRUE(webkit_security_manager_uri_scheme_is_secure(webkit_web_context_get_security_manager(context), "tamsu"));
  g_object_unref(context);
  g_object_unref(data);
}

}  // namespace
}  // namespace tamsu::desktop::shell
