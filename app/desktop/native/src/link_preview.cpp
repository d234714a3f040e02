// Link previews from the platform's link-metadata service. This system has
// none, so the back end reads every preview from the page itself; the early
// answers stay as callers know them.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/native/native.h"
#include "tamsu/tools/web/url.hpp"

namespace {

bool on_main_thread() { return gettid() == getpid(); }

}  // namespace

extern "C" char* tamsu_fetch_link_preview(const char* url) {
  try {
    if (url == nullptr || on_main_thread()) return nullptr;
    auto parsed = tamsu::tools::web::Url::parse(tamsu::core::json::sanitize_utf8(url));
    if (!parsed || parsed->scheme() != "https") return nullptr;
    return nullptr;
  } catch (...) {
    return nullptr;
  }
}

extern "C" void tamsu_free_link_preview_result(char* result) { std::free(result); }
