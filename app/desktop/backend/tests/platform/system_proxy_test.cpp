/*
 * Checks how desktop proxy settings become the proxy variables of the process. proxy_url and
 * translate_proxy_exception prepare single values, apply_proxy_environment writes the variables
 * and returns the lines to log, and read_system_proxy_settings fills the same structure from
 * GSettings. The variables are shared by the whole process, so the fixture clears them before each
 * of its tests and puts them back afterwards. Variables that are already set take precedence over
 * the system's settings, and loopback is added to the bypass list in either case.
 */
#include "tamsu/desktop/platform/system_proxy.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>

#include "private_bus_environment.hpp"
#include "tamsu/core/env.hpp"

namespace tamsu::desktop::platform {
namespace {

using core::env::ScopedOverride;

// Both spellings are cleared, since a value left in either could count as an explicit choice.
constexpr const char* kVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                      "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};

// Every proxy variable unset at the start and restored afterwards.
class ProxyEnvironment : public ::testing::Test {
 protected:
  // Each override also undoes what apply_proxy_environment writes to its variable during the test,
  // so no result leaks into the next one.
  ProxyEnvironment() {
    for (const char* name : kVariables) saved.push_back(std::make_unique<ScopedOverride>(name, std::nullopt));
  }
  // Keeps an unset variable (nullopt) apart from an empty one (""), a difference the tests of
  // explicit settings depend on.
  static std::optional<std::string> var(const char* name) { return core::env::get(name); }

  std::vector<std::unique_ptr<ScopedOverride>> saved;
};

constexpr const char* kLoopback = "localhost,127.0.0.1,::1";
constexpr const char* kUsingSystem =
    "[tamsu] Native network traffic is using system proxy settings; loopback remains direct.";
constexpr const char* kUsingEnvironment =
    "[tamsu] Native network traffic is using explicit proxy environment settings; loopback remains direct.";
constexpr const char* kInvalidProxy =
    "[tamsu] An enabled system proxy has an invalid host or port. Correct it in the desktop settings or launch Tamsu "
    "with HTTPS_PROXY.";

TEST_F(ProxyEnvironment, WithoutAnyProxyOnlyLoopbackIsWritten) {
  EXPECT_TRUE(apply_proxy_environment(std::nullopt).empty());
  EXPECT_EQ(var("NO_PROXY"), kLoopback);
  EXPECT_EQ(var("no_proxy"), kLoopback);
  EXPECT_EQ(var("HTTP_PROXY"), std::nullopt);
  // Settings with nothing filled in are as silent as no settings at all.
  EXPECT_TRUE(apply_proxy_environment(SystemProxySettings{}).empty());
}

TEST_F(ProxyEnvironment, AWebProxyFillsOnlyTheHttpPair) {
  SystemProxySettings s;
  s.http_url = proxy_url(true, " proxy.corp ", 8080, "http");
  // In order: "*.local" becomes ".local", the short IPv4 ranges are filled up to four numbers, and
  // the next two pass unchanged. "a*b.corp" has no equivalent and causes the second log line.
  // "<Local>" means localhost, which is already listed, and the blank adds nothing.
  s.exceptions = {"*.local", "169.254/16", "10/8", "fe80::/10", "1.2.3.4.5/8", "a*b.corp", "<Local>", "  "};
  auto lines = apply_proxy_environment(s);
  EXPECT_EQ(var("HTTP_PROXY"), "http://proxy.corp:8080");
  EXPECT_EQ(var("http_proxy"), "http://proxy.corp:8080");
  // A web proxy is not assumed to serve HTTPS as well.
  EXPECT_EQ(var("HTTPS_PROXY"), std::nullopt);
  EXPECT_EQ(var("NO_PROXY"), "localhost,127.0.0.1,::1,.local,169.254.0.0/16,10.0.0.0/8,fe80::/10,1.2.3.4.5/8");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       kUsingSystem,
                       "[tamsu] Some system proxy exclusions could not be translated. Add those hosts to NO_PROXY "
                       "before launching Tamsu."}));
}

