#include "client/native/frame/shell.hpp"

#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL2/SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "client/core/base/log.hpp"
#include "client/core/base/text.hpp"
#include "client/native/frame/frame_waiter.hpp"
#include "client/native/frame/window_clipboard.hpp"
#include "client/native/frame/x_present.hpp"
#include "client/native/ui/fonts.hpp"
#include "client/native/ui/gl_textures.hpp"
#include "client/native/ui/viewer_texture.hpp"
#include "input_bridge/imgui_feed.hpp"
#include "input_bridge/input_bridge.hpp"
#include "input_bridge/platform_output.hpp"
#include "input_bridge/sdl_window.hpp"

namespace qm::native {

namespace {

using Clock = std::chrono::steady_clock;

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
  ui::upload_font_atlas(io);
  bridge_gl_debug_output();

  GLint max_texture = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture);
  input::BridgeOptions options;
  options.native_pixels_per_point = static_cast<float>(window->scale_factor());
  if (max_texture > 0) options.max_texture_side = static_cast<std::size_t>(max_texture);
  input::InputBridgeState bridge = input::new_input_bridge(feeder, options, make_window_clipboard());
  GlTextures textures;
  // Straight to the window when the desktop alone changed, with a software renderer only.
  std::unique_ptr<XDesktopPresenter> presenter;
  if (software_renderer()) presenter = XDesktopPresenter::open(window->sdl());
  // The session's framebuffer then lives where the X server reads it.
  if (presenter) textures.set_desktop_memory(presenter->pixel_memory());
  log::info("quillmarsh::present", "desktop changes straight to the window", {{"enabled", presenter != nullptr}});

  Clock::time_point next_frame = Clock::now();
  // Any thread may ask for a frame: the sleep below ends at once.
  // Shared: a thread that outlives the loop may still ask, and then nothing happens.
  auto waker = std::make_shared<FrameWaiter>(window->sdl());
  ShellContext shell{[waker] { waker->wake(); }};
  std::unique_ptr<ClientApp> app = create_app(shell);

  std::optional<float> previous_cpu;
  // What the window shows: the digest of its draw lists and the texture writes it saw.
  // An exposed, resized or shown window, or any input, always redraws.
  std::optional<std::uint64_t> shown_digest;
  std::uint64_t shown_texture_writes = 0;
  bool must_render = true;
  bool presented_before = false;
  // When OpenGL last drew the window.
  Clock::time_point drawn_with_gl = Clock::now();
  bool released_before = false;
  bool quit = false;
  while (!quit) {
    // Sleep until the next repaint is due or an event arrives.
    // Rounded up: a wait cut short by a fraction of a millisecond would spin until the
    // frame is due.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_frame - Clock::now()).count();
    if (waker->wait(static_cast<int>(std::clamp<long long>(wait, 0, 1000)))) next_frame = Clock::now();
    SDL_Event e;
    while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
      if (e.type == SDL_QUIT || (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE)) quit = true;
      if (waker->take(e)) {
        next_frame = Clock::now();
      } else {
        if (e.type == SDL_WINDOWEVENT) must_render = true;
        if (input::translate_window_event(bridge, *window, e).repaint) next_frame = Clock::now();
      }
      if (e.type == SDL_DROPFILE || e.type == SDL_DROPTEXT) SDL_free(e.drop.file);
    }
    if (quit) break;
    if (Clock::now() < next_frame && !feeder.has_deferred()) continue;

    auto started = Clock::now();
    input::ViewportInfo& info = bridge.pending.viewports[bridge.viewport_id];
    input::refresh_viewport_info(info, feeder, *window);
    input::RawInput raw = input::gather_frame_input(bridge, *window);
    float ppp = input::pixels_per_point(bridge, *window);
    feeder.feed(raw, ppp);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();

    FrameContext frame{raw, textures, previous_cpu, {}, std::nullopt, std::nullopt};
    app->update_frame(frame);
    textures.delete_queued();

    ImGui::Render();
    const std::uint64_t digest = draw_digest(*ImGui::GetDrawData());
    const std::uint64_t writes = texture_writes();
    // The software renderer costs most of a frame: the same picture is not drawn twice.
    const bool redraw = must_render || !raw.events.empty() || shown_digest != digest || shown_texture_writes != writes;
    DesktopDamage& damage = textures.desktop_damage();
    bool presented = false;
    if (presenter) presenter->take(damage);
    if (presenter && !damage.to_window.empty() && !redraw) {
      // Only the desktop's pixels changed: when it shows 1:1 with nothing over it, its
      // changed parts go to the window as they are (the texture takes them later).
      auto at = find_unobstructed_desktop(*ImGui::GetDrawData(), damage.texture, damage.width, damage.height);
      if (at && presenter->present(damage, *at)) {
        if (!presented_before) {
          log::info("quillmarsh::present", "desktop changes put straight on the window",
                    {{"shared_memory", presenter->shared_memory()},
                     {"from_framebuffer", presenter->from_framebuffer()}});
          presented_before = true;
        }
        presented = true;
      }
    }
    if (!presented && (redraw || !damage.to_window.empty())) {
      catch_up_desktop_texture(damage);
      input::PhysicalSize size = window->inner_size();
      glViewport(0, 0, static_cast<GLsizei>(size.w), static_cast<GLsizei>(size.h));
      glClearColor(12.0f / 255.0f, 12.0f / 255.0f, 12.0f / 255.0f, 180.0f / 255.0f);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      SDL_GL_SwapWindow(window->sdl());
      shown_digest = digest;
      shown_texture_writes = texture_writes();
      must_render = false;
      drawn_with_gl = Clock::now();
    } else if (presenter && damage.texture != 0 && !damage.texture_empty &&
               Clock::now() - drawn_with_gl > kKeepUnusedDesktopTexture &&
               find_unobstructed_desktop(*ImGui::GetDrawData(), damage.texture, damage.width, damage.height)) {
      // The presenter alone has shown the desktop for a while.
      release_desktop_texture(damage);
      if (!released_before) {
        log::info("quillmarsh::present", "desktop texture given back while the window shows the desktop",
                  {{"bytes", std::uint64_t{damage.width} * damage.height * 4}});
        released_before = true;
      }
    }
    damage.to_window.clear();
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

    auto now = Clock::now();
    next_frame = now + frame.repaint_after.value_or(std::chrono::milliseconds(1000));
    if (feeder.has_deferred() || !bridge.pending.events.empty()) next_frame = now;
    // A frame when the desktop texture may give its pixels back.
    if (const auto give_back = drawn_with_gl + kKeepUnusedDesktopTexture;
        presenter && damage.texture != 0 && !damage.texture_empty && give_back > now) {
      next_frame = std::min(next_frame, give_back + std::chrono::milliseconds(1));
    }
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
