#include "client/native/session/session_view.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "client/core/base/env.hpp"
#include "client/core/base/log.hpp"
#include "client/core/base/time.hpp"
#include "client/core/rfb/rfb_handle.hpp"
#include "client/native/session/keysyms.hpp"

namespace qm::native {

using input::Modifiers;
using input::Rect;
using input::Vec2;

namespace {

Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
Vec2 operator*(Vec2 a, float k) { return {a.x * k, a.y * k}; }
Vec2 mul(Vec2 a, Vec2 b) { return {a.x * b.x, a.y * b.y}; }

bool finite(Vec2 v) { return std::isfinite(v.x) && std::isfinite(v.y); }

float fb_w(FramebufferSize fb) { return static_cast<float>(fb.width); }
float fb_h(FramebufferSize fb) { return static_cast<float>(fb.height); }

// Fit factor: the largest scale of the framebuffer that fits the area.
float fit_factor(Vec2 available, FramebufferSize fb) {
  const float qx = available.x / fb_w(fb);
  const float qy = available.y / fb_h(fb);
  return std::isnan(qx) ? qy : std::min(qx, qy);
}

bool usable(Vec2 available, FramebufferSize fb) {
  return fb.width != 0 && fb.height != 0 && finite(available) && available.x > 0 && available.y > 0;
}

// The pan limit of a OneToOne view at `zoom`; (0, 0) when the sizes are unusable.
Vec2 limit_for_zoom(Vec2 available, FramebufferSize fb, float zoom) {
  if (!usable(available, fb)) return {0.0f, 0.0f};
  const float k = fit_factor(available, fb) * effective_zoom(zoom);
  return pan_limit({k * fb_w(fb), k * fb_h(fb)}, available);
}

std::uint16_t to_u16_coord(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 65535.0f) return 65535;
  return static_cast<std::uint16_t>(v);
}

// ---------------------------------------------------------------------------------
// Keyboard helpers. Nothing here logs a key: the frame's counts go to the key activity
// line (key_activity.hpp). The clipboard shortcuts are logged as they are synthesised,
// for they carry no key and no content (a paste its text's length only); the user can
// repeat them at will, so they are rate-limited.

constexpr std::string_view kTarget = "quillmarsh";
log::RateLimited kbd_copy(log::Level::Info, kTarget, "kbd: Copy (synthesising Ctrl+C)");
log::RateLimited kbd_cut(log::Level::Info, kTarget, "kbd: Cut (synthesising Ctrl+X)");
log::RateLimited kbd_paste(log::Level::Info, kTarget, "kbd: Paste (synthesising Ctrl+V)");

// The modifier keys of the workspace, in the order their changes go out.
struct ModifierKey {
  std::uint32_t keysym;
  bool (*held)(const Modifiers&);
};
constexpr ModifierKey kModifierKeys[] = {
    {kKeysymControlL, [](const Modifiers& m) { return m.ctrl; }},
    {kKeysymShiftL, [](const Modifiers& m) { return m.shift; }},
    {kKeysymAltL, [](const Modifiers& m) { return m.alt; }},
    // Where Command is Ctrl (here), Meta is never sent.
    {kKeysymMetaL, [](const Modifiers& m) { return (m.command || m.mac_cmd) && !m.ctrl; }},
};

// The keys the workspace has down (SessionViewState::keys_down), kept in step with the
// keys held here. A key goes down in the workspace as it is pressed here and up as it is
// released here, judged by the key alone: what it was sent as when it went down is what
// goes up, whatever the modifiers are by then.
class WorkspaceKeys {
 public:
  WorkspaceKeys(const rfb::RfbSessionHandle& rfb, SessionViewState& view) : rfb_(rfb), view_(view) {}

  bool is_down(std::uint32_t keysym) const {
    return std::any_of(down().begin(), down().end(), [&](const HeldKey& k) { return k.keysym == keysym; });
  }

  // A press of `key` as `keysym`; a key already down repeats what it went down as.
  void press(std::optional<input::Key> key, std::uint32_t keysym) {
    if (key) {
      if (auto it = find(*key); it != down().end()) {
        rfb_.send_key(it->keysym, true);
        return;
      }
    }
    rfb_.send_key(keysym, true);
    down().push_back({key, keysym});
  }

