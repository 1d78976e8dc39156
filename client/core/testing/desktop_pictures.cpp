/*
 * Makes test pictures, paints them on an X root window and reads a change counter back from a
 * screen. ChangingDesktop runs a thread that draws through its own RootPainter and can add a band
 * coloured by counter_colour. CounterReader finds that band under magenta on a display and decodes
 * one of its pixels with counter_of_colour, so the two colour functions must stay inverses of each
 * other, modulo 512. Pictures are passed around as RGB, while pixels sent to or read from X are
 * four bytes with blue first.
 */
#include "client/core/testing/desktop_pictures.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "client/core/testing/xvnc.hpp"

namespace qm::testing {

// Seed and size are both in the file name, so different pictures can share a work directory
// without overwriting each other.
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
  // The rgb: format has no header, so a complete file is exactly three bytes a pixel; a missing or
  // truncated one yields an empty result.
  if (rgb.size() != std::size_t{width} * height * 3) return {};
  return rgb;
}

std::vector<std::uint8_t> magenta_picture(unsigned width, unsigned height) {
  std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3, 0);
  for (std::size_t i = 0; i < rgb.size(); i += 3) rgb[i] = rgb[i + 2] = 255;
  return rgb;
}

RootPainter::RootPainter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}

RootPainter::~RootPainter() {
  if (dpy_ != nullptr) XCloseDisplay(dpy_);
}

// Does nothing without a display or when `rgb` is too short for the given size. A longer buffer is
// accepted and its tail ignored.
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
  // Waits for the server to process the request, so a time taken after put() returns is not
  // earlier than the drawing.
  XSync(dpy_, False);
  // XDestroyImage would otherwise free the data pointer, which belongs to the pixels_ vector.
  image->data = nullptr;  // the pixels are ours
  XDestroyImage(image);
}

// For example, 10 is octal 012, so its digits from the lowest are 2, 1, 0 and the colour is (80,
// 48, 16).
std::array<std::uint8_t, 3> counter_colour(std::uint64_t count) {
  const auto level = [&](unsigned digit) { return static_cast<std::uint8_t>(16 + 32 * ((count >> (3 * digit)) & 7)); };
  return {level(0), level(1), level(2)};
}

std::optional<std::uint32_t> counter_of_colour(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::uint32_t count = 0;
  unsigned digit = 0;
  for (const std::uint8_t v : {r, g, b}) {
    const int d = (v - 16 + 16) / 32;  // the nearest level
    // Accepts 10 either side of a level and rejects the gap between levels: 118 reads as digit 3
    // (level 112), but 128 is 16 away from 144 and fails. Plain magenta fails too, as 255 is 15
    // from 240 and 0 is 16 from 16, so it can't pass for a count.
    if (std::abs(v - (16 + 32 * d)) > 10) return std::nullopt;
    count |= static_cast<std::uint32_t>(d) << (3 * digit++);
  }
  return count;
}

CounterReader::CounterReader(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}

CounterReader::~CounterReader() {
  if (dpy_ != nullptr) XCloseDisplay(dpy_);
}

// Returns four bytes a pixel with no row padding, or an empty vector if the image can't be fetched
// or isn't 32 bits a pixel. The display must be open, which count() checks first.
std::vector<std::uint8_t> CounterReader::pixels(int x, int y, unsigned width, unsigned height) {
  XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, width, height, AllPlanes, ZPixmap);
  if (img == nullptr) return {};
  std::vector<std::uint8_t> out;
  if (img->bits_per_pixel == 32) {
    out.resize(std::size_t{width} * height * 4);
    for (unsigned r = 0; r < height; ++r) {
      // Copied row by row because the image's stride, bytes_per_line, may be larger than the row's
      // pixels.
      std::memcpy(out.data() + std::size_t{r} * width * 4, img->data + std::size_t{r} * img->bytes_per_line,
                  std::size_t{width} * 4);
    }
  }
  XDestroyImage(img);
  return out;
}

