/*
 * Turns each ImGui frame into pixels without a GPU and copies just the repainted rectangles to the
 * X window. draw() cuts the damage into bands, rasterises each into the shared image and records
 * in drawn_ where every rectangle lies; present() hands those records to put() and empties them. A
 * frame of several bands puts all but the last from within draw(), so draw() must be followed by
 * present() for the rest to show. Font texels arrive separately through FontTexels, which writes
 * into the same textures_ that the rasteriser samples.
 */
#include "client/native/frame/cpu_painter.hpp"

#include <algorithm>
#include <cstdint>

#include "client/core/base/log.hpp"
#include "client/native/frame/cpu_raster.hpp"
#include "client/native/ui/fonts.hpp"

namespace qm::native {

namespace {

constexpr std::string_view kTarget = "quillmarsh::present";
constexpr int kMaxSide = static_cast<int>(XImageBuffer::kMaxSide);

// The rectangles to draw, cut to the window and to pieces no side of which passes an
// image's, in bands of pieces stacked one under another: each band fits one image of no
// more pixels than the window has.
std::vector<std::vector<PixelRect>> bands_of(const Damage& area, const PixelRect& window) {
  std::vector<PixelRect> rects;
  for (const PixelRect& r : area.rects()) {
    if (const PixelRect c = intersection(r, window); !c.empty()) rects.push_back(c);
  }
  if (rects.empty()) return {};
  // Overlapping rectangles are drawn as their bounds when stacking them would need more
  // than the window.
  long long width = 0, height = 0;
  // In a 1000x800 window, rectangles of 600x500 and 900x450 would stack to 900x950, or 855000
  // pixels against 800000, so their bounds are drawn instead.
  for (const PixelRect& r : rects) width = std::max<long long>(width, r.width()), height += r.height();
  if (width * height > window.area()) rects = {intersection(area.bounds(), window)};

  // A rectangle two and a half sides wide gives three pieces across, the last one narrower.
  std::vector<PixelRect> pieces;
  for (const PixelRect& r : rects) {
    for (int y = r.y0; y < r.y1; y += kMaxSide) {
      for (int x = r.x0; x < r.x1; x += kMaxSide) {
        pieces.push_back({x, y, std::min(x + kMaxSide, r.x1), std::min(y + kMaxSide, r.y1)});
      }
    }
  }
  int widest = 0;
  for (const PixelRect& p : pieces) widest = std::max(widest, p.width());
  // A band is as wide as its widest piece, so the window's area over that width bounds its rows:
  // 800000 pixels at a width of 400 allow 2000, or kMaxSide if that is less.
  const long long most_rows = std::clamp<long long>(window.area() / std::max(widest, 1), 1, kMaxSide);
  std::vector<std::vector<PixelRect>> bands(1);
  long long rows = 0;
  for (const PixelRect& p : pieces) {
    // The empty check lets a new band take its first piece whatever its height, so no band is left
    // empty.
    if (!bands.back().empty() && rows + p.height() > most_rows) {
      bands.emplace_back();
      rows = 0;
    }
    bands.back().push_back(p);
    rows += p.height();
  }
  return bands;
}

}  // namespace

CpuPainter::CpuPainter(XWindow& window) : window_(window), image_(window) {
  ImGuiIO& io = ImGui::GetIO();
  io.BackendRendererName = "quillmarsh_cpu";
  // Draw commands may start anywhere in their list's vertices: large lists keep 16-bit indices.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  // The atlas at one byte a texel; glyphs are oversampled horizontally and drawn at half
  // their atlas width: filtered.
  unsigned char* alpha = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsAlpha8(&alpha, &width, &height);
  font_.name = textures_.create_texels(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), alpha,
                                       CpuTexels::Format::Alpha8, true);
  io.Fonts->SetTexID(imgui_texture_id(font_.name));
  ui::release_font_sources(*io.Fonts);
  log::info(kTarget, "GUI frames drawn on the CPU present their changed area");
}

CpuPainter::~CpuPainter() {
  // The ImGui context must still exist here, so the painter has to go before it does.
  ImGuiIO& io = ImGui::GetIO();
  io.BackendRendererName = nullptr;
  io.BackendFlags &= ~ImGuiBackendFlags_RendererHasVtxOffset;
}

// The atlas grows downwards only; the width stays as created.
void CpuPainter::FontTexels::grow(int, int height) {
  textures_.extend(name, static_cast<std::uint32_t>(std::max(height, 0)));
}

