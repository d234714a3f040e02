#pragma once
// The web context every window of the application shares (main thread only).

#include <string_view>

#include <webkit2/webkit2.h>

namespace tamsu::desktop::shell {

// The scheme of the application's bundled files beside its pages' own.
inline constexpr std::string_view kAssetScheme = "tamsu-asset";

// Sets up what the context keeps and trusts: the windows show only the
// application's own pages, which hold their pictures and data themselves
// (the transcript's bounded preview cache among them), so WebKit keeps no
// resource, decoded picture or page beyond what a page holds; the
// application's and the assets' schemes are secure and CORS-enabled.
void configure_web_context(WebKitWebContext* context);

}  // namespace tamsu::desktop::shell
