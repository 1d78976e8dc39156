#pragma once
// The native window on SDL2. Operations SDL2 cannot perform report an error text
// ("... is not supported by the SDL window layer"), which the viewport code logs.

#include <SDL2/SDL_mouse.h>
#include <SDL2/SDL_video.h>

#include <array>
#include <memory>
#include <string>

#include "client/core/base/result.hpp"
#include "input_bridge/native_window.hpp"
#include "input_bridge/viewport.hpp"

namespace qm::input {

class SdlWindow final : public NativeWindow {
 public:
  explicit SdlWindow(SDL_Window* window) : window_(window) {}
  ~SdlWindow() override;
  SdlWindow(const SdlWindow&) = delete;
  SdlWindow& operator=(const SdlWindow&) = delete;

  SDL_Window* sdl() const { return window_; }

  PhysicalSize inner_size() const override;
  double scale_factor() const override;
  std::optional<PhysicalRect> inner_rect() const override;
  std::optional<PhysicalRect> outer_rect() const override;
  std::optional<PhysicalSize> monitor_size() const override;
  std::string title() const override;
  std::optional<bool> is_minimized() const override;
  bool is_maximized() const override;
  // As the window manager holds the window, where one runs; else as SDL asked.
  bool is_fullscreen() const override;
  bool has_focus() const override;
  bool right_alt_is_altgr() const override;

  void set_cursor_visible(bool visible) override;
  void set_cursor_icon(CursorIcon icon) override;
  void set_ime_allowed(bool allowed) override;
  void set_ime_cursor_area(float x, float y, float w, float h) override;
  WindowOpError open_url(const std::string& url) override;

  void set_title(const std::string& title) override;
  WindowOpError set_transparent(bool transparent) override;
  void set_visible(bool visible) override;
  WindowOpError start_drag() override;
  void set_outer_position(PhysicalPos pos) override;
  std::optional<PhysicalSize> request_inner_size(PhysicalSize size) override;
  void set_min_inner_size(std::optional<PhysicalSize> size) override;
  void set_max_inner_size(std::optional<PhysicalSize> size) override;
  WindowOpError set_resize_increments(std::optional<PhysicalSize> size) override;
  WindowOpError begin_resize(ResizeDirection direction) override;
  void set_resizable(bool resizable) override;
  WindowOpError enable_buttons(bool close, bool minimize, bool maximize) override;
  void set_minimized(bool minimized) override;
  void set_maximized(bool maximized) override;
  void set_fullscreen(bool fullscreen) override;
  void set_decorations(bool decorations) override;
  WindowOpError set_window_level(WindowLevel level) override;
  WindowOpError set_icon(const IconData* icon) override;
  WindowOpError set_ime_purpose(ImePurpose purpose) override;
  void focus_window() override;
  WindowOpError request_user_attention(UserAttention attention) override;
  WindowOpError set_theme(SystemTheme theme) override;
  WindowOpError set_content_protected(bool on) override;
  WindowOpError set_cursor_position(PhysicalPos pos) override;
  WindowOpError set_cursor_grab(CursorGrab grab) override;
  WindowOpError set_cursor_hittest(bool hittest) override;

 private:
  // Physical pixels -> SDL window units.
  int to_units(double px) const;
  // Whether SDL has asked for full screen (and believes the window there).
  bool asked_fullscreen() const;

  SDL_Window* window_;
  std::array<SDL_Cursor*, SDL_NUM_SYSTEM_CURSORS> cursors_{};
};

// The SDL system cursor that stands in for a shape.
SDL_SystemCursor sdl_cursor_for(CursorIcon icon);

// What draws the GUI into the window: OpenGL, which needs a window made for it, or the
// CPU, which writes the pixels of a plain window of the screen's default visual.
enum class GuiRenderer { OpenGl, Cpu };

// Creates the window from the settings for `renderer`, then applies the settings'
// geometry at the window's real scale. SDL video must be initialised.
Result<std::unique_ptr<SdlWindow>, std::string> open_viewport_window(const ToolkitContext& toolkit,
                                                                     const ViewportSettings& settings,
                                                                     GuiRenderer renderer);

// Sets the icon from RGBA data; empty data sets none. A rejected icon is a warning.
void set_icon_from_pixel_data(SDL_Window* window, const IconData& icon);

}  // namespace qm::input