void CpuPainter::FontTexels::write(int x, int y, int width, int height, const std::uint8_t* alpha) {
  if (x < 0 || y < 0 || width <= 0 || height <= 0) return;
  textures_.write(name,
                  {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(width),
                   static_cast<std::uint32_t>(height)},
                  alpha, static_cast<std::uint32_t>(width), TexelOrder::Rgba);
}

void CpuPainter::FontTexels::grow_colour(int width, int height) {
  if (width <= 0 || height <= 0) return;
  // The first call fixes the width and creates the texture without texels; later calls change only
  // the height.
  if (colour_name == 0) {
    colour_name = textures_.create_texels(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), nullptr,
                                          CpuTexels::Format::Rgba8, true);
  } else {
    textures_.extend(colour_name, static_cast<std::uint32_t>(height));
  }
}

void CpuPainter::FontTexels::write_colour(int x, int y, int width, int height, const std::uint8_t* rgba) {
  // Colour glyphs written before grow_colour() has made their texture are dropped.
  if (colour_name == 0 || x < 0 || y < 0 || width <= 0 || height <= 0) return;
  textures_.write(colour_name,
                  {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(width),
                   static_cast<std::uint32_t>(height)},
                  rgba, static_cast<std::uint32_t>(width), TexelOrder::Rgba);
}

void CpuPainter::draw(ImDrawData& draw, const Damage& changed, const PixelRect& window, bool whole) {
  if (font_.colour_name != 0) {
    ui::route_colour_glyphs(draw, imgui_texture_id(font_.name), imgui_texture_id(font_.colour_name));
  }
  Damage area;
  if (whole) {
    area.add(window);
  } else {
    area = changed;
  }
  // Records of a frame that was never presented go, because the image they point into is about to
  // be drawn over.
  drawn_.clear();
  const auto bands = bands_of(area, window);
  // cpu_draw asks again when a command's texture differs from the previous one's, and skips
  // commands whose texture has no readable texels.
  const CpuTextureLookup lookup = [this](ImTextureID id) { return textures_.texels(texture_name(id)); };
  for (std::size_t b = 0; b < bands.size(); ++b) {
    if (b > 0) put(std::exchange(drawn_, {}));  // the image is needed again
    int width = 0, height = 0;
    for (const PixelRect& r : bands[b]) width = std::max(width, r.width()), height += r.height();
    // drawn_ is already empty at this point, so after a failure present() puts nothing. The
    // warning is logged once in the painter's life.
    if (!image_.ensure(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), true)) {
      if (!failed_before_) log::warn(kTarget, "no image to draw the window into", {{"width", width}, {"height", height}});
      failed_before_ = true;
      return;
    }
    const WindowImage img = *image_.pixels();
    // The desktop is sampled from the framebuffer, which the reader writes meanwhile.
    const auto locks = textures_.lock_views();
    // Rectangles of 30 and 20 rows start at image rows 0 and 30. Each canvas carries its window
    // origin, so cpu_draw works in window coordinates throughout.
    int y = 0;
    for (const PixelRect& r : bands[b]) {
      const CpuCanvas canvas{img.data + static_cast<std::size_t>(y) * img.stride, r.x0, r.y0, r.width(), r.height(),
                             img.stride};
      cpu_draw(draw, canvas, r, kClearColour, lookup);
      drawn_.push_back({r, y});
      y += r.height();
    }
  }
}

void CpuPainter::put(const std::vector<Piece>& pieces) {
  // With nothing drawn, the wait for the server is skipped too.
  if (pieces.empty()) return;
  for (const Piece& p : pieces) {
    image_.put(0, p.image_y, p.at.x0, p.at.y0, static_cast<std::uint32_t>(p.at.width()),
               static_cast<std::uint32_t>(p.at.height()));
  }
  // The image is ours again once the server has read it.
  window_.sync();
}

void CpuPainter::present() { put(std::exchange(drawn_, {})); }

void CpuPainter::release_unused(const DesktopDamage&) {
  const std::size_t bytes = image_.bytes();
  // Call this only after present(): records left in drawn_ would refer to an image that is gone.
  // The next draw() gets one again through ensure().
  image_.release();
  if (released_before_) return;
  log::info(kTarget, "drawing image given back while the window shows the desktop", {{"bytes", bytes}});
  released_before_ = true;
}

}  // namespace qm::native
