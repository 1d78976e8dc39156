#include "client/native/frame/frame_loop.hpp"

#include <SDL2/SDL_events.h>

#include <algorithm>

#include "client/core/base/log.hpp"
#include "client/core/base/stand_ins.hpp"
#include "client/core/base/text.hpp"
#include "client/native/ui/fonts.hpp"
#include "client/native/ui/next_frame.hpp"
#include "input_bridge/platform_output.hpp"

namespace qm::native {

namespace {

constexpr std::string_view kTarget = "quillmarsh::present";

// How long the desktop texture keeps its pixels while the window shows the desktop without
// the painter: filling it again costs one copy of the desktop on the painter's next frame.
constexpr auto kKeepUnusedDesktopTexture = std::chrono::seconds(2);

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

}  // namespace

void FrameLoop::run() {
  for (;;) {
    const Wakeup w = wait_for_wakeup();
    if (w.quit) return;
    const auto started = Clock::now();
    if (!pacer_.build_now(started, w.input, w.woken)) continue;

    const input::RawInput raw = begin_frame();
    FrameContext frame{raw, p_.textures, p_.desktop_texture, previous_cpu_, {}, std::nullopt};
    p_.app.update_frame(frame);
    p_.desktop_texture.forget_deleted(p_.textures.delete_queued());
    ImGui::Render();
    ui::ask_for_glyphs();
    ImDrawData& draw = *ImGui::GetDrawData();
    const std::uint64_t digest = draw_digest(draw);
    const bool picture_moved = built_digest_ != digest;
    built_digest_ = digest;
    show(draw, digest);
    previous_cpu_ = std::chrono::duration<float>(Clock::now() - started).count();

    if (apply_output(frame, raw)) return;
    schedule_next(started, picture_moved);
    log_frame_counts(started);
  }
}

// Sleeps until the next frame is due or an event or a wake-up arrives, then takes the
// window system's events to the bridge. Rounded up: a wait cut short by a fraction of a
// millisecond would spin until the frame is due.
FrameLoop::Wakeup FrameLoop::wait_for_wakeup() {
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
      if (e.type == SDL_WINDOWEVENT && loses_picture(e.window.event)) shown_.must_paint = true;
      if (input::translate_window_event(p_.bridge, p_.window, e).repaint) w.input = true;
    }
    if (e.type == SDL_DROPFILE || e.type == SDL_DROPTEXT) SDL_free(e.drop.file);
  }
  return w;
}

// The frame's input, handed to ImGui, and ImGui's new frame.
input::RawInput FrameLoop::begin_frame() {
  stand_ins::frame_begins();  // before the frame's text goes into the toolkit
  input::ViewportInfo& info = p_.bridge.pending.viewports[p_.bridge.viewport_id];
  input::refresh_viewport_info(info, p_.feeder, p_.window);
  input::RawInput raw = input::gather_frame_input(p_.bridge, p_.window);
  p_.feeder.feed(raw, input::pixels_per_point(p_.bridge, p_.window));
  // Glyphs go into the atlas only between frames.
  ui::add_found_glyphs(p_.painter.font_texture());
  p_.painter.new_frame();
  ImGui::NewFrame();
  return raw;
}

void FrameLoop::show(ImDrawData& draw, std::uint64_t digest) {
  // Textures the frame wrote (a new desktop texture, the support view's picture).
  const std::vector<std::uint32_t> written = p_.textures.take_writes();
  const bool repaint = shown_.must_paint || shown_.digest != digest || !written.empty();
  DesktopDamage& damage = p_.desktop_texture.damage();
  if (p_.desktop) p_.desktop->take(damage);
  if (!repaint && present_desktop_directly(draw, damage)) {
    // The texture takes these changes later, when the painter next draws the desktop.
  } else if (repaint || !damage.to_window.empty()) {
    paint(draw, digest, written);
  } else if (painter_idle_for_long() && find_unobstructed_desktop(draw, imgui_texture_id(damage.texture), damage.width,
                                                                  damage.height)) {
    p_.painter.release_unused(damage);
    p_.desktop_texture.release();
  }
  damage.to_window.clear();
}