std::optional<std::pair<int, int>> CounterReader::find_band() {
  const int sw = DisplayWidth(dpy_, DefaultScreen(dpy_));
  const int sh = DisplayHeight(dpy_, DefaultScreen(dpy_));
  const auto all = pixels(0, 0, static_cast<unsigned>(sw), static_cast<unsigned>(sh));
  if (all.empty()) return std::nullopt;
  // Blue, green, red in memory.
  const auto at = [&](int x, int y) { return &all[(std::size_t(y) * sw + x) * 4]; };
  // Thresholds rather than exact values, so magenta slightly altered by lossy encoding still
  // matches.
  const auto magenta = [](const std::uint8_t* p) { return p[0] > 224 && p[1] < 32 && p[2] > 224; };
  constexpr int kRun = 64;
  std::optional<std::pair<int, int>> last;  // the middle of a run on the lowest row with one
  // Stopping three rows short of the bottom keeps the sample below the run inside the screen.
  for (int y = 0; y + 3 < sh; ++y) {
    int run = 0;
    for (int x = 0; x < sw; ++x) {
      run = magenta(at(x, y)) ? run + 1 : 0;
      if (run < kRun) continue;
      // Later rows overwrite earlier ones, which leaves the lowest. A run covering x = 0 to 63 is
      // complete at x = 63 and gives column 31.
      last = std::pair{x - kRun / 2, y};
      break;
    }
  }
  if (!last) return std::nullopt;
  // Three rows further down gets past an edge blurred by scaling. If the colour there is no count,
  // the band isn't showing yet and the search fails.
  const std::uint8_t* below = at(last->first, last->second + 3);
  if (!counter_of_colour(below[2], below[1], below[0])) return std::nullopt;
  return std::pair{last->first, last->second + 3};
}

std::optional<std::uint32_t> CounterReader::count() {
  if (dpy_ == nullptr) return std::nullopt;
  // The whole screen is searched only until the band is found; after that each call fetches a
  // single pixel at the remembered place.
  if (!at_) at_ = find_band();
  if (!at_) return std::nullopt;
  const auto px = pixels(at_->first, at_->second, 1, 1);
  if (px.empty()) return std::nullopt;
  return counter_of_colour(px[2], px[1], px[0]);
}

ChangingDesktop::ChangingDesktop(const std::string& display, unsigned screen_width, unsigned screen_height,
                                 std::vector<std::vector<std::uint8_t>> patches, unsigned width, unsigned height,
                                 std::chrono::milliseconds period, bool counted) {
  thread_ = std::thread([this, display, screen_width, screen_height, patches = std::move(patches), width, height,
                         period, counted] {
    // Opened inside the thread, so this X connection is used by no other thread.
    RootPainter painter(display);
    if (!painter.ok() || patches.empty()) return;
    const int x = static_cast<int>(screen_width - width) / 2;
    const int y = static_cast<int>(screen_height - height) / 2;
    std::vector<std::uint8_t> band;
    auto next = std::chrono::steady_clock::now();
    for (std::size_t n = 0; !stop_.load(); ++n) {
      painter.put(patches[n % patches.size()], width, height, x, y);
      // Below the patch and drawn after it: a server sends an update's rectangles from the
      // top down, and a viewer draws each as it arrives, so one that shows the count has
      // the whole change.
      if (counted) {
        // Changes are numbered from 1, matching drawn_at(): the first pass, n = 0, paints the
        // colour for 1.
        const auto colour = counter_colour(n + 1);
        band.resize(std::size_t{screen_width} * kCounterBand * 3);
        for (std::size_t i = 0; i < band.size(); i += 3) std::copy(colour.begin(), colour.end(), band.begin() + i);
        painter.put(band, screen_width, kCounterBand, 0, static_cast<int>(screen_height - kCounterBand));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        drawn_.push_back(std::chrono::steady_clock::now());
      }
      // Raised after the time is stored, so a caller that sees changes() return n can already get
      // drawn_at(n).
      changes_.fetch_add(1);
      // Added to the planned time, not the current one, so drawing time doesn't stretch the
      // period; a late change is followed by the next without a wait.
      next += period;
      while (!stop_.load() && std::chrono::steady_clock::now() < next) {
        // Short sleeps let the destructor's stop request be noticed within a few milliseconds,
        // even with a long period.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  });
}

std::optional<std::chrono::steady_clock::time_point> ChangingDesktop::drawn_at(std::uint64_t n) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (n == 0 || n > drawn_.size()) return std::nullopt;
  return drawn_[n - 1];
}

ChangingDesktop::~ChangingDesktop() {
  // Must come before the join, since the drawing loop ends only on this flag.
  stop_.store(true);
  thread_.join();
}

}  // namespace qm::testing
