#pragma once
// How the windows draw, chosen from the GL renderer WebKit's drawing gets.
//
// WebKit composites a page through GL. With a GPU that is cheap; without one
// (a virtual machine, a remote desktop, an older laptop, Xvfb) the GL is
// Mesa's software renderer, and every caret blink and every frame of an
// overlay scrollbar's fade recomposites the whole window on the processor: a
// focused composer then costs a tenth of a core and a pointer moved into the
// transcript seconds of processor. On a software renderer the windows draw
// without accelerated compositing and with classic scrollbars; the user's own
// WebKit and GTK variables keep the last word.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamsu::desktop::host {

// The port to the platform's GL: the renderer a GL context made the way
// WebKit's drawing makes its own reports ("llvmpipe (LLVM 15.0.6, 256
// bits)", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)"), or nothing when no
// context can be made.
class RendererProbe {
 public:
  virtual ~RendererProbe() = default;
  virtual std::optional<std::string> renderer() = 0;
};

// The probe over EGL: a surfaceless context on the platform's default device,
// as WebKit's web process renders.
std::unique_ptr<RendererProbe> egl_renderer_probe();

// Whether `renderer` draws on the processor (Mesa's llvmpipe, softpipe and
// swrast, Windows' basic render driver under WSL).
bool is_software_renderer(std::string_view renderer);

struct RenderModes {
  // False: WebKit never composites through GL (its hardware-acceleration
  // policy "never"); true: WebKit's own policy.
  bool accelerated_compositing = true;
  // False: the windows' scrollbars are always shown instead of fading in over
  // the content (GTK's overlay scrolling off); true: GTK's own setting.
  bool overlay_scrolling = true;
};

// The modes for the renderer `probe` reports (none: WebKit's and GTK's own
// choices kept). Each
// mode the user named by its variable (`env` reads one) stays WebKit's and
// GTK's to honour: WEBKIT_DISABLE_COMPOSITING_MODE or
// WEBKIT_FORCE_COMPOSITING_MODE for compositing, GTK_OVERLAY_SCROLLING for
// the scrollbars.
RenderModes choose_render_modes(RendererProbe& probe,
                                const std::function<std::optional<std::string>(const std::string&)>& env);

}  // namespace tamsu::desktop::host
