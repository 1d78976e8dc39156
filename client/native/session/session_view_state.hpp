#pragma once
// What the session view keeps from frame to frame, as part of the published session:
// the display texture, the fit and zoom choices, and the input state it compares each
// frame's input with. All of it is touched on the GUI thread only, under the UiState
// lock; a new session starts from these initial values.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "client/core/rfb/framebuffer.hpp"
#include "client/native/session/gui_texture.hpp"
#include "client/native/session/key_activity.hpp"
#include "input_bridge/input_event.hpp"

namespace qm::native {

// How the remote desktop is fitted into the panel. Only OneToOne (zoom and pan) behaves
// differently; the other four fit the whole desktop into the panel.
enum class DisplayMode : std::uint8_t { Balanced = 0, SharpText = 1, LowBandwidth = 2, FitToWindow = 3, OneToOne = 4 };

std::string_view display_mode_label(DisplayMode mode);
std::string_view display_mode_description(DisplayMode mode);

// The order of the buttons of the zoom and display controls.
inline constexpr std::array<DisplayMode, 5> kDisplayModeButtons = {
    DisplayMode::SharpText, DisplayMode::Balanced, DisplayMode::LowBandwidth, DisplayMode::FitToWindow,
    DisplayMode::OneToOne};

// The remote desktop size last asked for, or found close enough to the remote size.
struct SizeRequest {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  friend bool operator==(const SizeRequest&, const SizeRequest&) = default;
};

// A key the workspace was sent down and not yet up: the keysym it went as, and the key
// here whose release sends its release (by the key's place on the keyboard where known);
// none for the modifier keys, which follow the modifier flags.
struct HeldKey {
  std::optional<input::Key> key;
  std::uint32_t keysym = 0;
  friend bool operator==(const HeldKey&, const HeldKey&) = default;
};

struct SessionViewState {
  std::optional<GuiTexture> texture;  // "quillmarsh.viewer", created on the first draw
  input::Vec2 pan{0.0f, 0.0f};        // points; OneToOne only
  float zoom = 1.0f;                  // 1 to 4; OneToOne only
  DisplayMode display_mode = DisplayMode::SharpText;
  float wheel_remainder = 0.0f;       // scroll points not yet sent as wheel clicks
  std::optional<SizeRequest> last_size_request;
  input::Modifiers seen_modifiers;    // the modifiers held here, as last seen
  std::vector<HeldKey> keys_down;     // what the workspace has down, in the order pressed
  bool key_text_taken = false;        // the last key press went out as a key: its text is not typed too
  bool ime_allowed = false;           // the view had keyboard focus last frame
  std::uint8_t last_buttons = 0;      // pointer button mask last sent
  std::map<std::uint64_t, input::Vec2> touches;  // live touches, for two-finger panning
  KeyActivity key_activity;           // what the keyboard sent, for the log's counts
};

}  // namespace qm::native
