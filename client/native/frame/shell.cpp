#include "client/native/frame/shell.hpp"

#include <SDL2/SDL.h>
#include <imgui.h>

#include <chrono>
#include <memory>

#include "client/core/base/log.hpp"
#include "client/native/frame/frame_loop.hpp"
#include "client/native/frame/frame_pacing.hpp"
#include "client/native/frame/frame_waiter.hpp"
#include "client/native/frame/renderer_choice.hpp"
#include "client/native/frame/window_clipboard.hpp"
#include "client/native/frame/painted_window.hpp"
#include "client/native/ui/desktop_texture.hpp"
#include "client/native/ui/fonts.hpp"
#include "client/native/ui/textures.hpp"
#include "input_bridge/imgui_feed.hpp"
#include "input_bridge/input_bridge.hpp"
#include "input_bridge/sdl_window.hpp"

namespace qm::native {

namespace {

log::Level sdl_level(SDL_LogPriority p) {
  switch (p) {
    case SDL_LOG_PRIORITY_VERBOSE: return log::Level::Trace;
    case SDL_LOG_PRIORITY_DEBUG: return log::Level::Debug;
    case SDL_LOG_PRIORITY_INFO: return log::Level::Info;
    case SDL_LOG_PRIORITY_WARN: return log::Level::Warn;
    default: return log::Level::Error;
  }
}

void sdl_log_output(void*, int, SDL_LogPriority priority, const char* message) {
  log::event(sdl_level(priority), "sdl", message ? message : "");
}

// The time between two pictures of the display the window opened on.
std::chrono::microseconds display_refresh(SDL_Window* window) {
  SDL_DisplayMode mode{};
  const int display = SDL_GetWindowDisplayIndex(window);
  const int hz = display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 ? mode.refresh_rate : 0;
  const auto period = refresh_period(hz);
  log::info("quillmarsh::frame", "frames paced to the display", {{"refresh_hz", hz}, {"period_us", period.count()}});
  return period;
}

// SDL's video, started with the hints and OpenGL attributes the shell needs.
Result<void, std::string> start_sdl_video() {
  // Touches drive the pointer through the bridge, not through SDL's emulated mouse.
  SDL_SetHint(SDL_HINT_TOUCH_MOUSE_EVENTS, "0");
  SDL_SetHint(SDL_HINT_MOUSE_TOUCH_EVENTS, "0");
  // The first click on an unfocused window acts as well as focusing it.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  bridge_sdl_log();
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return Err{std::string("cannot start SDL video: ") + SDL_GetError()};
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  return {};
}

// Ends SDL once everything made with it is gone (declared first, it goes last).
struct SdlVideo {
  SdlVideo() = default;
  SdlVideo(const SdlVideo&) = delete;
  SdlVideo& operator=(const SdlVideo&) = delete;
  ~SdlVideo() { SDL_Quit(); }
};

// Dear ImGui's context with the client's fonts, for as long as the shell runs.
struct ImGuiSession {
  ImGuiContext* context;
  ImGuiSession() : context((IMGUI_CHECKVERSION(), ImGui::CreateContext())) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    ui::load_fonts(io);
  }
  ImGuiSession(const ImGuiSession&) = delete;
  ImGuiSession& operator=(const ImGuiSession&) = delete;
  ~ImGuiSession() { ImGui::DestroyContext(context); }
};

// The window-input bridge, told the window's scale and the largest texture.
input::InputBridgeState open_bridge(input::ImGuiFeeder& feeder, const input::SdlWindow& window,
                                    std::uint32_t max_texture_side) {
  input::BridgeOptions options;
  options.native_pixels_per_point = static_cast<float>(window.scale_factor());
  options.max_texture_side = max_texture_side;
  return input::new_input_bridge(feeder, options, make_window_clipboard());
}

// The glyph finder wakes the loop while it runs, and nothing once it is gone.
struct GlyphWaker {
  explicit GlyphWaker(const std::shared_ptr<FrameWaiter>& waker) {
    ui::set_glyph_waker([waker] { waker->wake(); });
  }
  ~GlyphWaker() { ui::set_glyph_waker(nullptr); }
  GlyphWaker(const GlyphWaker&) = delete;
  GlyphWaker& operator=(const GlyphWaker&) = delete;
};

// Textures the app drops on its way out are deleted while their painter is still there.
struct DeleteQueuedTextures {
  GuiTextures& textures;
  ~DeleteQueuedTextures() { (void)textures.delete_queued(); }  // the desktop texture is gone already
};

}  // namespace

void bridge_sdl_log() {
  SDL_LogSetOutputFunction(&sdl_log_output, nullptr);
  // Let SDL format only what the filter would write.
  SDL_LogPriority lowest = SDL_LOG_PRIORITY_CRITICAL;
  const std::pair<log::Level, SDL_LogPriority> levels[] = {{log::Level::Trace, SDL_LOG_PRIORITY_VERBOSE},
                                                           {log::Level::Debug, SDL_LOG_PRIORITY_DEBUG},
                                                           {log::Level::Info, SDL_LOG_PRIORITY_INFO},
                                                           {log::Level::Warn, SDL_LOG_PRIORITY_WARN},
                                                           {log::Level::Error, SDL_LOG_PRIORITY_ERROR}};
  for (const auto& [lvl, prio] : levels) {
    if (log::enabled(lvl, "sdl")) {
      lowest = prio;
      break;
    }
  }
  SDL_LogSetAllPriority(lowest);
}

Result<void, std::string> run_native(const input::ViewportSettings& window_settings, const AppCreator& create_app) {
  // Each resource is released when it goes out of scope, in the reverse order: the app
  // (and with it the runtime) first, then the GUI's own resources, SDL last.
  if (auto started = start_sdl_video(); !started.ok()) return started;
  const SdlVideo sdl;
  const ImGuiSession imgui;
  input::ImGuiFeeder feeder(imgui.context);

  const char* driver = SDL_GetCurrentVideoDriver();
  auto opened = open_painted_window(feeder, window_settings, choose_renderer_here(driver ? driver : ""));
  if (!opened.ok()) return Err{opened.error()};
  PaintedWindow painted = std::move(opened).value();
  input::SdlWindow& window = *painted.window;
  WindowPainter& painter = *painted.painter;

  input::InputBridgeState bridge = open_bridge(feeder, window, painter.textures().max_side());
  GuiTextures textures(painter.textures());
  const DeleteQueuedTextures delete_queued{textures};
  DesktopTexture desktop_texture(textures);
  if (painted.desktop) desktop_texture.set_pixel_memory(painted.desktop->pixel_memory());

  // Any thread may ask for a frame: the loop's sleep ends at once.
  // Shared: a thread that outlives the loop may still ask, and then nothing happens.
  const auto waker = std::make_shared<FrameWaiter>(window.sdl());
  ShellContext shell{[waker] { waker->wake(); }};
  // Glyphs found for the fonts are taken at the next frame.
  const GlyphWaker glyph_waker(waker);
  const std::unique_ptr<ClientApp> app = create_app(shell);

  FrameLoop({feeder, window, bridge, textures, desktop_texture, painted.desktop.get(), *waker, painter, *app},
            display_refresh(window.sdl()))
      .run();
  return {};
}

}  // namespace qm::native
