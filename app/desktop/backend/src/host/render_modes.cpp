/*
 * Decides from the GL renderer's name whether the windows keep accelerated compositing and overlay
 * scrollbars; both are given up only for a software renderer.
 */
#include "render_modes.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace tamsu::desktop::host {

// Matches by lower-cased substring, so "llvmpipe (LLVM 15.0.6, 256 bits)" is found despite its
// version text.
bool is_software_renderer(std::string_view renderer) {
  std::string lower(renderer);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::array<std::string_view, 5> kSoftware = {"llvmpipe", "softpipe", "swrast", "software rasterizer",
                                                                "basic render driver"};
  return std::any_of(kSoftware.begin(), kSoftware.end(),
                     [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

RenderModes choose_render_modes(RendererProbe& probe,
                                const std::function<std::optional<std::string>(const std::string&)>& env) {
  RenderModes modes;
  const std::optional<std::string> renderer = probe.renderer();
  if (!renderer || !is_software_renderer(*renderer)) return modes;
  // Only the variable's presence counts, not its value: true leaves the policy to WebKit, which
  // reads the variable itself.
  modes.accelerated_compositing = env("WEBKIT_DISABLE_COMPOSITING_MODE") || env("WEBKIT_FORCE_COMPOSITING_MODE");
  modes.overlay_scrolling = env("GTK_OVERLAY_SCROLLING").has_value();
  return modes;
}

}  // namespace tamsu::desktop::host
