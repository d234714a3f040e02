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

}  // namespace
}  // namespace tamsu::desktop::shell
