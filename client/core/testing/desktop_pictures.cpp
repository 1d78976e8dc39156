#include "client/core/testing/desktop_pictures.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "client/core/testing/xvnc.hpp"

namespace qm::testing {

std::vector<std::uint8_t> plasma_picture(unsigned width, unsigned height, unsigned seed, const std::string& work_dir) {
  const std::string path = work_dir + "/plasma-" + std::to_string(seed) + "-" + std::to_string(width) + "x" +
                           std::to_string(height) + ".rgb";
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (run_quiet({"convert", "-seed", std::to_string(seed), "-size", size, "plasma:fractal", "-depth", "8", "rgb:" + path},
                "", {}, 120) != 0) {
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> rgb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (rgb.size() != std::size_t{width} * height * 3) return {};
  return rgb;
}

RootPainter::RootPainter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}

RootPainter::~RootPainter() {
  if (dpy_ != nullptr) XCloseDisplay(dpy_);
}

void RootPainter::put(std::span<const std::uint8_t> rgb, unsigned width, unsigned height, int x, int y) {
  if (dpy_ == nullptr || rgb.size() < std::size_t{width} * height * 3) return;
  // A 24-bit TrueColor visual takes 32-bit pixels, blue in the lowest byte.
  pixels_.resize(std::size_t{width} * height * 4);
  for (std::size_t i = 0, n = std::size_t{width} * height; i < n; ++i) {
    pixels_[i * 4 + 0] = rgb[i * 3 + 2];
    pixels_[i * 4 + 1] = rgb[i * 3 + 1];
    pixels_[i * 4 + 2] = rgb[i * 3 + 0];
    pixels_[i * 4 + 3] = 0;
  }
  const int screen = DefaultScreen(dpy_);
  XImage* image = XCreateImage(dpy_, DefaultVisual(dpy_, screen), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(pixels_.data()), width, height, 32, 0);
  if (image == nullptr) return;
  XPutImage(dpy_, DefaultRootWindow(dpy_), DefaultGC(dpy_, screen), image, 0, 0, x, y, width, height);
  XSync(dpy_, False);
  image->data = nullptr;  // the pixels are ours
  XDestroyImage(image);
}

ChangingDesktop::ChangingDesktop(const std::string& display, unsigned screen_width, unsigned screen_height,
                                 std::vector<std::vector<std::uint8_t>> patches, unsigned width, unsigned height) {
  thread_ = std::thread([this, display, screen_width, screen_height, patches = std::move(patches), width, height] {
    RootPainter painter(display);
    if (!painter.ok() || patches.empty()) return;
    const int x = static_cast<int>(screen_width - width) / 2;
    const int y = static_cast<int>(screen_height - height) / 2;
    auto next = std::chrono::steady_clock::now();
    for (std::size_t n = 0; !stop_.load(); ++n) {
      painter.put(patches[n % patches.size()], width, height, x, y);
      changes_.fetch_add(1);
      next += std::chrono::seconds(1);
      while (!stop_.load() && std::chrono::steady_clock::now() < next) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  });
}

ChangingDesktop::~ChangingDesktop() {
  stop_.store(true);
  thread_.join();
}

}  // namespace qm::testing
