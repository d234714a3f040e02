/*
 * Opens the media preview window and later reveals it, as two commands tied together by a request
 * id. Opening checks the id and payload, replaces any earlier preview under the same label, and
 * creates the new window hidden, with the id in its URL and the payload in its initialization
 * script. Revealing compares the id with the window's current URL, so a late call for a replaced
 * preview fails instead of showing the wrong one.
 */
#include "tamsu/desktop/windows/media_preview_window.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tamsu/core/http/url_coding.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/shell/main_thread.hpp"

namespace tamsu::desktop::windows {

namespace {

constexpr std::string_view kInvalidRequest = "Invalid media preview request";
// Must stay the same as the parameter name written out in media_preview_url, or no window would
// match its request.
constexpr std::string_view kQueryKey = "mediaPreviewRequest";

[[noreturn]] void fail(std::string_view sentence) { throw std::runtime_error(std::string(sentence)); }

}  // namespace

// Only ASCII letters, digits and hyphens pass, and an empty id is refused, so an accepted id means
// the same in a URL without escaping.
bool valid_request_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Puts the id in as it is, so it must have passed valid_request_id.
std::string media_preview_url(std::string_view id) {
  return "tamsu://localhost/index.html?mediaPreview=1&mediaPreviewRequest=" + std::string(id);
}

// The payload's JSON text serves directly as a JavaScript expression. dump throws if a string in
// it is not valid UTF-8.
std::string media_preview_initialization_script(const nlohmann::json& payload) {
  return "window.__TAMSU_ATTACHMENT_MEDIA_PAYLOAD__ = " + payload.dump() +
         ";window.__TAMSU_ATTACHMENT_MEDIA_NATIVE_MATERIAL__ = true;";
}

// A missing theme, one that is not a string, or any other word follows the system.
shell::WindowTheme media_preview_theme(const nlohmann::json& payload) {
  if (!payload.is_object()) return shell::WindowTheme::System;
  const auto it = payload.find("theme");
  if (it == payload.end() || !it->is_string()) return shell::WindowTheme::System;
  const auto& theme = it->get_ref<const std::string&>();
  if (theme == "dark") return shell::WindowTheme::Dark;
  if (theme == "light") return shell::WindowTheme::Light;
  return shell::WindowTheme::System;
}

shell::WindowSpec media_preview_window_spec(std::string_view id, std::string_view title,
                                            const nlohmann::json& payload) {
  shell::WindowSpec spec;
  spec.label = std::string(kMediaPreviewLabel);
  spec.url = media_preview_url(id);
  const std::string_view trimmed = core::text::trim(title);
  // A title of nothing but whitespace counts as missing.
  spec.title = std::string(trimmed.empty() ? kMediaPreviewDefaultTitle : trimmed);
  spec.theme = media_preview_theme(payload);
  spec.width = 1080;
  spec.height = 760;
  spec.min_width = 520;
  spec.min_height = 360;
  spec.centered = true;
  spec.resizable = true;
  spec.decorated = true;
  spec.transparent = true;
  // Stays hidden until reveal_window shows it.
  spec.visible = false;
  spec.initialization_script = media_preview_initialization_script(payload);
  return spec;
}

bool url_names_request(std::string_view url, std::string_view id) {
  const auto question = url.find('?');
  if (question == std::string_view::npos) return false;
  std::string_view query = url.substr(question + 1);
  // Cuts off the fragment, which would otherwise stick to the last value:
  // "mediaPreviewRequest=a-1#x" has to match "a-1". Without a '#', the whole query is kept.
  query = query.substr(0, query.find('#'));
  for (const auto& [name, value] : core::http::form_pairs(query)) {
    if (name == kQueryKey && value == id) return true;
  }
  return false;
}

namespace {

asio::awaitable<nlohmann::json> open_window(const shell::CommandCall& call) {
  const auto args = call.args();
  const std::string id = args.string("requestId");
  const std::string title = args.string("title");
  const nlohmann::json payload = args.value("payload").to_tree();

  if (!valid_request_id(id)) fail(kInvalidRequest);
  // The payload names its request too, and that must be a string equal to the argument, so one
  // request's content cannot open under another's id.
  const auto member = payload.is_object() ? payload.find("requestId") : payload.end();
  if (!payload.is_object() || member == payload.end() || !member->is_string() || *member != id) {
    fail("Media preview payload does not match its request");
  }
  shell::WindowSpec spec = media_preview_window_spec(id, title, payload);

  shell::App& app = call.app();
  // Closing the old window and creating the new one are a single main-thread step, since both use
  // the same label. If the old one cannot be destroyed, nothing is created.
  auto step = [&app, spec = std::move(spec)]() -> shell::WindowResult {
    if (app.window(kMediaPreviewLabel) != nullptr) {
      if (auto error = app.destroy_window(kMediaPreviewLabel)) return error;
    }
    return app.create_window(spec);
  };
  const auto answer = co_await shell::run_on_main(app.main_thread(), std::move(step));
  // Two layers: an empty answer means the step was interrupted, while an answer holding a value
  // carries the window error. A present but empty result is success.
  if (!answer) fail("Media preview window update was interrupted.");
  if (*answer) fail(**answer);
  co_return nullptr;
}

void reveal_window(const shell::CommandCall& call, shell::CommandReply reply) {
  const std::string id = call.args().string("requestId");
  if (!valid_request_id(id)) fail(kInvalidRequest);
  shell::Window* window = call.app().window(kMediaPreviewLabel);
  if (window == nullptr) fail("Media preview window is unavailable");
  std::string url;
  if (auto error = window->current_url(url)) fail(*error);
  // Checked before show, so a mismatch leaves the window as it was.
  if (!url_names_request(url, id)) fail("Media preview request does not match the current window");
  if (auto error = window->show()) fail(*error);
  if (auto error = window->focus()) fail(*error);
  reply.resolve_null();
}

}  // namespace

void register_media_preview_commands(shell::CommandRegistry& registry) {
  registry.add_async(shell::CommandOwner::Windows, "desktop_open_media_preview_window", open_window);
  registry.add_sync(shell::CommandOwner::Windows, "desktop_reveal_media_preview_window", reveal_window);
}

}  // namespace tamsu::desktop::windows
