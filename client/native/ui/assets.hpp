#pragma once
// What the client carries inside its binary: DejaVu Sans regular and bold, and the logo
// (a 512 x 512 PNG used as the window icon and drawn on the screens).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "client/core/base/result.hpp"

namespace qm::native {

std::span<const std::uint8_t> font_regular_ttf();
std::span<const std::uint8_t> font_bold_ttf();
std::span<const std::uint8_t> logo_png();

struct RgbaImage {
  std::vector<std::uint8_t> pixels;  // 4 bytes a pixel, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Decodes a PNG into 8-bit RGBA; images wider or taller than `max_side` are refused
// before anything is allocated for them.
Result<RgbaImage, std::string> decode_png_rgba(std::span<const std::uint8_t> png, std::uint32_t max_side = 4096);

// The embedded logo, decoded. It is built in, so a failure is a panic:
// "logo PNG must decode: ...".
RgbaImage decode_logo();

}  // namespace qm::native
