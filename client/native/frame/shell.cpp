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
#include "client/native/frame/frame_damage.hpp"
#include "client/native/frame/frame_pacing.hpp"
#include "client/native/frame/frame_waiter.hpp"
#include "client/native/frame/gl_present.hpp"
#include "client/native/frame/window_clipboard.hpp"
#include "client/native/frame/x_present.hpp"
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

// The desktop's pixels of the frame go into its texture, after whatever only reached the
// window on earlier frames.
void catch_up_desktop_texture(GlTextures& textures, const XDesktopPresenter* presenter) {
  DesktopLag& lag = textures.desktop_lag();
  if (!lag.empty() && presenter) presenter->catch_up(lag.texture, lag.box);
  lag = {};
  const DesktopDamage& damage = textures.desktop_damage();
  for (const DesktopPart& p : damage.parts) {
    if (!p.in_texture) write_texture_rect(damage.texture, p.rect, p.rgba, p.row_stride_pixels, false);
  }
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

struct GlContext {
  SDL_GLContext ctx = nullptr;
  ~GlContext() {
    if (ctx) SDL_GL_DeleteContext(ctx);
  }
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

  IMGUI_CHECKVERSION();
  ImGuiContext* imgui = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  ui::load_fonts(io);
  input::ImGuiFeeder feeder(imgui);

  auto opened = input::open_viewport_window(feeder, window_settings);
  if (!opened.ok()) {
    ImGui::DestroyContext(imgui);
    SDL_Quit();
    return Err{"cannot create the window: " + opened.error()};
  }
  std::unique_ptr<input::SdlWindow> window = std::move(opened).value();
  GlContext gl;
  gl.ctx = SDL_GL_CreateContext(window->sdl());
  if (!gl.ctx) {
    std::string err = SDL_GetError();
    window.reset();
    ImGui::DestroyContext(imgui);
    SDL_Quit();
    return Err{"cannot create an OpenGL context: " + err};
  }
  SDL_GL_MakeCurrent(window->sdl(), gl.ctx);
  if (SDL_GL_SetSwapInterval(1) != 0) SDL_GL_SetSwapInterval(0);
  ImGui_ImplOpenGL3_Init("#version 130");
  bridge_gl_debug_output();

  GLint max_texture = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture);
  input::BridgeOptions options;
  options.native_pixels_per_point = static_cast<float>(window->scale_factor());
  if (max_texture > 0) options.max_texture_side = static_cast<std::size_t>(max_texture);
  input::InputBridgeState bridge = input::new_input_bridge(feeder, options, make_window_clipboard());
  GlTextures textures;
  // Straight to the window when the desktop alone changed, with a software renderer only.
  const bool software = software_renderer();
  std::unique_ptr<XDesktopPresenter> presenter;
  if (software) presenter = XDesktopPresenter::open(window->sdl());
  log::info("quillmarsh::present", "desktop changes straight to the window", {{"enabled", presenter != nullptr}});

  // Any thread may ask for a frame: the sleep below ends at once.
  // Shared: a thread that outlives the loop may still ask, and then nothing happens.
  auto waker = std::make_shared<FrameWaiter>(window->sdl());
  ShellContext shell{[waker] { waker->wake(); }};
  std::unique_ptr<ClientApp> app = create_app(shell);
  GlPresenter gl_present(window->sdl(), software);

  std::optional<float> previous_cpu;
  // When the next frame is due without input or a wake-up; none: not before them.
  std::optional<Clock::time_point> next_frame = Clock::now();
  // What the window shows, to compare the next picture with; the last frame's digest,
  // to tell a picture that still moves. An exposed, resized or shown window draws whole.
  std::optional<DrawnFrame> shown;
  std::optional<std::uint64_t> shown_digest, built_digest;
  bool must_render = true;
  bool presented_before = false;
  bool quit = false;
  while (!quit) {
    // Sleep until the next frame is due or an event or a wake-up arrives. Rounded up: a
    // wait cut short by a fraction of a millisecond would spin until the frame is due.
    int wait_ms = -1;
    if (next_frame) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next_frame - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    bool woken = waker->wait(wait_ms);
    bool input = false;
    SDL_Event e;
    while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
      if (e.type == SDL_QUIT || (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE)) quit = true;
      if (waker->take(e)) {
        woken = true;
      } else {
        if (e.type == SDL_WINDOWEVENT && loses_picture(e.window.event)) must_render = true;
        if (input::translate_window_event(bridge, *window, e).repaint) input = true;
      }
      if (e.type == SDL_DROPFILE || e.type == SDL_DROPTEXT) SDL_free(e.drop.file);
    }
    if (quit) break;
    const bool due = next_frame && Clock::now() >= *next_frame;
    if (!woken && !input && !due && !feeder.has_deferred()) continue;

    auto started = Clock::now();
    input::ViewportInfo& info = bridge.pending.viewports[bridge.viewport_id];
    input::refresh_viewport_info(info, feeder, *window);
    input::RawInput raw = input::gather_frame_input(bridge, *window);
    float ppp = input::pixels_per_point(bridge, *window);
    feeder.feed(raw, ppp);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();

    FrameContext frame{raw, textures, previous_cpu, {}, std::nullopt};
    app->update_frame(frame);
    textures.delete_queued();

    ImGui::Render();
    ImDrawData& draw = *ImGui::GetDrawData();
    const std::uint64_t digest = draw_digest(draw);
    const bool picture_moved = built_digest != digest;
    built_digest = digest;
    // Textures the frame wrote (a new desktop texture, the support view's picture).
    const std::vector<std::uint32_t> written = take_texture_writes();
    // The software renderer costs most of a frame: the same picture is not drawn twice,
    // and input that changes nothing drawn draws nothing.
    const bool redraw = must_render || shown_digest != digest || !written.empty();
    DesktopDamage& damage = textures.desktop_damage();
    const PixelRect window_px{0, 0, static_cast<int>(window->inner_size().w), static_cast<int>(window->inner_size().h)};
    bool presented = false;
    if (presenter && !damage.parts.empty() && presenter->take(damage) && !redraw) {
      // Only the desktop's pixels changed: when it shows 1:1 with nothing over it, its
      // changed parts go to the window as they are.
      if (auto at = find_unobstructed_desktop(draw, damage.texture, damage.width, damage.height)) {
        presenter->present(damage, *at);
        if (!presented_before) {
          log::info("quillmarsh::present", "desktop changes put straight on the window",
                    {{"shared_memory", presenter->shared_memory()}});
          presented_before = true;
        }
        for (const DesktopPart& p : damage.parts) {
          if (!p.in_texture) textures.desktop_lag().add(damage.texture, p.rect);
          gl_present.note_window_written({at->x + static_cast<int>(p.rect.x), at->y + static_cast<int>(p.rect.y),
                                          at->x + static_cast<int>(p.rect.x + p.rect.width),
                                          at->y + static_cast<int>(p.rect.y + p.rect.height)});
        }
        presented = true;
      }
    }
    if (!presented && (redraw || !damage.parts.empty())) {
      // Only what differs from the picture on the window is drawn and presented.
      DrawnFrame next = DrawnFrame::capture(draw);
      Damage changed;
      if (shown && !must_render) {
        TextureChanges textures_changed;
        for (std::uint32_t name : written) {
          textures_changed.whole.push_back(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(name)));
        }
        textures_changed.texture = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(damage.texture));
        textures_changed.width = damage.width;
        textures_changed.height = damage.height;
        for (const DesktopPart& p : damage.parts) textures_changed.texels.push_back(p.rect);
        changed = frame_damage(*shown, next, textures_changed);
        // A write that named no texture may show anywhere.
        if (std::find(written.begin(), written.end(), 0u) != written.end()) changed.add(window_px);
      } else {
        changed.add(window_px);
      }
      catch_up_desktop_texture(textures, presenter.get());
      // The catch-up's own writes are pixels the window shows already, or the parts above.
      (void)take_texture_writes();
      if (!changed.empty()) {
        const Damage area = gl_present.area_to_draw(changed, window_px, must_render);
        gl_present.draw(draw, area, window_px, kClearColour);
        gl_present.present(area, changed, window_px);
      }
      shown = std::move(next);
      shown_digest = digest;
      must_render = gl_present.resized();
    }
    damage.clear();
    previous_cpu = std::chrono::duration<float>(Clock::now() - started).count();

    input::PlatformOutput out = feeder.take_platform_output();
    out.open_url = std::move(frame.open_url);
    input::apply_platform_output(bridge, *window, std::move(out), !raw.events.empty());
    input::ShellRequests requests;
    input::ViewportInfo& live_info = bridge.pending.viewports[bridge.viewport_id];
    for (const auto& cmd : frame.viewport_commands) {
      input::apply_viewport_command(feeder, *window, cmd, live_info, requests);
    }
    if (live_info.close_requested) quit = true;
    apply_shell_requests(bridge, requests);

    const auto now = Clock::now();
    FrameOutcome outcome{input, woken, picture_moved, std::nullopt};
    if (auto asked = ui::take_frame_request()) outcome.asked = asked;
    if (auto asked = imgui_frame_request(); asked && (!outcome.asked || *asked < *outcome.asked)) outcome.asked = asked;
    if (feeder.has_deferred() || !bridge.pending.events.empty() || must_render) {
      outcome.asked = std::chrono::milliseconds(0);
    }
    const auto after = next_frame_after(outcome);
    next_frame = after ? std::optional<Clock::time_point>(now + *after) : std::nullopt;
  }

  // The app (and with it the runtime) goes first; then the GUI's own resources.
  app.reset();
  // Its image lives on the window's X connection, which closes with the window.
  presenter.reset();
  textures.delete_queued();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui::DestroyContext(imgui);
  SDL_GL_DeleteContext(gl.ctx);
  gl.ctx = nullptr;
  window.reset();
  SDL_Quit();
  return {};
}

}  // namespace qm::native
