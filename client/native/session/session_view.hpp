#pragma once
// The remote desktop as the user sees it, minus the drawing: the session screen
// (screens/session_screen.cpp) allocates the view's area, draws the texture and reports what
// the toolkit saw; everything decided here is a plain function of that, so it is tested
// without a window.
//
// Once per frame, on the GUI thread, under the UiState lock:
//   1. update_view_texture: the framebuffer's changed parts reach the display texture
//      (only the dirty rectangles while the size stays);
//   2. the available area, and in all-screens mode the monitor layout;
//   3. desktop_size_step (desktop_size.hpp) may queue a SetDesktopSize, once the server
//      has said it takes them;
//   4. the GUI layer draws: place_image (this screen) or screen_slices (all screens);
//   5. view_input: focus and input method, zoom and pinch pan, pointer, wheel, keyboard,
//      all queued to the RFB writer without waiting.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "client/core/rfb/framebuffer.hpp"
#include "client/native/session/gui_texture.hpp"
#include "client/native/platform/monitor_layout.hpp"
#include "client/native/session/screen_mode.hpp"
#include "client/native/session/session_view_state.hpp"
#include "input_bridge/input_event.hpp"
#include "input_bridge/viewport.hpp"

namespace qm::rfb {
struct RfbSessionHandle;
struct RfbStats;
}  // namespace qm::rfb

