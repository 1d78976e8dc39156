#pragma once
// The window-input bridge, input half: SDL events -> the ordered per-frame input list.
//
// The shell calls, on the GUI thread:
//   new_input_bridge            once, when the window exists (at trace level it names
//                               the keys outside the key set, then never again);
//   translate_window_event      for every SDL event, repainting when asked;
//   refresh_viewport_info, then gather_frame_input, once a frame before the GUI runs;
//   apply_platform_output and apply_viewport_command after the frame (other headers).
//
// One behaviour is ours: the paste shortcut with no text on the clipboard becomes a
// press of the Paste key, which the session view takes as "paste the clipboard's files".

#include <SDL2/SDL_events.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "client/core/base/time.hpp"
#include "input_bridge/clipboard.hpp"
#include "input_bridge/input_event.hpp"
#include "input_bridge/native_window.hpp"

namespace qm::input {

struct EventResponse {
  bool consumed = false;  // the GUI took the event
  bool repaint = false;   // the window should be redrawn
  friend bool operator==(const EventResponse&, const EventResponse&) = default;
};

struct ImeArea {
  float x = 0, y = 0, w = 0, h = 0;  // physical pixels
  friend bool operator==(const ImeArea&, const ImeArea&) = default;
};

struct InputBridgeState {
  RawInput pending;
  std::optional<std::uint64_t> touch_pointer_id;
  BridgeClipboard clipboard;
  Instant start_time;
  ToolkitContext* toolkit = nullptr;  // outlives the bridge
  ViewportId viewport_id = kRootViewport;
  std::optional<Vec2> pointer_pos;  // points; none while the pointer is outside
  std::optional<ImeArea> ime_area;
  bool ime_enabled_sent = false;
  bool ime_allowed = false;
  std::optional<CursorIcon> cursor_icon;
  // The last event was a key press that was a shortcut. SDL delivers a press's text as
  // the event right after it (on X11 both come from one KeyPress), and a shortcut's own
  // text is not typed.
  bool shortcut_pressed = false;
  // The right Alt key is held down as AltGr: it picks characters and counts as no Alt.
  bool altgr_down = false;
};

struct BridgeOptions {
  ViewportId viewport_id = kRootViewport;
  std::optional<float> native_pixels_per_point;
  std::optional<Theme> theme;
  std::optional<std::size_t> max_texture_side;
};

InputBridgeState new_input_bridge(ToolkitContext& toolkit, const BridgeOptions& options,
                                  std::unique_ptr<SystemClipboard> clipboard);

// Pixels per point: the toolkit's zoom factor times the window's scale factor.
float pixels_per_point(const InputBridgeState& state, const NativeWindow& window);

EventResponse translate_window_event(InputBridgeState& state, const NativeWindow& window, const SDL_Event& event);

RawInput gather_frame_input(InputBridgeState& state, const NativeWindow& window);

}  // namespace qm::input