  // The release of `key` here: the release of what it went down as, if it did.
  void release(input::Key key) {
    if (auto it = find(key); it != down().end()) {
      rfb_.send_key(it->keysym, false);
      down().erase(it);
    }
  }

  // A press and a release, as a typed character goes out; a key down as the same keysym
  // is up after it.
  void tap(std::uint32_t keysym) {
    rfb_.send_key(keysym, true);
    rfb_.send_key(keysym, false);
    std::erase_if(down(), [&](const HeldKey& k) { return k.keysym == keysym; });
  }

  // Everything up, the last pressed first (the modifiers after the keys pressed with
  // them). The modifiers still held here stay up until they go down again here, or
  // until a key goes out with them (restore_modifiers).
  void release_all() {
    for (auto it = down().rbegin(); it != down().rend(); ++it) rfb_.send_key(it->keysym, false);
    down().clear();
  }

  // The modifiers as an event or the frame's end holds them: one pressed here goes down,
  // one that is not held here goes up (a Ctrl put down for a clipboard shortcut too).
  void follow_modifiers(const Modifiers& now) {
    Modifiers& seen = view_.seen_modifiers;
    for (const ModifierKey& m : kModifierKeys) {
      const bool held = m.held(now);
      if (held && !m.held(seen) && !is_down(m.keysym)) press(std::nullopt, m.keysym);
      if (!held && is_down(m.keysym)) release_modifier(m.keysym);
    }
    seen = now;
  }

  // Before a key goes out: the modifiers held here that went up in the workspace when
  // the window lost the keyboard go down again, so Ctrl+S after the focus came back with
  // Ctrl kept down still saves.
  void restore_modifiers() {
    for (const ModifierKey& m : kModifierKeys) {
      if (m.held(view_.seen_modifiers) && !is_down(m.keysym)) press(std::nullopt, m.keysym);
    }
  }

  // A clipboard shortcut is synthesised as Ctrl+letter: Ctrl goes down first when the
  // workspace does not have it down yet (Shift+Insert, the Copy key, or a shortcut whose
  // Ctrl press fell in the same frame); it goes up with the next look at the modifiers
  // that finds Ctrl not held here.
  void tap_with_ctrl(std::uint32_t keysym) {
    if (!is_down(kKeysymControlL)) press(std::nullopt, kKeysymControlL);
    tap(keysym);
  }

 private:
  std::vector<HeldKey>& down() const { return view_.keys_down; }
  std::vector<HeldKey>::iterator find(input::Key key) const {
    return std::find_if(down().begin(), down().end(), [&](const HeldKey& k) { return k.key == key; });
  }
  void release_modifier(std::uint32_t keysym) {
    auto it = std::find_if(down().begin(), down().end(), [&](const HeldKey& k) { return !k.key && k.keysym == keysym; });
    if (it == down().end()) return;
    rfb_.send_key(keysym, false);
    down().erase(it);
  }

  const rfb::RfbSessionHandle& rfb_;
  SessionViewState& view_;
};

// Where a key event's key sits on the keyboard: its place where the window layer knows
// it, so a press and its release match even if the layout names them differently.
input::Key key_place(const input::ev::KeyEv& k) { return k.physical_key.value_or(k.key); }

bool all_three(const Modifiers& m) { return m.ctrl && m.alt && m.shift; }

// A press of one of the client's own shortcuts, judged as the frame judges them (the
// modifiers the press came with, or the frame's).
bool is_client_shortcut(const input::ev::KeyEv& k, const KeyboardFrame& frame) {
  return k.pressed && (all_three(k.modifiers) || all_three(frame.modifiers)) &&
         std::find(frame.shortcut_keys.begin(), frame.shortcut_keys.end(), k.key) != frame.shortcut_keys.end();
}

void type_text(WorkspaceKeys& keys, std::string_view text) {
  for (char32_t c : utf8_chars(text)) keys.tap(keysym_for_char(c));
}

const Modifiers* event_modifiers(const input::InputEvent& e) {
  if (const auto* k = std::get_if<input::ev::KeyEv>(&e)) return &k->modifiers;
  if (const auto* b = std::get_if<input::ev::PointerButtonEv>(&e)) return &b->modifiers;
  if (const auto* w = std::get_if<input::ev::Wheel>(&e)) return &w->modifiers;
  return nullptr;
}

bool zooms(const Modifiers& m) { return m.ctrl || m.command || m.mac_cmd; }

}  // namespace