TEST_F(ProxyEnvironment, ProxyUrlsNeedAHostAndAPortInRange) {
  // An IPv6 address needs brackets to keep its colons apart from the port's; the next line shows
  // that existing ones are not doubled.
  EXPECT_EQ(proxy_url(true, "::1", 3128, "http"), "http://[::1]:3128");
  EXPECT_EQ(proxy_url(true, "[::1]", 3128, "http"), "http://[::1]:3128");
  EXPECT_EQ(proxy_url(true, "socks.corp", 1080, "socks5h"), "socks5h://socks.corp:1080");
  EXPECT_EQ(proxy_url(false, "proxy", 8080, "http"), std::nullopt);
  // Ports run from 1 to 65535. The argument is wider than a port, so 70000 and -1 arrive as they
  // are and can be refused.
  for (long long port : {0LL, 70000LL, -1LL}) EXPECT_EQ(proxy_url(true, "proxy", port, "http"), std::nullopt);
  EXPECT_EQ(proxy_url(true, "  ", 8080, "http"), std::nullopt);

  // With no usable address nothing is written, so the line about using system settings must not
  // appear either.
  SystemProxySettings s;
  s.invalid = true;
  EXPECT_EQ(apply_proxy_environment(s), std::vector<std::string>{kInvalidProxy});
}

TEST_F(ProxyEnvironment, ExplicitVariablesWinEvenWhenEmpty) {
  // Set but empty still counts as the user's choice.
  ScopedOverride https("HTTPS_PROXY", "");
  // Each of these fields would have an effect or a warning of its own; the explicit variable
  // silences them all and leaves one line. Even the lower-case twin stays unset, and "*.corp" does
  // not reach NO_PROXY.
  SystemProxySettings s;
  s.https_url = "http://secure.corp:3128";
  s.auto_config = true;
  s.invalid = true;
  s.socks_url = "socks5h://s:1";
  s.exceptions = {"*.corp"};
  EXPECT_EQ(apply_proxy_environment(s), std::vector<std::string>{kUsingEnvironment});
  EXPECT_EQ(var("HTTPS_PROXY"), "");
  EXPECT_EQ(var("https_proxy"), std::nullopt);
  EXPECT_EQ(var("NO_PROXY"), kLoopback);
}

TEST_F(ProxyEnvironment, AllProxyKeepsBothPairsUnwritten) {
  ScopedOverride all("ALL_PROXY", "socks5h://user-choice:1080");
  SystemProxySettings s;
  s.http_url = "http://proxy:8080";
  s.https_url = "http://proxy:8443";
  // The exclusions belong to the system proxy, so they are left out together with it and the
  // bypass list is loopback alone.
  s.exceptions = {"intranet"};
  apply_proxy_environment(s);
  EXPECT_EQ(var("HTTP_PROXY"), std::nullopt);
  EXPECT_EQ(var("HTTPS_PROXY"), std::nullopt);
  EXPECT_EQ(var("no_proxy"), kLoopback);
}

TEST_F(ProxyEnvironment, ExistingBypassEntriesComeFirstOnceEach) {
  // The upper-case list is read first, then the lower-case one, then loopback. The blank item and
  // "corp.LAN" drop out, the latter because case is ignored in comparing, and "LOCALHOST" keeps
  // its spelling and makes the later "localhost" a duplicate.
  ScopedOverride upper("NO_PROXY", "Corp.lan, ,corp.LAN");
  ScopedOverride lower("no_proxy", "LOCALHOST,build.corp");
  apply_proxy_environment(std::nullopt);
  EXPECT_EQ(var("NO_PROXY"), "Corp.lan,LOCALHOST,build.corp,127.0.0.1,::1");
}

TEST_F(ProxyEnvironment, AutomaticAndSocksOnlySettingsAreExplained) {
  SystemProxySettings socks;
  socks.socks_url = "socks5h://s:1080";
  EXPECT_EQ(apply_proxy_environment(socks),
            std::vector<std::string>{"[tamsu] A SOCKS-only system proxy cannot be used consistently by all native "
                                     "Tamsu services. Configure a Web Proxy/Secure Web Proxy or launch Tamsu with "
                                     "HTTPS_PROXY."});
  EXPECT_EQ(var("HTTP_PROXY"), std::nullopt);

  // Automatic discovery alone yields one explanation. With an HTTPS address added below, that
  // address is used and the explanation becomes a second line with other words.
  SystemProxySettings pac;
  pac.auto_discovery = true;
  auto lines = apply_proxy_environment(pac);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[tamsu] System automatic proxy configuration is enabled but cannot be"));

  pac.https_url = "http://secure:3128";
  lines = apply_proxy_environment(pac);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kUsingSystem);
  EXPECT_TRUE(lines[1].starts_with("[tamsu] System automatic proxy rules are also enabled;"));
}