bool FrameLoop::present_desktop_directly(const ImDrawData& draw, const DesktopDamage& damage) {
  if (!p_.desktop || damage.to_window.empty()) return false;
  const auto at = find_unobstructed_desktop(draw, imgui_texture_id(damage.texture), damage.width, damage.height);
  if (!at || !p_.desktop->present(damage, *at)) return false;
  if (!shown_.desktop_before) {
    log::info(kTarget, "desktop changes put straight on the window",
              {{"shared_memory", p_.desktop->shared_memory()}, {"from_framebuffer", p_.desktop->from_framebuffer()}});
    shown_.desktop_before = true;
  }
  for (const rfb::DirtyRect& r : damage.to_window) {
    p_.painter.note_window_written({at->x + static_cast<int>(r.x), at->y + static_cast<int>(r.y),
                                    at->x + static_cast<int>(r.x + r.width), at->y + static_cast<int>(r.y + r.height)});
  }
  return true;
}

void FrameLoop::paint(ImDrawData& draw, std::uint64_t digest, const std::vector<std::uint32_t>& written) {
  const input::PhysicalSize size = p_.window.inner_size();
  const PixelRect window{0, 0, static_cast<int>(size.w), static_cast<int>(size.h)};
  const DesktopDamage& damage = p_.desktop_texture.damage();
  DrawnFrame next = DrawnFrame::capture(draw);
  Damage changed;
  if (shown_.frame && !shown_.must_paint) {
    TextureChanges textures{{}, imgui_texture_id(damage.texture), damage.width, damage.height, damage.to_window};
    for (std::uint32_t name : written) textures.whole.push_back(imgui_texture_id(name));
    changed = frame_damage(*shown_.frame, next, textures);
  } else {
    changed.add(window);
  }
  p_.desktop_texture.catch_up();
  // The catch-up's own writes are pixels the window shows already, or the parts above.
  (void)p_.textures.take_writes();
  if (!changed.empty()) {
    p_.painter.draw(draw, changed, window, shown_.must_paint);
    p_.painter.present();
  }
  shown_.frame = std::move(next);
  shown_.digest = digest;
  shown_.must_paint = p_.painter.needs_whole_frame();
  shown_.painted = Clock::now();
}

bool FrameLoop::desktop_texture_held() const {
  const DesktopDamage& damage = p_.desktop_texture.damage();
  return p_.desktop && damage.texture != 0 && !damage.texture_empty;
}

bool FrameLoop::painter_idle_for_long() const {
  return desktop_texture_held() && Clock::now() - shown_.painted > kKeepUnusedDesktopTexture;
}

// What the frame asked of the window: pointer shape, URL, viewport commands, cut, copy
// and paste. True when the window is to close.
bool FrameLoop::apply_output(FrameContext& frame, const input::RawInput& raw) {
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
void FrameLoop::schedule_next(Clock::time_point started, bool picture_moved) {
  FrameOutcome outcome{pacer_.carries_input(), picture_moved, ui::take_frame_request()};
  if (auto asked = imgui_frame_request(); asked && (!outcome.asked || *asked < *outcome.asked)) outcome.asked = asked;
  // Input held back for the next frame (ImGui takes one press or release of a key or
  // button a frame), or cut, copy and paste the frame asked for.
  const bool input_waiting = p_.feeder.has_deferred() || !p_.bridge.pending.events.empty();
  pacer_.built(started, outcome, input_waiting, shown_.must_paint);
  // A frame when the desktop texture may give its pixels back.
  if (const auto give_back = shown_.painted + kKeepUnusedDesktopTexture; desktop_texture_held() && give_back > started) {
    pacer_.also_at(give_back + std::chrono::milliseconds(1));
  }
}

// How many frames were built and why, at most once a second: what a window costs while
// it stays open, without a line per frame (a frame follows each key).
void FrameLoop::log_frame_counts(Clock::time_point now) {
  if (now - counts_logged_ < std::chrono::seconds(1) || !log::enabled(log::Level::Debug, "quillmarsh::frame")) return;
  counts_logged_ = now;
  const FramePacer::Counts& c = pacer_.counts();
  log::debug("quillmarsh::frame", "frames built",
             {{"total", c.total}, {"input", c.input}, {"woken", c.woken}, {"deadline", c.deadline}});
}

}  // namespace qm::native