// ---------------------------------------------------------------------------------

std::string_view display_mode_label(DisplayMode mode) {
  switch (mode) {
    case DisplayMode::Balanced: return "Balanced";
    case DisplayMode::SharpText: return "Sharp Text";
    case DisplayMode::LowBandwidth: return "Low Bandwidth";
    case DisplayMode::FitToWindow: return "Fit to Window";
    case DisplayMode::OneToOne: return "100% Pixel";
  }
  return "Sharp Text";
}

std::string_view display_mode_description(DisplayMode mode) {
  switch (mode) {
    case DisplayMode::Balanced: return "default responsive rendering";
    case DisplayMode::SharpText: return "nearest-neighbour scaling and viewport-matched desktop sizing";
    case DisplayMode::LowBandwidth: return "client-side low-motion preference; server encoder switch pending";
    case DisplayMode::FitToWindow: return "fill the available viewer area";
    case DisplayMode::OneToOne: return "prefer one remote pixel per local pixel where the viewport allows it";
  }
  return "";
}

FramebufferSize update_view_texture(const rfb::SharedFramebuffer& shared, std::optional<GuiTexture>& texture,
                                    TextureUploader& uploader, rfb::RfbStats& stats) {
  std::lock_guard<std::mutex> lock(shared->mutex);
  rfb::Framebuffer& fb = shared->fb;
  const FramebufferSize size{fb.width, fb.height};
  if (!fb.changed && texture) return size;
  const Instant started = now_mono();
  const bool same_size = texture && texture->width() == fb.width && texture->height() == fb.height;
  if (!same_size) {
    // A new texture: the moment to move the pixels to where the window reads them best.
    if (auto memory = uploader.pixel_memory(); memory && !fb.memory_chosen()) fb.move_to(std::move(memory));
    texture = uploader.create(shared);
  } else if (fb.dirty.empty()) {
    const rfb::DirtyRect all{0, 0, fb.width, fb.height};
    if (fb.width != 0 && fb.height != 0) uploader.hold_changes(*texture, shared, {&all, 1});
  } else {
    const std::vector<rfb::DirtyRect> parts = rfb::disjoint_union(fb.dirty, fb.width, fb.height);
    if (!parts.empty()) uploader.hold_changes(*texture, shared, parts);
  }
  fb.changed = false;
  fb.dirty.clear();
  stats.texture_upload_us.store(saturating_micros(now_mono() - started), std::memory_order_relaxed);
  return size;
}

Vec2 available_area(Vec2 raw) {
  auto fix = [](float v) { return std::isnan(v) ? 1.0f : std::max(v, 1.0f); };
  return {fix(raw.x), fix(raw.y)};
}

float effective_zoom(float zoom) { return std::isfinite(zoom) ? std::clamp(zoom, kMinZoom, kMaxZoom) : 1.0f; }

Vec2 pan_limit(Vec2 image, Vec2 available) {
  auto one = [](float s, float a) {
    const float e = (s - std::min(a, s)) * 0.5f;
    return std::isnan(e) ? 0.0f : std::max(0.0f, e);
  };
  return {one(image.x, available.x), one(image.y, available.y)};
}

Vec2 clamp_pan(Vec2 pan, Vec2 limit) {
  auto one = [](float p, float e) { return std::isnan(p) ? 0.0f : std::clamp(p, -e, e); };
  return {one(pan.x, limit.x), one(pan.y, limit.y)};
}

std::optional<ImagePlacement> place_image(DisplayMode mode, Vec2 available, FramebufferSize fb, float zoom, Vec2 pan) {
  if (fb.width == 0 || fb.height == 0 || std::isinf(available.x) || std::isinf(available.y)) return std::nullopt;
  const float f = fit_factor(available, fb);
  if (mode != DisplayMode::OneToOne) return ImagePlacement{{f * fb_w(fb), f * fb_h(fb)}, {0.0f, 0.0f}};
  const float z = effective_zoom(zoom);
  const Vec2 size{f * z * fb_w(fb), f * z * fb_h(fb)};
  const Vec2 shown{std::min(available.x, size.x), std::min(available.y, size.y)};
  const Vec2 p = clamp_pan(pan, pan_limit(size, available));
  return ImagePlacement{size, (shown - size) * 0.5f + p};
}

