#pragma once
// Photo-like pictures on a test's X desktop (an Xvnc): ImageMagick's plasma fractal,
// which compresses about as badly as a photo does, drawn straight onto the root window
// through Xlib; and a desktop that changes every second (or as often as asked), whose
// changes a viewer's picture can count.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct _XDisplay;

namespace qm::testing {

// A `width` × `height` plasma fractal as RGB bytes (3 a pixel), `seed` choosing which;
// made in `work_dir`. Empty when ImageMagick failed.
std::vector<std::uint8_t> plasma_picture(unsigned width, unsigned height, unsigned seed, const std::string& work_dir);

// A `width` × `height` picture of plain magenta, as RGB bytes: a desktop whose full
// picture costs next to nothing, on which CounterReader finds a counted band.
std::vector<std::uint8_t> magenta_picture(unsigned width, unsigned height);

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

// A desktop's change counter as a colour, for a viewer's picture to tell which change it
// shows: the count's three lowest octal digits, one a channel, 16 to 240 in steps of 32
// (so a lossy encoding's small errors and a scaled picture's blending inside a plain
// area read back the same). Counts repeat after 512.
std::array<std::uint8_t, 3> counter_colour(std::uint64_t count);
// The count (modulo 512) a colour shows; nothing for a colour that is not one of them.
std::optional<std::uint32_t> counter_of_colour(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// Reads the count a viewer's screen shows of a counted desktop (ChangingDesktop below) on
// plain magenta: the band is looked for once, just below the lowest long magenta run on the
// screen (wherever the viewer's window puts the desktop, at whatever scale), then read there.
class CounterReader {
 public:
  explicit CounterReader(const std::string& display);
  ~CounterReader();
  CounterReader(const CounterReader&) = delete;
  CounterReader& operator=(const CounterReader&) = delete;

  // Nothing until the band shows.
  std::optional<std::uint32_t> count();

 private:
  std::vector<std::uint8_t> pixels(int x, int y, unsigned width, unsigned height);
  std::optional<std::pair<int, int>> find_band();

  _XDisplay* dpy_ = nullptr;
  std::optional<std::pair<int, int>> at_;
};

// Every `period` (once a second unless told), the next of `patches` (each `width` ×
// `height` RGB) drawn in the middle of a `screen_width` × `screen_height` desktop, until
// destroyed. With `counted`, each change then paints the desktop's bottom `kCounterBand`
// rows in the colour of the number of changes so far, this one included.
class ChangingDesktop {
 public:
  static constexpr unsigned kCounterBand = 64;

  ChangingDesktop(const std::string& display, unsigned screen_width, unsigned screen_height,
                  std::vector<std::vector<std::uint8_t>> patches, unsigned width, unsigned height,
                  std::chrono::milliseconds period = std::chrono::seconds(1), bool counted = false);
  ~ChangingDesktop();
  ChangingDesktop(const ChangingDesktop&) = delete;
  ChangingDesktop& operator=(const ChangingDesktop&) = delete;

  std::uint64_t changes() const { return changes_.load(); }
  // When change `n` (from 1) was on the server's screen whole; nothing before.
  std::optional<std::chrono::steady_clock::time_point> drawn_at(std::uint64_t n) const;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> changes_{0};
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> drawn_;
  std::thread thread_;
};

}  // namespace qm::testing
