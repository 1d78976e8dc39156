#include "client/native/frame/shell.hpp"

#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL2/SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "client/core/base/log.hpp"
#include "client/core/base/text.hpp"
#include "client/native/frame/cpu_present.hpp"
#include "client/native/frame/frame_damage.hpp"
#include "client/native/frame/frame_pacing.hpp"
#include "client/native/frame/frame_waiter.hpp"
#include "client/native/frame/gl_present.hpp"
#include "client/native/frame/renderer_choice.hpp"
#include "client/native/frame/window_clipboard.hpp"
#include "client/native/frame/x_present.hpp"
#include "client/native/ui/cpu_textures.hpp"
#include "client/native/ui/fonts.hpp"
#include "client/native/ui/gl_textures.hpp"
#include "client/native/ui/next_frame.hpp"
#include "client/native/ui/viewer_texture.hpp"
#include "input_bridge/imgui_feed.hpp"
#include "input_bridge/input_bridge.hpp"
#include "input_bridge/platform_output.hpp"
#include "input_bridge/sdl_window.hpp"

namespace qm::native {

namespace {

using Clock = std::chrono::steady_clock;

// The shell's clear colour: RGB (12, 12, 12) at alpha 180.
const ImVec4 kClearColour(12.0f / 255.0f, 12.0f / 255.0f, 12.0f / 255.0f, 180.0f / 255.0f);

// How long the desktop texture keeps its pixels while the window shows the desktop without
// OpenGL: filling it again costs one copy of the desktop on the next OpenGL frame.
constexpr auto kKeepUnusedDesktopTexture = std::chrono::seconds(2);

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

void APIENTRY gl_debug_output(GLenum source, GLenum, GLuint, GLenum severity, GLsizei length, const GLchar* message,
                              const void*) {
  std::string_view target = source == GL_DEBUG_SOURCE_SHADER_COMPILER ? "glsl"
                            : source == GL_DEBUG_SOURCE_API           ? "opengl"
                                                                      : "opengl::driver";
  log::Level level = severity == GL_DEBUG_SEVERITY_HIGH     ? log::Level::Error
                     : severity == GL_DEBUG_SEVERITY_MEDIUM ? log::Level::Warn
                     : severity == GL_DEBUG_SEVERITY_LOW    ? log::Level::Info
                                                            : log::Level::Debug;
  if (!log::enabled(level, target)) return;
  std::string text = length >= 0 ? std::string(message, static_cast<std::size_t>(length)) : std::string(message);
  log::event(level, target, text);
}

// The driver's own messages, under the targets "opengl", "opengl::driver" and "glsl".
void bridge_gl_debug_output() {
  if (SDL_GL_ExtensionSupported("GL_KHR_debug") != SDL_TRUE) return;
  auto set_callback = reinterpret_cast<PFNGLDEBUGMESSAGECALLBACKPROC>(SDL_GL_GetProcAddress("glDebugMessageCallback"));
  if (!set_callback) set_callback = reinterpret_cast<PFNGLDEBUGMESSAGECALLBACKPROC>(SDL_GL_GetProcAddress("glDebugMessageCallbackKHR"));
  if (!set_callback) return;
  glEnable(GL_DEBUG_OUTPUT);
  set_callback(&gl_debug_output, nullptr);
}

// Cut, copy and paste asked for by the GUI reach it as events with the next frame.
void apply_shell_requests(input::InputBridgeState& bridge, const input::ShellRequests& req) {
  if (req.cut) bridge.pending.events.emplace_back(input::ev::Cut{});
  if (req.copy) bridge.pending.events.emplace_back(input::ev::Copy{});
  if (req.paste) {
    // Here no text means no event: the Paste key comes only from the keyboard shortcut.
    if (auto text = input::read_clipboard_text(bridge.clipboard)) {
      std::string t = crlf_to_lf(*text);
      if (!t.empty()) bridge.pending.events.emplace_back(input::ev::Paste{std::move(t)});
    }
  }
  if (req.screenshot) log::debug("vorlink", "Screenshot requests are not supported by this renderer");
}

// A digest of what ImGui would draw: when it matches the last frame shown, and no texture
// took new pixels, rendering again would put the same image on screen.
std::uint64_t draw_digest(const ImDrawData& d) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::string_view bytes) { h = (h ^ std::hash<std::string_view>{}(bytes)) * 1099511628211ull; };
  auto mix_value = [&mix](const auto& v) { mix(std::string_view(reinterpret_cast<const char*>(&v), sizeof v)); };
  mix_value(d.DisplayPos);
  mix_value(d.DisplaySize);
  mix_value(d.FramebufferScale);
  mix_value(d.CmdListsCount);
  for (int i = 0; i < d.CmdListsCount; ++i) {
    const ImDrawList& list = *d.CmdLists[i];
    mix(std::string_view(reinterpret_cast<const char*>(list.VtxBuffer.Data),
                         static_cast<std::size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert)));
    mix(std::string_view(reinterpret_cast<const char*>(list.IdxBuffer.Data),
                         static_cast<std::size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx)));
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      mix_value(cmd.ClipRect);
      mix_value(cmd.TextureId);
      mix_value(cmd.VtxOffset);
      mix_value(cmd.IdxOffset);
      mix_value(cmd.ElemCount);
      mix_value(cmd.UserCallback);
      mix_value(cmd.UserCallbackData);
    }
  }
  return h;
}

