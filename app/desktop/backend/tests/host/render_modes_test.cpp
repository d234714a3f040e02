// How the windows draw, by the renderer the platform's GL reports and the
// user's variables.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "host/render_modes.hpp"
#include "tamsu/core/env.hpp"

namespace tamsu::desktop::host {
namespace {

// Reports a fixed renderer, or none (no GL context could be made), as the
// real probe does; counts its asks.
class FakeRendererProbe final : public RendererProbe {
 public:
  explicit FakeRendererProbe(std::optional<std::string> name) : name_(std::move(name)) {}
  std::optional<std::string> renderer() override {
    ++asked;
    return name_;
  }
  int asked = 0;

 private:
  std::optional<std::string> name_;
};

TEST(RenderModes, ASoftwareRendererDrawsWithoutCompositingOrOverlayScrollbarsUnlessTheUserSaysSo) {
  struct Case {
    const char* what;
    std::optional<std::string> renderer;
    std::map<std::string, std::string> env;
    bool compositing, overlay;
  };
  const Case cases[] = {
      {"a GPU", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", {}, true, true},
      {"a GPU of another vendor", "NVIDIA GeForce RTX 3060/PCIe/SSE2", {}, true, true},
      {"no GL at all", std::nullopt, {}, true, true},
      {"llvmpipe", "llvmpipe (LLVM 15.0.6, 256 bits)", {}, false, false},
      {"softpipe", "softpipe", {}, false, false},
      {"classic swrast", "Software Rasterizer", {}, false, false},
      {"WSL's basic driver", "D3D12 (Microsoft Basic Render Driver)", {}, false, false},
      {"compositing disabled by the user",
       "llvmpipe (LLVM 15.0.6, 256 bits)",
       {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
       true,
       false},
      {"compositing forced by the user",
       "llvmpipe (LLVM 15.0.6, 256 bits)",
       {{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}},
       true,
       false},
      {"overlay scrolling named by the user",
       "llvmpipe (LLVM 15.0.6, 256 bits)",
       {{"GTK_OVERLAY_SCROLLING", "1"}},
       false,
       true},
      {"both named",
       "llvmpipe",
       {{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}, {"GTK_OVERLAY_SCROLLING", "0"}},
       true,
       true},
      {"a GPU with the user's variables",
       "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)",
       {{"GTK_OVERLAY_SCROLLING", "0"}},
       true,
       true},
  };
  for (const Case& c : cases) {
    FakeRendererProbe probe(c.renderer);
    const auto env = [&](const std::string& name) -> std::optional<std::string> {
      const auto found = c.env.find(name);
      return found == c.env.end() ? std::nullopt : std::optional(found->second);
    };
    const RenderModes modes = choose_render_modes(probe, env);
    EXPECT_EQ(modes.accelerated_compositing, c.compositing) << c.what;
    EXPECT_EQ(modes.overlay_scrolling, c.overlay) << c.what;
    EXPECT_EQ(probe.asked, 1) << c.what;
  }
}

// The real probe reports the renderer Mesa gives a context: made to draw on
// the processor, its software renderer, which the rule above takes as one.
TEST(RenderModes, TheEglProbeReportsMesasSoftwareRendererWhenToldToUseIt) {
  const core::env::ScopedOverride software("LIBGL_ALWAYS_SOFTWARE", "1");
  const auto renderer = egl_renderer_probe()->renderer();
  ASSERT_TRUE(renderer.has_value()) << "no GL context could be made";
  EXPECT_TRUE(is_software_renderer(*renderer)) << *renderer;
}

}  // namespace
}  // namespace tamsu::desktop::host