TEST(ProxyExceptions, TranslateToBypassEntries) {
  // Text that cannot be read as a short IPv4 range is returned unchanged and not rejected, as with
  // "10/33", "256/8" and "10..1/8". "+10.+1/+16" shows that plus signs are accepted and dropped.
  // nullopt is for blanks and for stars that are neither alone nor a leading "*." before a plain
  // name.
  struct Case {
    const char* exception;
    std::optional<std::string> entry;
  } cases[] = {
      {"*", "*"},
      {"<local>", "localhost"},
      {" *.example.com ", ".example.com"},
      {"*.", std::nullopt},
      {"*.a*.com", std::nullopt},
      {"web*.corp", std::nullopt},
      {"", std::nullopt},
      {"10/8", "10.0.0.0/8"},
      {"+10.+1/+16", "10.1.0.0/16"},
      {"10/33", "10/33"},
      {"10/", "10/"},
      {"10/+", "10/+"},
      {"256/8", "256/8"},
      {"10..1/8", "10..1/8"},
      {"host.corp", "host.corp"},
      {"192.168.1.1", "192.168.1.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(translate_proxy_exception(c.exception), c.entry) << c.exception;
}

// GSettings with the memory backend (set for this program before GIO starts).
TEST(GnomeProxySettings, ManualAndAutomaticModesAreRead) {
  // GLib ends the program if this schema is not installed, so the test needs the desktop's schemas
  // on the machine.
  GSettings* root = g_settings_new("org.gnome.system.proxy");
  GSettings* http = g_settings_get_child(root, "http");
  GSettings* https = g_settings_get_child(root, "https");
  GSettings* socks = g_settings_get_child(root, "socks");
  g_settings_set_string(root, "mode", "manual");
  g_settings_set_string(http, "host", "proxy.corp");
  g_settings_set_int(http, "port", 8080);
  g_settings_set_string(https, "host", "::1");
  g_settings_set_int(https, "port", 3128);
  g_settings_set_string(socks, "host", "socks.corp");
  // A host with port 0 is an enabled proxy that cannot be used: its address stays empty and
  // `invalid` is set, while the HTTP and HTTPS addresses are still read.
  g_settings_set_int(socks, "port", 0);
  // g_settings_set_strv finds the end of the list by its null pointer.
  const gchar* ignore[] = {"localhost", "*.corp", nullptr};
  g_settings_set_strv(root, "ignore-hosts", ignore);

  auto read = read_system_proxy_settings();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->http_url, "http://proxy.corp:8080");
  EXPECT_EQ(read->https_url, "http://[::1]:3128");
  EXPECT_EQ(read->socks_url, std::nullopt);
  EXPECT_TRUE(read->invalid);
  EXPECT_EQ(read->exceptions, (std::vector<std::string>{"localhost", "*.corp"}));
  EXPECT_FALSE(read->auto_config || read->auto_discovery);

  // The manual hosts and the bad SOCKS port are still stored. In this mode they are ignored, so
  // the address and the `invalid` mark both disappear.
  g_settings_set_string(root, "mode", "auto");
  g_settings_set_string(root, "autoconfig-url", "http://wpad/proxy.pac");
  read = read_system_proxy_settings();
  EXPECT_EQ(read->http_url, std::nullopt);
  EXPECT_FALSE(read->invalid);
  EXPECT_TRUE(read->auto_config);
  // The stored values outlive these objects within the program, so the mode is put back for
  // whatever reads it next.
  g_settings_set_string(root, "mode", "none");
  g_settings_set_string(root, "autoconfig-url", "");
  g_object_unref(socks);
  g_object_unref(https);
  g_object_unref(http);
  g_object_unref(root);
}

}  // namespace
}  // namespace tamsu::desktop::platform