// Whether OpenGL draws on the CPU: then a frame of a large window costs far more than
// copying the desktop's changed pixels to the window, and the window is an X window
// that plain X drawing can share with it.
bool software_renderer() {
  const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  if (!name) return false;
  const std::string_view r(name);
  return r.find("llvmpipe") != std::string_view::npos || r.find("softpipe") != std::string_view::npos ||
         r.find("swrast") != std::string_view::npos;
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

// Window events after which the window's pixels may be anything: it is drawn whole. The
// pointer entering or leaving, focus and moves change nothing on it.
bool loses_picture(std::uint8_t window_event) {
  switch (window_event) {
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_EXPOSED:
    case SDL_WINDOWEVENT_RESIZED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_MAXIMIZED:
    case SDL_WINDOWEVENT_RESTORED: return true;
    default: return false;
  }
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

// The window's OpenGL context, current on the GUI thread, with ImGui's renderer on it.
class GlRenderer {
 public:
  static Result<std::unique_ptr<GlRenderer>, std::string> open(SDL_Window* window) {
    SDL_GLContext context = SDL_GL_CreateContext(window);
    if (!context) return Err{std::string("cannot create an OpenGL context: ") + SDL_GetError()};
    SDL_GL_MakeCurrent(window, context);
    if (SDL_GL_SetSwapInterval(1) != 0) SDL_GL_SetSwapInterval(0);
    ImGui_ImplOpenGL3_Init("#version 130");
    ui::upload_font_atlas(ImGui::GetIO());
    bridge_gl_debug_output();
    return std::unique_ptr<GlRenderer>(new GlRenderer(context));
  }
  GlRenderer(const GlRenderer&) = delete;
  GlRenderer& operator=(const GlRenderer&) = delete;
  ~GlRenderer() {
    ImGui_ImplOpenGL3_Shutdown();
    SDL_GL_DeleteContext(context_);
  }

 private:
  explicit GlRenderer(SDL_GLContext context) : context_(context) {}
  SDL_GLContext context_;
};

// The GUI drawn on the CPU: its textures in this process's memory, for as long as the
// shell runs.
class CpuRenderer {
 public:
  CpuRenderer() {
    set_current_cpu_textures(&textures_);
    ImGuiIO& io = ImGui::GetIO();
    io.BackendRendererName = "quillmarsh_cpu";
    // Draw commands may start anywhere in their list's vertices: large lists keep 16-bit indices.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    ui::upload_font_atlas(io);
  }
  CpuRenderer(const CpuRenderer&) = delete;
  CpuRenderer& operator=(const CpuRenderer&) = delete;
  ~CpuRenderer() {
    set_current_cpu_textures(nullptr);
    ImGuiIO& io = ImGui::GetIO();
    io.BackendRendererName = nullptr;
    io.BackendFlags &= ~ImGuiBackendFlags_RendererHasVtxOffset;
  }
  const CpuTextures& textures() const { return textures_; }

 private:
  CpuTextures textures_;
};

// The window-input bridge, told the window's scale and the largest texture.
input::InputBridgeState open_bridge(input::ImGuiFeeder& feeder, const input::SdlWindow& window, bool opengl) {
  GLint max_texture = 16384;
  if (opengl) glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture);
  input::BridgeOptions options;
  options.native_pixels_per_point = static_cast<float>(window.scale_factor());
  if (max_texture > 0) options.max_texture_side = static_cast<std::size_t>(max_texture);
  return input::new_input_bridge(feeder, options, make_window_clipboard());
}

// Textures the app drops on its way out are deleted while OpenGL is still there.
struct DeleteQueuedTextures {
  GlTextures& textures;
  ~DeleteQueuedTextures() { textures.delete_queued(); }
};

ImTextureID texture_id(std::uint32_t name) { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(name)); }