std::vector<ScreenSlice> screen_slices(Rect area, Vec2 available, const MonitorLayout* layout, FramebufferSize fb) {
  std::vector<ScreenSlice> out;
  if (fb.width == 0 || fb.height == 0) return out;
  if (!layout) {
    out.push_back({area, {{0.0f, 0.0f}, {1.0f, 1.0f}}});
    return out;
  }
  auto at_least_one = [](float v) { return std::isnan(v) ? 1.0f : std::max(v, 1.0f); };
  const Vec2 k{available.x / at_least_one(layout->size.x), available.y / at_least_one(layout->size.y)};
  for (const LayoutMonitor& m : layout->monitors) {
    const Vec2 corner = area.min + mul({static_cast<float>(m.offset_x), static_cast<float>(m.offset_y)}, k);
    const Vec2 size = mul({static_cast<float>(m.width), static_cast<float>(m.height)}, k);
    const Rect uv{{static_cast<float>(m.remote_x) / fb_w(fb), static_cast<float>(m.remote_y) / fb_h(fb)},
                  {static_cast<float>(m.remote_x + m.width) / fb_w(fb),
                   static_cast<float>(m.remote_y + m.height) / fb_h(fb)}};
    out.push_back({{corner, corner + size}, uv});
  }
  return out;
}

RemotePoint map_to_image(Vec2 pos, Rect image, FramebufferSize fb) {
  const Vec2 size = image.max - image.min;
  auto unit = [](float p, float s) {
    const float u = p / s;
    return s > 0.0f && !std::isnan(u) ? std::clamp(u, 0.0f, 1.0f) : 0.0f;
  };
  const Vec2 u{unit(pos.x - image.min.x, size.x), unit(pos.y - image.min.y, size.y)};
  return {to_u16_coord(u.x * fb_w(fb)), to_u16_coord(u.y * fb_h(fb))};
}

std::optional<RemotePoint> map_to_monitors(Vec2 pos, Rect area, Vec2 available, const MonitorLayout& layout) {
  if (!(available.x > 0.0f && available.y > 0.0f) || layout.monitors.empty()) return std::nullopt;
  const Vec2 rel = pos - area.min;
  const Vec2 p{rel.x / available.x * layout.size.x, rel.y / available.y * layout.size.y};
  auto in_columns = [&](const LayoutMonitor& m) {
    return p.x >= static_cast<float>(m.offset_x) && p.x < static_cast<float>(m.offset_x) + m.width;
  };
  const LayoutMonitor* hit = nullptr;
  for (const LayoutMonitor& m : layout.monitors) {
    if (in_columns(m) && p.y >= static_cast<float>(m.offset_y) && p.y < static_cast<float>(m.offset_y) + m.height) {
      hit = &m;
      break;
    }
  }
  if (!hit) {
    for (const LayoutMonitor& m : layout.monitors) {
      if (in_columns(m)) hit = &m;
    }
  }
  if (!hit) return std::nullopt;
  const float x = std::clamp(p.x - static_cast<float>(hit->offset_x), 0.0f, static_cast<float>(hit->width - 1));
  const float y = std::clamp(p.y - static_cast<float>(hit->offset_y), 0.0f, static_cast<float>(hit->height - 1));
  return RemotePoint{to_u16_coord(x + hit->remote_x), to_u16_coord(y + hit->remote_y)};
}

bool apply_zoom_delta(SessionViewState& view, float delta, Vec2 available, FramebufferSize fb) {
  if (!std::isfinite(delta) || std::fabs(delta - 1.0f) <= 0.001f) return false;
  const float z = view.zoom * delta;
  view.zoom = std::isfinite(z) ? std::clamp(z, kMinZoom, kMaxZoom) : 1.0f;
  view.pan = usable(available, fb) ? clamp_pan(view.pan, limit_for_zoom(available, fb, view.zoom)) : Vec2{0.0f, 0.0f};
  return true;
}

