// The renderer probe's EGL form.
#define EGL_NO_X11
#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include "render_modes.hpp"

namespace tamsu::desktop::host {
namespace {

// The display WebKit's web process renders on when the window system gives
// it no device of its own: Mesa's surfaceless platform (a GPU's render node
// if there is one, else the software renderer); another vendor's default
// display otherwise.
EGLDisplay open_display() {
  EGLDisplay display = EGL_NO_DISPLAY;
  if (epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless"))
    display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY) display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  return display;
}

class EglRendererProbe final : public RendererProbe {
 public:
  std::optional<std::string> renderer() override {
    if (!epoxy_has_egl()) return std::nullopt;
    EGLDisplay display = open_display();
    EGLint major = 0, minor = 0;
    if (display == EGL_NO_DISPLAY || eglInitialize(display, &major, &minor) != EGL_TRUE) return std::nullopt;
    std::optional<std::string> name;
    if (epoxy_has_egl_extension(display, "EGL_KHR_surfaceless_context") &&
        epoxy_has_egl_extension(display, "EGL_KHR_no_config_context") && eglBindAPI(EGL_OPENGL_ES_API) == EGL_TRUE) {
      const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
      EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
      if (context != EGL_NO_CONTEXT) {
        if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) == EGL_TRUE) {
          if (const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) name = text;
          eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        eglDestroyContext(display, context);
      }
    }
    eglTerminate(display);
    eglReleaseThread();
    return name;
  }
};

}  // namespace

std::unique_ptr<RendererProbe> egl_renderer_probe() { return std::make_unique<EglRendererProbe>(); }

}  // namespace tamsu::desktop::host