// What the window shows, kept to compare the next picture with.
struct ShownPicture {
  std::optional<DrawnFrame> frame;
  std::optional<std::uint64_t> digest;
  bool must_render = true;  // the window's pixels may be anything: it is drawn whole
  bool desktop_before = false;  // the desktop's direct path was taken (logged once)
  Clock::time_point drawn_with_gl = Clock::now();
  bool released_before = false;  // the desktop texture gave its pixels back (logged once)
};

// Why the loop woke.
struct Wakeup {
  bool quit = false;
  bool input = false;  // an event the bridge wants a frame for
  bool woken = false;  // another thread asked for a frame
};

// The event loop: sleeps until input, a wake-up or the next frame's deadline, builds the
// frame, puts what changed on the window and works out when the next is due.
class FrameLoop {
 public:
  struct Parts {
    input::ImGuiFeeder& feeder;
    input::SdlWindow& window;
    input::InputBridgeState& bridge;
    GlTextures& textures;
    XDesktopPresenter* presenter;
    FrameWaiter& waker;
    WindowPainter& painter;
    ClientApp& app;
    bool opengl;
  };
  FrameLoop(Parts parts, std::chrono::microseconds refresh) : p_(parts), pacer_(refresh) {}

  // Until the window closes.
  void run() {
    for (;;) {
      const Wakeup w = wait_for_wakeup();
      if (w.quit) return;
      const auto started = Clock::now();
      if (!pacer_.build_now(started, w.input, w.woken)) continue;

      const input::RawInput raw = begin_frame();
      FrameContext frame{raw, p_.textures, previous_cpu_, {}, std::nullopt};
      p_.app.update_frame(frame);
      p_.textures.delete_queued();
      ImGui::Render();
      ImDrawData& draw = *ImGui::GetDrawData();
      const std::uint64_t digest = draw_digest(draw);
      const bool picture_moved = built_digest_ != digest;
      built_digest_ = digest;
      present_picture(draw, digest);
      previous_cpu_ = std::chrono::duration<float>(Clock::now() - started).count();

      if (apply_output(frame, raw)) return;
      schedule_next(started, picture_moved);
      log_frame_counts(started);
    }
  }

 private:
  // Sleeps until the next frame is due or an event or a wake-up arrives, then takes the
  // window system's events to the bridge. Rounded up: a wait cut short by a fraction of
  // a millisecond would spin until the frame is due.
  Wakeup wait_for_wakeup() {
    int wait_ms = -1;
    if (const auto due = pacer_.wake_at()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    Wakeup w;
    w.woken = p_.waker.wait(wait_ms);
    SDL_Event e;
    while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
      if (e.type == SDL_QUIT || (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE)) w.quit = true;
      if (p_.waker.take(e)) {
        w.woken = true;
      } else {
        if (e.type == SDL_WINDOWEVENT && loses_picture(e.window.event)) shown_.must_render = true;
        if (input::translate_window_event(p_.bridge, p_.window, e).repaint) w.input = true;
      }
      if (e.type == SDL_DROPFILE || e.type == SDL_DROPTEXT) SDL_free(e.drop.file);
    }
    return w;
  }

  // The frame's input, handed to ImGui, and ImGui's new frame.
  input::RawInput begin_frame() {
    input::ViewportInfo& info = p_.bridge.pending.viewports[p_.bridge.viewport_id];
    input::refresh_viewport_info(info, p_.feeder, p_.window);
    input::RawInput raw = input::gather_frame_input(p_.bridge, p_.window);
    p_.feeder.feed(raw, input::pixels_per_point(p_.bridge, p_.window));
    if (p_.opengl) ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    return raw;
  }

