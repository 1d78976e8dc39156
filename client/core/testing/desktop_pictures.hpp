#pragma once
// Photo-like pictures on a test's X desktop (an Xvnc): ImageMagick's plasma fractal,
// which compresses about as badly as a photo does, drawn straight onto the root window
// through Xlib; and a desktop that changes every second.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

struct _XDisplay;

namespace qm::testing {

// A `width` × `height` plasma fractal as RGB bytes (3 a pixel), `seed` choosing which;
// made in `work_dir`. Empty when ImageMagick failed.
std::vector<std::uint8_t> plasma_picture(unsigned width, unsigned height, unsigned seed, const std::string& work_dir);

// Draws on the root window of one X display.
class RootPainter {
 public:
  explicit RootPainter(const std::string& display);
  ~RootPainter();
  RootPainter(const RootPainter&) = delete;
  RootPainter& operator=(const RootPainter&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  // Draws `rgb` (`width` × `height`, 3 bytes a pixel) with its top left at (x, y), and
  // waits until the server has drawn it.
  void put(std::span<const std::uint8_t> rgb, unsigned width, unsigned height, int x, int y);

 private:
  _XDisplay* dpy_ = nullptr;
  std::vector<std::uint8_t> pixels_;  // the last picture, as the server takes it
};

// Once a second, the next of `patches` (each `width` × `height` RGB) drawn in the middle
// of a `screen_width` × `screen_height` desktop, until destroyed.
class ChangingDesktop {
 public:
  ChangingDesktop(const std::string& display, unsigned screen_width, unsigned screen_height,
                  std::vector<std::vector<std::uint8_t>> patches, unsigned width, unsigned height);
  ~ChangingDesktop();
  ChangingDesktop(const ChangingDesktop&) = delete;
  ChangingDesktop& operator=(const ChangingDesktop&) = delete;

  std::uint64_t changes() const { return changes_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> changes_{0};
  std::thread thread_;
};

}  // namespace qm::testing
