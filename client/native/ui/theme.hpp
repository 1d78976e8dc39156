#pragma once
// The client's palette and the light theme built from it, applied at the start of every
// frame. Colours are sRGB and drawn as they are.

#include <imgui.h>

#include <cstdint>

namespace qm::native::ui {

constexpr ImU32 rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
  return (static_cast<ImU32>(a) << IM_COL32_A_SHIFT) | (static_cast<ImU32>(b) << IM_COL32_B_SHIFT) |
         (static_cast<ImU32>(g) << IM_COL32_G_SHIFT) | (static_cast<ImU32>(r) << IM_COL32_R_SHIFT);
}

inline constexpr ImU32 kInk = rgba(0x13, 0x21, 0x1c);     // body text
inline constexpr ImU32 kLine = rgba(0xdf, 0xe8, 0xe3);    // outlines
inline constexpr ImU32 kTint = rgba(0xee, 0xf5, 0xf1);    // faint fills
inline constexpr ImU32 kPaper = rgba(0xfb, 0xfd, 0xfb);   // panels, light text on dark
inline constexpr ImU32 kAccent = rgba(0x15, 0x55, 0x3d);  // notices, links, hover
inline constexpr ImU32 kDeep = rgba(0x0f, 0x3b, 0x2a);    // titles, primary buttons, header
inline constexpr ImU32 kAlert = rgba(0xa1, 0x3b, 0x2a);   // errors
inline constexpr ImU32 kAmber = rgba(0xb7, 0x83, 0x2f);   // notes, warnings
inline constexpr ImU32 kBlack = rgba(0, 0, 0);

// Outline widths of the widget states, in points.
inline constexpr float kOutlineInactive = 1.5f;
inline constexpr float kOutlineHovered = 1.5f;
inline constexpr float kOutlineActive = 2.0f;

// The GUI's style, with the palette's light visuals (every frame).
void apply_theme();

}  // namespace qm::native::ui