void apply_pan_delta(SessionViewState& view, Vec2 delta, Vec2 available, FramebufferSize fb) {
  view.pan = clamp_pan(view.pan + delta, limit_for_zoom(available, fb, view.zoom));
}

float step_zoom(float zoom, float factor) {
  const float z = zoom * factor;
  return std::isfinite(z) ? std::clamp(z, kMinZoom, kMaxZoom) : 1.0f;
}

void reset_zoom(SessionViewState& view) {
  view.zoom = 1.0f;
  view.pan = {0.0f, 0.0f};
}

int wheel_clicks(float& remainder, float dy) {
  if (!std::isfinite(remainder)) remainder = 0.0f;
  if (dy == 0.0f && std::fabs(remainder) < kWheelClickPoints) return 0;
  const float r = remainder + dy;
  const float q = std::trunc(r / kWheelClickPoints);
  int n = 0;
  if (!std::isnan(q)) {
    n = q >= 2147483647.0f ? std::numeric_limits<int>::max()
        : q <= -2147483648.0f ? std::numeric_limits<int>::min()
                              : static_cast<int>(q);
  }
  const int c = std::clamp(n, -kMaxWheelClicksPerFrame, kMaxWheelClicksPerFrame);
  remainder = r - static_cast<float>(c) * kWheelClickPoints;
  // An infinite scroll must not keep clicking for ever.
  if (!std::isfinite(remainder)) remainder = 0.0f;
  return c;
}