  // Puts the frame's changes on the window. The software renderer costs most of a frame:
  // the same picture is not drawn twice, and input that changes nothing drawn draws
  // nothing. When only the desktop's pixels changed and it shows 1:1 with nothing over
  // it, its changed parts go to the window as they are; otherwise only what differs from
  // the picture on the window is drawn with OpenGL and presented.
  void present_picture(ImDrawData& draw, std::uint64_t digest) {
    // Textures the frame wrote (a new desktop texture, the support view's picture).
    const std::vector<std::uint32_t> written = take_texture_writes();
    const bool redraw = shown_.must_render || shown_.digest != digest || !written.empty();
    DesktopDamage& damage = p_.textures.desktop_damage();
    const input::PhysicalSize size = p_.window.inner_size();
    const PixelRect window_px{0, 0, static_cast<int>(size.w), static_cast<int>(size.h)};
    bool presented = false;
    if (p_.presenter) p_.presenter->take(damage);
    if (p_.presenter && !damage.to_window.empty() && !redraw) {
      // The texture takes these parts later, when OpenGL next draws the desktop.
      auto at = find_unobstructed_desktop(draw, damage.texture, damage.width, damage.height);
      if (at && p_.presenter->present(damage, *at)) {
        if (!shown_.desktop_before) {
          log::info("quillmarsh::present", "desktop changes put straight on the window",
                    {{"shared_memory", p_.presenter->shared_memory()},
                     {"from_framebuffer", p_.presenter->from_framebuffer()}});
          shown_.desktop_before = true;
        }
        for (const rfb::DirtyRect& r : damage.to_window) {
          p_.painter.note_window_written({at->x + static_cast<int>(r.x), at->y + static_cast<int>(r.y),
                                     at->x + static_cast<int>(r.x + r.width), at->y + static_cast<int>(r.y + r.height)});
        }
        presented = true;
      }
    }
    if (!presented && (redraw || !damage.to_window.empty())) {
      DrawnFrame next = DrawnFrame::capture(draw);
      Damage changed;
      // A write that named no texture may show anywhere.
      const bool unnamed = std::find(written.begin(), written.end(), 0u) != written.end();
      if (shown_.frame && !shown_.must_render && !unnamed) {
        TextureChanges textures_changed{{}, texture_id(damage.texture), damage.width, damage.height, {}};
        for (std::uint32_t name : written) textures_changed.whole.push_back(texture_id(name));
        textures_changed.texels = damage.to_window;
        changed = frame_damage(*shown_.frame, next, textures_changed);
      } else {
        changed.add(window_px);
      }
      catch_up_desktop_texture(damage);
      // The catch-up's own writes are pixels the window shows already, or the parts above.
      (void)take_texture_writes();
      if (!changed.empty()) {
        const Damage area = p_.painter.area_to_draw(changed, window_px, shown_.must_render);
        p_.painter.draw(draw, area, window_px, kClearColour);
        p_.painter.present(area, changed, window_px);
      }
      shown_.frame = std::move(next);
      shown_.digest = digest;
      shown_.must_render = p_.painter.resized();
      shown_.drawn_with_gl = Clock::now();
    } else if (texture_unused_for_long(damage) && find_unobstructed_desktop(draw, damage.texture, damage.width, damage.height)) {
      // The presenter alone has shown the desktop for a while.
      release_desktop_texture(damage);
      const std::size_t image_bytes = p_.painter.release_unused();
      if (!shown_.released_before) {
        if (p_.opengl) {
          log::info("quillmarsh::present", "desktop texture given back while the window shows the desktop",
                    {{"bytes", std::uint64_t{damage.width} * damage.height * 4}});
        } else {
          log::info("quillmarsh::present", "drawing image given back while the window shows the desktop",
                    {{"bytes", image_bytes}});
        }
        shown_.released_before = true;
      }
    }
    damage.to_window.clear();
  }

  // The desktop texture holds pixels OpenGL has not drawn for a while (the presenter
  // showed the desktop meanwhile).
  bool texture_unused_for_long(const DesktopDamage& damage) const {
    return p_.presenter && damage.texture != 0 && !damage.texture_empty &&
           Clock::now() - shown_.drawn_with_gl > kKeepUnusedDesktopTexture;
  }

  // What the frame asked of the window: pointer shape, URL, viewport commands, cut,
  // copy and paste. True when the window is to close.
  bool apply_output(FrameContext& frame, const input::RawInput& raw) {
    input::PlatformOutput out = p_.feeder.take_platform_output();
    out.open_url = std::move(frame.open_url);
    input::apply_platform_output(p_.bridge, p_.window, std::move(out), !raw.events.empty());
    input::ShellRequests requests;
    input::ViewportInfo& live_info = p_.bridge.pending.viewports[p_.bridge.viewport_id];
    for (const auto& cmd : frame.viewport_commands) {
      input::apply_viewport_command(p_.feeder, p_.window, cmd, live_info, requests);
    }
    apply_shell_requests(p_.bridge, requests);
    return live_info.close_requested;
  }

