#pragma once
// The private display's screen watched from outside every program on it, as
// a screen recorder sees it: the X server reports each area drawn (its
// damage), the area is read back and set beside what the screen held, and
// only pixels that differ make a change, so a repaint of the same pixels or
// a page change that draws nothing is not one.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tamsu::desktop {

class ScreenChanges {
 public:
  struct Change {
    double at;       // wall clock, ms, when the server reported the drawing
    int x, y, w, h;  // the pixels that differ, their bounding box
    bool varied;     // the area drawn holds more than one colour (text, not a plain fill)
  };

  explicit ScreenChanges(const std::string& display) {
    display_ = XOpenDisplay(display.c_str());
    if (!display_) throw std::runtime_error("cannot open the display " + display);
    int error_base = 0;
    if (!XDamageQueryExtension(display_, &damage_event_, &error_base)) {
      XCloseDisplay(display_);
      throw std::runtime_error("the display has no damage extension");
    }
    root_ = DefaultRootWindow(display_);
    width_ = DisplayWidth(display_, DefaultScreen(display_));
    height_ = DisplayHeight(display_, DefaultScreen(display_));
    shadow_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), 0);
    read_back(0, 0, width_, height_, 0);
    {
      std::lock_guard lock(mutex_);
      changes_.clear();
    }
    damage_ = XDamageCreate(display_, root_, XDamageReportNonEmpty);
    XFlush(display_);
    thread_ = std::thread([this] { run(); });
  }
  ~ScreenChanges() {
    stop_ = true;
    thread_.join();
    XDamageDestroy(display_, damage_);
    XCloseDisplay(display_);
  }
  ScreenChanges(const ScreenChanges&) = delete;
  ScreenChanges& operator=(const ScreenChanges&) = delete;

  // The changes reported from `from` to `to` (wall clock, ms).
  std::vector<Change> between(double from, double to) const {
    std::lock_guard lock(mutex_);
    std::vector<Change> out;
    for (const auto& c : changes_)
      if (c.at >= from && c.at <= to) out.push_back(c);
    return out;
  }

 private:
  static double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  // The server's clock: CLOCK_MONOTONIC in ms, in the 32 bits of an X time.
  static std::uint32_t monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(now.tv_nsec) / 1000000u);
  }

  void run() {
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    while (!stop_) {
      if (XPending(display_) == 0) {
        ::poll(&p, 1, 20);
        continue;
      }
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != damage_event_ + XDamageNotify) continue;
      // The server's time of the drawing (its monotonic clock in ms), not when this thread got to it.
      const double at = wall_ms() - static_cast<double>(static_cast<std::uint32_t>(
                                        monotonic_ms() - reinterpret_cast<const XDamageNotifyEvent&>(event).timestamp));
      // Everything drawn since the last read, taken at once: the damage is empty again and reports the next.
      const XserverRegion parts = XFixesCreateRegion(display_, nullptr, 0);
      XDamageSubtract(display_, damage_, None, parts);
      int count = 0;
      XRectangle* rects = XFixesFetchRegion(display_, parts, &count);
      for (int i = 0; i < count; ++i) read_back(rects[i].x, rects[i].y, rects[i].width, rects[i].height, at);
      if (rects) XFree(rects);
      XFixesDestroyRegion(display_, parts);
    }
  }

  // Reads an area of the screen into the shadow, noting a change when any pixel differs.
  void read_back(int x, int y, int w, int h, double at) {
    x = std::max(x, 0);
    y = std::max(y, 0);
    w = std::min(w, width_ - x);
    h = std::min(h, height_ - y);
    if (w <= 0 || h <= 0) return;
    XImage* image =
        XGetImage(display_, root_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!image) return;
    // Xvfb's 24-bit screens hold 32 bits a pixel; read them in place rather than a call each.
    const auto pixel_at = [image](int col, int row) {
      if (image->bits_per_pixel == 32)
        return reinterpret_cast<const std::uint32_t*>(image->data + row * image->bytes_per_line)[col] & 0xffffffu;
      return static_cast<std::uint32_t>(XGetPixel(image, col, row) & 0xffffff);
    };
    int left = w, top = h, right = -1, bottom = -1;
    const std::uint32_t first = pixel_at(0, 0);
    bool varied = false;
    for (int row = 0; row < h; ++row) {
      std::uint32_t* line =
          &shadow_[static_cast<std::size_t>(y + row) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)];
      for (int col = 0; col < w; ++col) {
        const std::uint32_t pixel = pixel_at(col, row);
        varied = varied || pixel != first;
        if (pixel == line[col]) continue;
        line[col] = pixel;
        left = std::min(left, col);
        right = std::max(right, col);
        top = std::min(top, row);
        bottom = std::max(bottom, row);
      }
    }
    XDestroyImage(image);
    if (right < 0) return;
    std::lock_guard lock(mutex_);
    changes_.push_back({at, x + left, y + top, right - left + 1, bottom - top + 1, varied});
  }

  Display* display_ = nullptr;
  Window root_ = 0;
  Damage damage_ = 0;
  int damage_event_ = 0;
  int width_ = 0, height_ = 0;
  std::vector<std::uint32_t> shadow_;  // the screen as last read, 0xRRGGBB
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Change> changes_;
  std::thread thread_;
};

}  // namespace tamsu::desktop