bool is_file_list_paste(std::string_view text) {
  auto lower_starts = [](std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ascii_lower(s.substr(0, prefix.size())) == prefix;
  };
  bool first = true;
  bool any_uri = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_ascii_whitespace(line);
    if (!line.empty()) {
      const bool uri = lower_starts(line, "file://");
      const std::string word = ascii_lower(line);
      if (!uri && !(first && (word == "copy" || word == "cut"))) return false;
      any_uri = any_uri || uri;
      first = false;
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return any_uri;
}

KeyboardOutcome keyboard_step(const rfb::RfbSessionHandle& rfb, SessionViewState& view, const KeyboardFrame& frame) {
  KeyboardOutcome out;
  WorkspaceKeys keys(rfb, view);
  KeyActivity& counts = view.key_activity;
  static const std::vector<input::InputEvent> kNone;
  const std::vector<input::InputEvent>& events = frame.events ? *frame.events : kNone;
  auto window_unfocused = [](const input::InputEvent& e) {
    const auto* f = std::get_if<input::ev::WindowFocused>(&e);
    return f && !f->focused;
  };

  // Keys typed into one of the client's own text fields (chat, palette) are not the
  // workspace's: only the modifiers are kept in line, and what the workspace still has
  // down goes up as it is released here.
  if (frame.other_widget_typing) {
    for (const input::InputEvent& e : events) {
      if (const Modifiers* m = event_modifiers(e)) keys.follow_modifiers(*m);
      if (window_unfocused(e)) keys.release_all();
      const auto* k = std::get_if<input::ev::KeyEv>(&e);
      if (k && !k->pressed) keys.release(key_place(*k));
    }
    keys.follow_modifiers(frame.modifiers);
    view.key_text_taken = false;
    out.counts_due_in = key_activity_frame(counts, frame.time, "kbd: key activity");
    return out;
  }

  if (frame.focused && frame.modifiers.command) {
    for (const auto& e : events) {
      const auto* k = std::get_if<input::ev::KeyEv>(&e);
      if (k && k->pressed && k->key == input::Key::V && !is_client_shortcut(*k, frame)) out.paste_requested = true;
    }
  }

  for (const input::InputEvent& e : events) {
    if (const Modifiers* m = event_modifiers(e)) keys.follow_modifiers(*m);
    const Modifiers& held = view.seen_modifiers;
    const bool chord = held.ctrl || held.alt || held.command;

    if (window_unfocused(e)) {
      // The window no longer gets the keys' releases.
      keys.release_all();
    } else if (std::holds_alternative<input::ev::Copy>(e)) {
      ++counts.clipboard;
      kbd_copy();
      keys.tap_with_ctrl(kKeysymC);
    } else if (std::holds_alternative<input::ev::Cut>(e)) {
      ++counts.clipboard;
      kbd_cut();
      keys.tap_with_ctrl(kKeysymX);
    } else if (const auto* p = std::get_if<input::ev::Paste>(&e)) {
      ++counts.clipboard;
      if (frame.focused && frame.file_paste_possible && is_file_list_paste(p->text)) {
        out.paste_requested = true;
        continue;
      }
      kbd_paste({{"len", static_cast<std::uint64_t>(p->text.size())}});
      if (!p->text.empty()) rfb.send_cut_text(p->text);
      keys.tap_with_ctrl(kKeysymV);
    } else if (const auto* t = std::get_if<input::ev::Text>(&e)) {
      // The text of a key that went out as a key (Alt+F) is not typed a second time.
      if (std::exchange(view.key_text_taken, false)) continue;
      counts.text = true;
      type_text(keys, t->text);
    } else if (const auto* c = std::get_if<input::ev::ImeCommit>(&e)) {
      counts.text = true;
      type_text(keys, c->text);
    } else if (const auto* k = std::get_if<input::ev::KeyEv>(&e)) {
      if (!k->pressed) {
        keys.release(key_place(*k));
        continue;
      }
      view.key_text_taken = true;
      // The client's own chords (its shortcuts, Ctrl+0) never reach the workspace, and
      // take nothing from it either: the modifiers held with them stay down there until
      // they are let go here, so Ctrl+0 and then a Ctrl+click is still a Ctrl+click.
      if (is_client_shortcut(*k, frame)) continue;
      if (k->key == input::Key::Paste || (k->key == input::Key::V && chord)) {
        ++counts.clipboard;
        out.paste_requested = true;
      } else if (k->key == input::Key::Num0 && chord) {
        reset_zoom(view);
        out.zoom_reset = true;
      } else if (auto named = named_keysym(k->key)) {
        ++counts.named;
        keys.restore_modifiers();
        keys.press(key_place(*k), *named);
      } else if (auto ks = chord ? chord_keysym(k->key) : std::nullopt) {
        ++counts.chords;
        keys.restore_modifiers();
        keys.press(key_place(*k), *ks);
      } else {
        // A character key without a chord types its character as Text; so does one held
        // with a chord that has no keysym for it (Alt+é).
        view.key_text_taken = false;
        if (chord || !input::is_character_key(k->key)) ++counts.dropped;
      }
    }
  }
  keys.follow_modifiers(frame.modifiers);
  out.counts_due_in = key_activity_frame(counts, frame.time, "kbd: key activity");
  return out;
}

void release_held_keys(const rfb::RfbSessionHandle& rfb, SessionViewState& view) {
  WorkspaceKeys(rfb, view).release_all();
}

namespace {

// The frame's zoom: pinch gestures when there were any, else Ctrl+wheel.
float zoom_delta(const input::RawInput& in) {
  float pinch = 1.0f;
  bool any_pinch = false;
  float scroll = 0.0f;
  for (const auto& e : in.events) {
    if (const auto* z = std::get_if<input::ev::Zoom>(&e)) {
      pinch *= z->factor;
      any_pinch = true;
    } else if (const auto* w = std::get_if<input::ev::Wheel>(&e); w && zooms(w->modifiers)) {
      scroll += w->unit == input::WheelUnit::Line ? w->delta.y * kZoomPointsPerLine : w->delta.y;
    }
  }
  return any_pinch ? pinch : std::exp(scroll / 200.0f);
}

// The frame's vertical scroll in points, positive up; Ctrl+wheel zooms instead.
float scroll_delta(const input::RawInput& in) {
  float dy = 0.0f;
  for (const auto& e : in.events) {
    if (const auto* w = std::get_if<input::ev::Wheel>(&e); w && !zooms(w->modifiers)) {
      dy += w->unit == input::WheelUnit::Line ? w->delta.y * kWheelPointsPerLine : w->delta.y;
    }
  }
  return dy;
}

// Two-finger panning: the movement of the touches' centre while at least two touches
// stay down; (0, 0) otherwise. Keeps the live touches in `touches`.
Vec2 touch_translation(std::map<std::uint64_t, Vec2>& touches, const input::RawInput& in) {
  auto centre = [](const std::map<std::uint64_t, Vec2>& t) {
    Vec2 c{0.0f, 0.0f};
    for (const auto& [id, pos] : t) c = c + pos;
    return c * (1.0f / static_cast<float>(t.size()));
  };
  const std::map<std::uint64_t, Vec2> before = touches;
  for (const auto& e : in.events) {
    const auto* t = std::get_if<input::ev::Touch>(&e);
    if (!t) continue;
    if (t->phase == input::TouchPhase::Start || t->phase == input::TouchPhase::Move) {
      touches[t->id] = t->pos;
    } else {
      touches.erase(t->id);
    }
  }
  if (before.size() < 2 || touches.size() != before.size()) return {0.0f, 0.0f};
  for (const auto& [id, pos] : before) {
    if (!touches.count(id)) return {0.0f, 0.0f};
  }
  return centre(touches) - centre(before);
}

}  // namespace

ViewFrameResult view_input(const rfb::RfbSessionHandle& rfb, SessionViewState& view, const ViewGeometry& geometry,
                           const ViewInteraction& ia, const input::RawInput& in) {
  ViewFrameResult result;

  // Focus and the input method. Hovering takes the keyboard unless one of the client's
  // own text fields has it; a click always does.
  const bool request = ia.clicked || ia.dragged || (ia.hovered && !ia.other_widget_typing);
  const bool focused = request || (view.ime_allowed && !ia.other_widget_typing);
  if (focused != view.ime_allowed) {
    result.commands.emplace_back(input::vc::ImeAllowed{focused});
    if (focused) result.commands.emplace_back(input::vc::ImePurposeCmd{input::ImePurpose::Normal});
  }
  view.ime_allowed = focused;
  if (focused) result.commands.emplace_back(input::vc::ImeRect{ia.rect});

  // Zoom and two-finger panning, while the pointer is over the view.
  const Vec2 translation = touch_translation(view.touches, in);
  if (ia.hovered) {
    if (apply_zoom_delta(view, zoom_delta(in), geometry.available, geometry.fb)) result.repaint = true;
    if (translation.x != 0.0f || translation.y != 0.0f) {
      apply_pan_delta(view, translation, geometry.available, geometry.fb);
      result.repaint = true;
    }
  }

  // Pointer and wheel.
  const std::optional<Vec2> pos = ia.hovered ? ia.hover_pos : ia.interact_pos;
  if (pos) {
    std::optional<RemotePoint> p;
    if (geometry.screen_mode == ScreenMode::ThisScreen) {
      p = map_to_image(*pos, ia.image, geometry.fb);
    } else if (geometry.layout) {
      p = map_to_monitors(*pos, ia.rect, geometry.available, *geometry.layout);
    } else {
      // The desktop is stretched over the whole area.
      p = map_to_image(*pos, ia.rect, geometry.fb);
    }
    if (p) {
      const std::uint8_t mask = ia.buttons & 0x07;
      if (mask != view.last_buttons || ia.dragged || ia.hovered) rfb.send_pointer(p->x, p->y, mask);
      view.last_buttons = mask;
      if (ia.hovered) {
        const int clicks = wheel_clicks(view.wheel_remainder, scroll_delta(in));
        const std::uint8_t bit = clicks > 0 ? 8 : 16;
        for (int i = 0; i < std::abs(clicks); ++i) {
          rfb.send_pointer(p->x, p->y, static_cast<std::uint8_t>(mask | bit));
          rfb.send_pointer(p->x, p->y, mask);
        }
      }
    }
  }

  KeyboardFrame kf;
  kf.events = &in.events;
  kf.modifiers = in.modifiers;
  kf.focused = focused;
  kf.other_widget_typing = ia.other_widget_typing;
  kf.file_paste_possible = ia.file_paste_possible;
  kf.time = in.time;
  kf.shortcut_keys = ia.shortcut_keys;
  const KeyboardOutcome k = keyboard_step(rfb, view, kf);
  if (k.zoom_reset) result.repaint = true;
  if (k.counts_due_in) {
    result.repaint_after = std::chrono::milliseconds(static_cast<long>(*k.counts_due_in * 1000.0) + 1);
  }
  result.paste_requested = k.paste_requested;
  result.focused = focused;
  return result;
}

}  // namespace qm::native