  // When the next frame is due without input or a wake-up (frame_pacing.hpp).
  void schedule_next(Clock::time_point started, bool picture_moved) {
    FrameOutcome outcome{pacer_.carries_input(), picture_moved, ui::take_frame_request()};
    if (auto asked = imgui_frame_request(); asked && (!outcome.asked || *asked < *outcome.asked)) outcome.asked = asked;
    // Input held back for the next frame (ImGui takes one press or release of a key or
    // button a frame), or cut, copy and paste the frame asked for.
    const bool input_waiting = p_.feeder.has_deferred() || !p_.bridge.pending.events.empty();
    pacer_.built(started, outcome, input_waiting, shown_.must_render);
    // A frame when the desktop texture may give its pixels back.
    const DesktopDamage& damage = p_.textures.desktop_damage();
    if (const auto give_back = shown_.drawn_with_gl + kKeepUnusedDesktopTexture;
        p_.presenter && damage.texture != 0 && !damage.texture_empty && give_back > started) {
      pacer_.also_at(give_back + std::chrono::milliseconds(1));
    }
  }

  // How many frames were built and why, at most once a second: what a window costs
  // while it stays open, without a line per frame (a frame follows each key).
  void log_frame_counts(Clock::time_point now) {
    if (now - counts_logged_ < std::chrono::seconds(1) || !log::enabled(log::Level::Debug, "quillmarsh::frame")) return;
    counts_logged_ = now;
    const FramePacer::Counts& c = pacer_.counts();
    log::debug("quillmarsh::frame", "frames built",
               {{"total", c.total}, {"input", c.input}, {"woken", c.woken}, {"deadline", c.deadline}});
  }

  Parts p_;
  FramePacer pacer_;
  Clock::time_point counts_logged_{};
  std::optional<float> previous_cpu_;
  std::optional<std::uint64_t> built_digest_;  // the last frame's, to tell a picture that still moves
  ShownPicture shown_;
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
  bool opengl = choose_renderer_here(driver ? driver : "").renderer == GuiRenderer::OpenGl;
  auto opened = input::open_viewport_window(feeder, window_settings, opengl);
  if (!opened.ok()) return Err{"cannot create the window: " + opened.error()};
  std::unique_ptr<input::SdlWindow> window = std::move(opened).value();
  // Drawn on the CPU, the window's pixels are written straight: without a way to do so
  // (no image of its visual), OpenGL draws after all.
  std::unique_ptr<XDesktopPresenter> cpu_window = opengl ? nullptr : XDesktopPresenter::open(window->sdl());
  if (!opengl && (!cpu_window || cpu_window->order() != WindowPixelOrder::Bgrx)) {
    log::warn("quillmarsh::present", "the window cannot be drawn into directly; GUI drawn with OpenGL");
    cpu_window.reset();
    window.reset();
    opengl = true;
    opened = input::open_viewport_window(feeder, window_settings, opengl);
    if (!opened.ok()) return Err{"cannot create the window: " + opened.error()};
    window = std::move(opened).value();
  }
  std::unique_ptr<GlRenderer> gl_renderer;
  std::optional<CpuRenderer> cpu_renderer;
  if (opengl) {
    auto renderer = GlRenderer::open(window->sdl());
    if (!renderer.ok()) return Err{renderer.error()};
    gl_renderer = std::move(renderer).value();
  } else {
    cpu_renderer.emplace();
  }

  input::InputBridgeState bridge = open_bridge(feeder, *window, opengl);
  GlTextures textures;
  const DeleteQueuedTextures delete_queued{textures};
  // With OpenGL, straight to the window when the desktop alone changed, and only where
  // OpenGL draws on the CPU. Its image lives on the window's X connection, which closes
  // with the window.
  const bool software_gl = opengl && software_renderer();
  const std::unique_ptr<XDesktopPresenter> presenter =
      cpu_window ? std::move(cpu_window) : software_gl ? XDesktopPresenter::open(window->sdl()) : nullptr;
  if (presenter) textures.set_desktop_memory(presenter->pixel_memory());
  log::info("quillmarsh::present", "desktop changes straight to the window", {{"enabled", presenter != nullptr}});

  // Any thread may ask for a frame: the loop's sleep ends at once.
  // Shared: a thread that outlives the loop may still ask, and then nothing happens.
  const auto waker = std::make_shared<FrameWaiter>(window->sdl());
  ShellContext shell{[waker] { waker->wake(); }};
  const std::unique_ptr<ClientApp> app = create_app(shell);
  std::unique_ptr<WindowPainter> painter;
  if (opengl) {
    painter = std::make_unique<GlPresenter>(window->sdl(), software_gl);
  } else {
    painter = std::make_unique<CpuPainter>(*presenter, cpu_renderer->textures());
  }

  FrameLoop({feeder, *window, bridge, textures, presenter.get(), *waker, *painter, *app, opengl},
            display_refresh(window->sdl()))
      .run();
  return {};
}

}  // namespace qm::native