namespace qm::native {

inline constexpr std::string_view kViewerTextureName = "quillmarsh.viewer";
inline constexpr float kMinZoom = 1.0f;
inline constexpr float kMaxZoom = 4.0f;
inline constexpr float kWheelClickPoints = 14.0f;
inline constexpr int kMaxWheelClicksPerFrame = 8;
// A wheel notch reported in lines is one click's worth of points, so one local notch
// scrolls the workspace by one notch.
inline constexpr float kWheelPointsPerLine = kWheelClickPoints;
// Ctrl+wheel zooms: each point of scrolling multiplies the zoom by e^(1/200), and a
// notch counts as 50 points for that.
inline constexpr float kZoomPointsPerLine = 50.0f;

// ---------------------------------------------------------------------------------
// Texture upload.

// What the view needs of the window's painter: RGBA textures with nearest-neighbour
// filtering, clamped edges and no mipmaps, made whole and then told what changed. The GUI
// layer implements it over the painter's textures; tests record the calls. Each call comes
// with the framebuffer locked: its pixels may be read during the call; an uploader that
// reads them later keeps the shared framebuffer and locks it again.
class TextureUploader {
 public:
  virtual ~TextureUploader() = default;
  // A new texture of the framebuffer's size holding all of its pixels.
  virtual std::optional<GuiTexture> create(const rfb::SharedFramebuffer& fb) = 0;
  // `parts` of the framebuffer (inside it, no two overlapping) changed and the texture,
  // which has the framebuffer's size, is to show them: held until the window takes them,
  // written into the texture or put on the window from the framebuffer.
  virtual void hold_changes(GuiTexture& texture, const rfb::SharedFramebuffer& fb,
                            std::span<const rfb::DirtyRect> parts) = 0;
  // Where the framebuffer's pixels are best kept for this uploader (memory the window
  // system reads straight from); none: where they are.
  virtual rfb::PixelAllocator pixel_memory() const { return {}; }
};

struct FramebufferSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// First in a frame, under the framebuffer's mutex: when the framebuffer changed or there
// is no texture yet, hands the uploader the whole buffer (no texture, another size, or no
// dirty rectangle; a new texture's framebuffer first moves into the uploader's memory) or
// the dirty rectangles that lie wholly inside it, joined so that no pixel comes twice;
// clears `changed` and `dirty` and stores the time taken in `texture_upload_us`. Returns
// the framebuffer's size.
FramebufferSize update_view_texture(const rfb::SharedFramebuffer& fb, std::optional<GuiTexture>& texture,
                                    TextureUploader& uploader, rfb::RfbStats& stats);

// ---------------------------------------------------------------------------------
// Geometry.

// The panel's available size: each component at least 1, NaN becomes 1.
input::Vec2 available_area(input::Vec2 raw);

// The zoom a OneToOne view uses: the stored zoom when finite, clamped to 1..4, else 1.
float effective_zoom(float zoom);

// Half the image's excess over the available area, per component (0 when it fits).
input::Vec2 pan_limit(input::Vec2 image, input::Vec2 available);
input::Vec2 clamp_pan(input::Vec2 pan, input::Vec2 limit);

// Where the image of a this-screen view goes, relative to the allocated corner.
struct ImagePlacement {
  input::Vec2 size;    // S
  input::Vec2 offset;  // O
};
// None when nothing can be drawn (empty framebuffer or infinite area).
std::optional<ImagePlacement> place_image(DisplayMode mode, input::Vec2 available, FramebufferSize fb, float zoom,
                                          input::Vec2 pan);

// One textured rectangle of an all-screens view.
struct ScreenSlice {
  input::Rect dest;
  input::Rect uv;
  friend bool operator==(const ScreenSlice&, const ScreenSlice&) = default;
};
// Each monitor shows its own slice of the remote desktop, at the monitor's place in the
// allocated area `area` scaled to `available`; without a layout, the whole desktop is
// stretched over the area.
std::vector<ScreenSlice> screen_slices(input::Rect area, input::Vec2 available, const MonitorLayout* layout,
                                       FramebufferSize fb);

// ---------------------------------------------------------------------------------
// Pointer mapping.

struct RemotePoint {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  friend bool operator==(const RemotePoint&, const RemotePoint&) = default;
};

// This screen: the position's place in the image rectangle, scaled to the framebuffer
// (the right and bottom edges give the width and height themselves).
RemotePoint map_to_image(input::Vec2 pos, input::Rect image, FramebufferSize fb);
// All screens with a layout: the monitor under the position (or the last one whose
// columns hold it), then the position in that monitor's slice. None when no monitor
// holds it.
std::optional<RemotePoint> map_to_monitors(input::Vec2 pos, input::Rect area, input::Vec2 available,
                                           const MonitorLayout& layout);

// ---------------------------------------------------------------------------------
// Zoom, pan and wheel.

// Multiplies the zoom by `delta` (pinch or Ctrl+wheel) and clamps the pan to the new
// zoom. Returns false, changing nothing, for a non-finite delta or one within 0.001 of 1.
bool apply_zoom_delta(SessionViewState& view, float delta, input::Vec2 available, FramebufferSize fb);
// Two-finger panning: adds the translation and clamps the pan.
void apply_pan_delta(SessionViewState& view, input::Vec2 delta, input::Vec2 available, FramebufferSize fb);
// The zoom of the "-" and "+" controls: times `factor`, clamped to 1..4 (non-finite: 1).
float step_zoom(float zoom, float factor);
// Ctrl+0, the reset control and a display mode choice.
void reset_zoom(SessionViewState& view);

// Scroll points into wheel clicks: positive clicks scroll up. At most 8 a frame; the
// rest stays in the remainder for the next frames.
int wheel_clicks(float& remainder, float dy);

// ---------------------------------------------------------------------------------
// Keyboard.

// A pasted text that is a file list as a file manager puts it on the clipboard: a first
// line "copy" or "cut" (any case) or a file URI, and every further non-empty line a file
// URI. A text that merely contains such a line is text.
bool is_file_list_paste(std::string_view text);

struct KeyboardOutcome {
  bool paste_requested = false;  // a file-paste gesture was seen
  bool zoom_reset = false;       // Ctrl+0
  std::optional<double> counts_due_in;  // seconds until the held key counts are logged
};

struct KeyboardFrame {
  const std::vector<input::InputEvent>* events = nullptr;
  input::Modifiers modifiers;  // held at the end of the frame
  bool focused = false;        // the view has keyboard focus
  bool other_widget_typing = false;  // a text field of the client holds the keyboard
  // A file paste can happen: the session takes files from the clipboard (paste-in and
  // upload granted). Otherwise a file-list paste is sent as the text it is.
  bool file_paste_possible = false;
  double time = 0.0;  // the frame's time in seconds, for the log's key counts
  // The letters the client takes as its own shortcuts with Ctrl, Alt and Shift held
  // this frame (the session's windows, disconnect): never the workspace's.
  std::vector<input::Key> shortcut_keys;
};

// Modifier changes, named keys, chords, typed and committed text and the clipboard
// shortcuts, in the order the events came. Modifier changes carried by the events are
// sent before the event itself, so a shortcut typed within one frame keeps its order.
// Every key the workspace was sent down goes up again: on its release here, whatever the
// modifiers are by then, and all of them at once when the window loses the keyboard (a
// modifier still held then goes down again before the next key that goes out with it)
// or the session ends (release_held_keys). The client's own shortcuts (Ctrl+0, the
// session's) never reach the workspace and release nothing there: the modifiers held with
// them stay down in the workspace until they are let go here. The log gets counts by kind at most every ten seconds
// (key_activity.hpp), never a line per key.
KeyboardOutcome keyboard_step(const rfb::RfbSessionHandle& rfb, SessionViewState& view, const KeyboardFrame& frame);

// Sends the release of every key the workspace has down: when the session ends here.
void release_held_keys(const rfb::RfbSessionHandle& rfb, SessionViewState& view);

// ---------------------------------------------------------------------------------
// The input half of one frame.

struct ViewInteraction {
  input::Rect rect;              // the allocated area (R)
  input::Rect image;             // this screen: the image rectangle (corner + O, size S)
  bool hovered = false;
  bool clicked = false;          // primary click this frame
  bool dragged = false;          // an interaction that started on the view goes on
  std::optional<input::Vec2> hover_pos;     // while hovered
  std::optional<input::Vec2> interact_pos;  // of an interaction that started on the view
  std::uint8_t buttons = 0;      // held: 1 primary, 2 middle, 4 secondary
  bool other_widget_typing = false;
  bool file_paste_possible = false;
  std::vector<input::Key> shortcut_keys;  // see KeyboardFrame
};

struct ViewFrameResult {
  bool paste_requested = false;
  bool focused = false;
  bool repaint = false;
  std::optional<std::chrono::milliseconds> repaint_after;  // a frame then, for the key counts
  std::vector<input::ViewportCommand> commands;  // input-method settings for the window
};

struct ViewGeometry {
  ScreenMode screen_mode = ScreenMode::ThisScreen;
  input::Vec2 available;
  FramebufferSize fb;
  const MonitorLayout* layout = nullptr;  // all screens only
};

// After the view drew: focus and input method, zoom, pinch pan, pointer, wheel,
// keyboard, in that order.
ViewFrameResult view_input(const rfb::RfbSessionHandle& rfb, SessionViewState& view, const ViewGeometry& geometry,
                           const ViewInteraction& interaction, const input::RawInput& input);

}  // namespace qm::native
