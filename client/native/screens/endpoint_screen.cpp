/*
 * Shows the endpoint's latest relayed frame and sends the operator's pointer and keys back through
 * the relay's queue. Each call copies the relay's state under its lock, uploads a new frame if
 * there is one, and lays out the picture; pointer input comes after that because it is mapped
 * through the picture's rectangle. QelEndpoint remembers between calls what the endpoint was last
 * told (buttons, pointer position, held keys, modifiers), and input is sent as differences from
 * that. Those fields must therefore change together with what is queued, or a key or button could
 * stay down remotely.
 */
#include "client/native/screens/endpoint_screen.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "client/core/base/log.hpp"
#include "client/native/support/endpoint_input.hpp"
#include "client/native/support/endpoint_relay.hpp"
#include "client/native/support/key_input.hpp"
#include "client/native/ui/fonts.hpp"
#include "client/native/ui/textures.hpp"
#include "client/native/ui/theme.hpp"
#include "client/native/ui/widgets.hpp"

namespace qm::native {
namespace {

constexpr const char* kTarget = "quillmarsh";

// Uploads the frame's pixels straight from the shared frame: a texture of the same size is
// overwritten in place, any other size gets a new one. The pixels are as the relay task
// kept them, no larger than the view.
bool upload(FrameContext& frame, std::optional<GuiTexture>& texture, const RelayFrame& f) {
  const auto w = static_cast<std::uint32_t>(f.pixel_width);
  const auto h = static_cast<std::uint32_t>(f.pixel_height);
  if (texture && texture->width() == w && texture->height() == h) {
    frame.textures.write(texture->name(), {0, 0, w, h}, f.rgba.data(), w, TexelOrder::Rgba);
    return true;
  }
  const std::uint32_t name = frame.textures.create(w, h, f.rgba.data(), TexelOrder::Rgba, TextureFilter::Linear);
  // On failure the caller leaves shown_frame_id alone, so the same frame is tried again at the
  // next draw, and any earlier texture stays on screen meanwhile.
  if (name == 0) return false;
  texture = frame.textures.own(name, w, h);
  return true;
}

// One bit per button: left 1, middle 2, right 4, so left and right together give 5. Masks of this
// form are compared with last_buttons to find presses and releases.
std::uint16_t held_buttons() {
  std::uint16_t mask = 0;
  if (ImGui::IsMouseDown(ImGuiMouseButton_Left)) mask |= 1;
  if (ImGui::IsMouseDown(ImGuiMouseButton_Middle)) mask |= 2;
  if (ImGui::IsMouseDown(ImGuiMouseButton_Right)) mask |= 4;
  return mask;
}

// Sends one button press or release. `mask` is the state after the change. The position and time
// are recorded as for a move, so send_move neither repeats this pixel nor sends again before the
// spacing has passed.
void send_pointer(QelEndpoint& e, const ImageRect& img, ImVec2 mouse, FramePoint at, std::uint16_t mask,
                  const ButtonChange& change) {
  log::info(kTarget, "qel-support: sending native pointer",
            {{"endpoint_id", e.endpoint_id},
             {"session_id", e.session_id},
             {"join_id", e.join_id},
             {"local_x", static_cast<double>(mouse.x)},
             {"local_y", static_cast<double>(mouse.y)},
             {"image_left", static_cast<double>(img.left)},
             {"image_top", static_cast<double>(img.top)},
             {"image_width", static_cast<double>(img.width)},
             {"image_height", static_cast<double>(img.height)},
             {"remote_x", at.x},
             {"remote_y", at.y},
             {"buttons", mask},
             {"kind", change.down ? "down" : "up"},
             {"button", change.button}});
  if (e.relay) queue_pointer_payload(*e.relay, at, mask, change);
  e.last_pointer = EndpointPointer{at.x, at.y, mask};
  e.last_pointer_at = now_mono();
}

// Movement goes out at most once a GUI frame's worth of time (33 ms) and only when the
// pointer reached another endpoint pixel, so a resting pointer sends nothing. A move held
// back goes out with a frame at the end of the spacing, even if the pointer stopped.
constexpr auto kMoveSpacing = std::chrono::milliseconds(33);

void send_move(QelEndpoint& e, FramePoint at, std::uint16_t mask) {
  // Compares endpoint pixels, not screen points: on a picture shown at half size or less, one
  // point of movement already skips pixels, while on an enlarged one several points can fall on
  // the same pixel.
  if (e.last_pointer && e.last_pointer->x == at.x && e.last_pointer->y == at.y) return;
  if (const auto since = now_mono() - e.last_pointer_at; e.last_pointer && since < kMoveSpacing) {
    // With the last send 20 ms ago, this asks for a frame in 13 ms. Rounding up keeps that frame
    // from arriving just before the spacing ends. last_pointer is left unchanged, so the later
    // frame still sees a difference and sends the position the pointer has by then.
    ui::request_frame_after(std::chrono::ceil<std::chrono::milliseconds>(kMoveSpacing - since));
    return;
  }
  if (e.relay) queue_relay_payload(*e.relay, pointer_move_payload(at, mask));
  e.last_pointer = EndpointPointer{at.x, at.y, mask};
  e.last_pointer_at = now_mono();
}

// How one local key is sent: its code name, an optional key value, and whether it goes out without
// a shortcut modifier.
struct ForwardedKey {
  const char* code;
  const char* value;  // nullptr: no key value
  bool always;        // false: only while a shortcut modifier is held
};

// Keys marked false usually also arrive as text events, which handle_keys forwards when no
// shortcut modifier is held; sending both would type the character twice. Keys without an entry
// give nullopt and are not forwarded.
std::optional<ForwardedKey> forwarded_key(input::Key k) {
  using K = input::Key;
  switch (k) {
    case K::ArrowDown: return ForwardedKey{"ArrowDown", "ArrowDown", true};
    case K::ArrowLeft: return ForwardedKey{"ArrowLeft", "ArrowLeft", true};
    case K::ArrowRight: return ForwardedKey{"ArrowRight", "ArrowRight", true};
    case K::ArrowUp: return ForwardedKey{"ArrowUp", "ArrowUp", true};
    case K::Escape: return ForwardedKey{"Escape", "Escape", true};
    case K::Tab: return ForwardedKey{"Tab", "Tab", true};
    case K::Backspace: return ForwardedKey{"Backspace", "Backspace", true};
    case K::Enter: return ForwardedKey{"Enter", "Enter", true};
    case K::Insert: return ForwardedKey{"Insert", nullptr, true};
    case K::Delete: return ForwardedKey{"Delete", "Delete", true};
    case K::Home: return ForwardedKey{"Home", nullptr, true};
    case K::End: return ForwardedKey{"End", nullptr, true};
    case K::PageUp: return ForwardedKey{"PageUp", nullptr, true};
    case K::PageDown: return ForwardedKey{"PageDown", nullptr, true};
    case K::Space: return ForwardedKey{"Space", " ", false};
    case K::Comma: return ForwardedKey{"Comma", nullptr, false};
    case K::Backslash: return ForwardedKey{"Backslash", nullptr, false};
    case K::Slash: return ForwardedKey{"Slash", nullptr, false};
    case K::OpenBracket: return ForwardedKey{"BracketLeft", nullptr, false};
    case K::CloseBracket: return ForwardedKey{"BracketRight", nullptr, false};
    case K::Backtick: return ForwardedKey{"Backquote", nullptr, false};
    case K::Minus: return ForwardedKey{"Minus", nullptr, false};
    case K::Period: return ForwardedKey{"Period", nullptr, false};
    case K::Equals: return ForwardedKey{"Equal", nullptr, false};
    case K::Semicolon: return ForwardedKey{"Semicolon", nullptr, false};
    case K::Quote: return ForwardedKey{"Quote", nullptr, false};
    default: break;
  }
  // Digits and letters are looked up by their distance from Num0 and A, so the enum must keep both
  // runs consecutive and in order: three past Num0 gives "Digit3", two past A gives "KeyC".
  const int v = static_cast<int>(k);
  static const char* const kDigits[] = {"Digit0", "Digit1", "Digit2", "Digit3", "Digit4",
                                        "Digit5", "Digit6", "Digit7", "Digit8", "Digit9"};
  static const char* const kLetters[] = {"KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI",
                                         "KeyJ", "KeyK", "KeyL", "KeyM", "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR",
                                         "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ"};
  if (v >= static_cast<int>(K::Num0) && v <= static_cast<int>(K::Num9)) {
    return ForwardedKey{kDigits[v - static_cast<int>(K::Num0)], nullptr, false};
  }
  if (v >= static_cast<int>(K::A) && v <= static_cast<int>(K::Z)) {
    return ForwardedKey{kLetters[v - static_cast<int>(K::A)], nullptr, false};
  }
  return std::nullopt;
}

// The values are positional, so their order here must match the one ModifierFlags takes.
ModifierFlags flags_of(const input::Modifiers& m) { return ModifierFlags{m.alt, m.ctrl, m.shift, m.mac_cmd, m.command}; }

// Queues one key change and keeps held_keys in step with it. A repeated press is queued again but
// listed once, so a single release clears it. The list is updated even without a relay.
void send_key(QelEndpoint& e, const std::string& code, bool pressed, const char* value) {
  KeyStroke k{code, pressed, value ? std::optional<std::string>(value) : std::nullopt};
  if (e.relay) queue_key_payload(*e.relay, k);
  auto it = std::find(e.held_keys.begin(), e.held_keys.end(), code);
  if (pressed && it == e.held_keys.end()) e.held_keys.push_back(code);
  if (!pressed && it != e.held_keys.end()) e.held_keys.erase(it);
}

// Releases every forwarded key and modifier still down on the endpoint.
void release_all_keys(QelEndpoint& e) {
  // Walks a copy, because send_key erases each code from held_keys and would invalidate an
  // iterator into the original.
  for (const auto& code : std::vector<std::string>(e.held_keys)) send_key(e, code, false, nullptr);
  if (e.relay) {
    // Comparing an empty set with what was sent yields the releases for the modifiers still down.
    for (const auto& k : modifier_changes(ModifierFlags{}, e.sent_modifiers)) queue_key_payload(*e.relay, k);
  }
  e.sent_modifiers = ModifierFlags{};
}

// Nothing here logs a key: the frame's counts go to the key activity line.
void handle_keys(const input::RawInput& in, QelEndpoint& e) {
  KeyActivity& counts = e.key_activity;
  const ModifierFlags now = flags_of(in.modifiers);
  // Modifiers are queued ahead of the frame's keys, so that in Ctrl+C the endpoint gets Ctrl
  // before C.
  if (e.relay) {
    for (const auto& k : modifier_changes(now, e.sent_modifiers)) queue_key_payload(*e.relay, k);
  }
  e.sent_modifiers = now;
  // Shift is left out on purpose: Shift+A is ordinary text and must take the text path, not go out
  // as a chord.
  const bool shortcut = in.modifiers.ctrl || in.modifiers.alt || in.modifiers.command;
  for (const auto& event : in.events) {
    // A paste is typed out even with a shortcut modifier down, since the paste chord itself
    // usually holds one. A nonzero result counts as one drop for the whole event, whatever its
    // length.
    if (const auto* paste = std::get_if<input::ev::Paste>(&event)) {
      ++counts.clipboard;
      if (e.relay && send_text_as_keys(*e.relay, paste->text) != 0) ++counts.dropped;
    } else if (const auto* text = std::get_if<input::ev::Text>(&event)) {
      counts.text = true;
      // With a shortcut modifier held, the key event below carries the chord, so the text is not
      // sent as well.
      if (!shortcut && e.relay && send_text_as_keys(*e.relay, text->text) != 0) ++counts.dropped;
    } else if (const auto* commit = std::get_if<input::ev::ImeCommit>(&event)) {
      counts.text = true;
      if (!shortcut && e.relay && send_text_as_keys(*e.relay, commit->text) != 0) ++counts.dropped;
    } else if (const auto* key = std::get_if<input::ev::KeyEv>(&event)) {
      // Ctrl+Alt+Shift+D is the client's own: it shows the support snapshot.
      if (key->key == input::Key::D && ((key->modifiers.ctrl && key->modifiers.alt && key->modifiers.shift) ||
                                        (in.modifiers.ctrl && in.modifiers.alt && in.modifiers.shift))) {
        continue;
      }
      auto fk = forwarded_key(key->key);
      if (!fk) {
        // Character keys are not counted as dropped here, because their text comes as an event of
        // its own. Only the press counts, so one stroke is not counted twice.
        if (key->pressed && !input::is_character_key(key->key)) ++counts.dropped;
        continue;
      }
      const std::string code = fk->code;
      const bool held = std::find(e.held_keys.begin(), e.held_keys.end(), code) != e.held_keys.end();
      // A release always follows its forwarded press, whatever the modifiers did meanwhile.
      if (!key->pressed && held) {
        send_key(e, code, false, fk->value);
      } else if (key->pressed && (fk->always || shortcut)) {
        // The always flag decides the counter even when a modifier is held: Ctrl+Home counts as
        // named, Ctrl+C as a chord.
        ++(fk->always ? counts.named : counts.chords);
        send_key(e, code, true, fk->value);
      }
    }
  }
}

}  // namespace

void endpoint_view(FrameContext& frame, QelEndpoint& e) {
  std::string status;
  std::optional<std::string> error;
  std::shared_ptr<const RelayFrame> shown;
  std::uint64_t serial = 0;
  if (e.relay) {
    // The lock covers only these copies, so the relay task is not held up by drawing. The shared
    // pointer keeps the pixels alive after the lock is released, even if the relay moves on to a
    // newer frame.
    std::lock_guard<std::mutex> lock(e.relay->mutex);
    status = e.relay->status;
    error = e.relay->error;
    shown = e.relay->frame;
    serial = e.relay->frame_serial;
  }

  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImVec2 avail = ImGui::GetContentRegionAvail();
  // Dear ImGui asserts on an invisible button of zero size, which a collapsed panel would
  // otherwise ask for.
  avail.x = std::max(avail.x, 1.0f);
  avail.y = std::max(avail.y, 1.0f);
  // The relay task keeps frames no larger than this, in the display's pixels.
  const ImVec2 pixel_scale = ImGui::GetIO().DisplayFramebufferScale;
  // Rounded up to whole pixels: 800.5 points at a scale of 1.5 are 1200.75, recorded as 1201. A
  // scale below 1 counts as 1. The relay is told only when the result changes.
  const support::PixelSize view_pixels{static_cast<std::uint32_t>(std::ceil(avail.x * std::max(pixel_scale.x, 1.0f))),
                                       static_cast<std::uint32_t>(std::ceil(avail.y * std::max(pixel_scale.y, 1.0f)))};
  if (e.relay && view_pixels != e.view_pixels) {
    record_view_size(*e.relay, view_pixels);
    e.view_pixels = view_pixels;
  }
  // One item covers the whole view, black borders included, and accepts all three buttons, so a
  // drag with any of them keeps it active after the pointer leaves. The hover, active, click and
  // focus queries below all refer to this item.
  ImGui::InvisibleButton("##endpoint-view", avail,
                         ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                             ImGuiButtonFlags_MouseButtonMiddle);
  const bool hovered = ImGui::IsItemHovered();
  const bool active = ImGui::IsItemActive();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(origin, ImVec2(origin.x + avail.x, origin.y + avail.y), ui::kBlack);
  const ImVec2 centre(origin.x + avail.x * 0.5f, origin.y + avail.y * 0.5f);

  std::optional<std::string> local_error;
  if (!shown) {
    const char* waiting = "Waiting for endpoint video";
    ImFont* heading = ui::font(20.0f, ui::Weight::Bold);
    const ImVec2 ts = heading->CalcTextSizeA(heading->FontSize, FLT_MAX, 0.0f, waiting);
    draw->AddText(heading, heading->FontSize, ImVec2(centre.x - ts.x * 0.5f, centre.y - ts.y * 0.5f), IM_COL32_WHITE, waiting);
  } else if (!e.frame_texture || serial != e.shown_frame_id) {
    const std::uint64_t limit = frame.textures.max_texture_side();
    // The limit applies to the pixels kept, while the message gives the endpoint's own size.
    // shown_frame_id is not advanced, so the check and its message recur on each draw until a
    // frame that fits arrives; an earlier picture stays visible behind them.
    if (shown->pixel_width > limit || shown->pixel_height > limit) {
      local_error = "Frame too large for this display: " + std::to_string(shown->width) + "x" + std::to_string(shown->height);
    } else if (upload(frame, e.frame_texture, *shown)) {
      e.shown_frame_id = serial;
      e.frame_width = static_cast<std::uint32_t>(std::min<std::uint64_t>(shown->width, UINT32_MAX));
      e.frame_height = static_cast<std::uint32_t>(std::min<std::uint64_t>(shown->height, UINT32_MAX));
    }
  }

  // Laid out, and pointed into, at the endpoint's own size: the texture may hold fewer
  // pixels than that, never other proportions.
  std::optional<ImageRect> image;
  if (shown && e.frame_texture && e.frame_width > 0 && e.frame_height > 0) {
    const float tw = static_cast<float>(e.frame_width);
    const float th = static_cast<float>(e.frame_height);
    // At a scale of 0.5, a 1920x1080 endpoint in a 960x720 view becomes 960x540, with its top edge
    // 90 points below the view's.
    const float scale = fit_scale(avail.x, avail.y, tw, th);
    const ImVec2 size(tw * scale, th * scale);
    const ImVec2 a(centre.x - size.x * 0.5f, centre.y - size.y * 0.5f);
    draw->AddImage(imgui_texture_id(*e.frame_texture), a, ImVec2(a.x + size.x, a.y + size.y), ImVec2(0, 0), ImVec2(1, 1),
                   IM_COL32_WHITE);
    image = ImageRect{a.x, a.y, size.x, size.y};
  }

  // Overlay: ids and the relay's state.
  const float box_w = std::max(std::min(avail.x, 760.0f) - 24.0f, 120.0f);
  // The box is 736 points wide once the view has 760 or more, and at least 120 in a narrow one,
  // which leaves the text a positive width of 96.
  draw->AddRectFilled(ImVec2(origin.x + 12, origin.y + 12), ImVec2(origin.x + 12 + box_w, origin.y + 12 + 56),
                      ui::rgba(15, 59, 42, 220), 6.0f);
  // Long ids or errors end in "..." inside the box (12 points from its right edge, as from
  // its left), and the box clips whatever a glyph's overhang would still push past it.
  const float text_w = box_w - 24.0f;
  draw->PushClipRect(ImVec2(origin.x + 12, origin.y + 12), ImVec2(origin.x + 12 + box_w, origin.y + 12 + 56), true);
  const std::string header =
      "Quillmarsh Qel  endpoint=" + e.endpoint_id + "  session=" + e.session_id + "  join=" + e.join_id;
  ImFont* body = ui::font(ui::kBodySize);
  ui::draw_text(draw, body, ImVec2(origin.x + 24, origin.y + 22), IM_COL32_WHITE,
                ui::elide_to_width(body, body->FontSize, header, text_w));
  // The most specific message wins: a frame that could not be shown here, then the relay's error,
  // then its status. "Connecting" covers an empty status and a missing relay.
  const std::string line = local_error ? *local_error : error ? *error : !status.empty() ? status : std::string("Connecting");
  ImFont* small = ui::font(11.0f);
  ui::draw_text(draw, small, ImVec2(origin.x + 24, origin.y + 44), ui::rgba(238, 245, 241),
                ui::elide_to_width(small, small->FontSize, line, text_w));
  draw->PopClipRect();

  // Pointer buttons. A press counts only over the image; every release is sent, clamped
  // onto the image's edge when the pointer has left it, so no button stays down remotely.
  const std::uint16_t mask = held_buttons();
  if (mask != e.last_buttons && image && shown) {
    const ImVec2 mouse = ImGui::GetMousePos();
    const std::uint32_t fw = e.frame_width;
    const std::uint32_t fh = e.frame_height;
    // Both sets are taken before last_buttons changes, and releases go first. Going from left (1)
    // to right (4) in one frame gives released 1 and pressed 4: left up is sent with mask 0, then
    // right down with mask 4.
    const std::uint16_t pressed = mask & ~e.last_buttons;
    const std::uint16_t released = e.last_buttons & ~mask;
    if (released != 0) {
      const std::uint16_t after = e.last_buttons & ~released;
      auto change = button_change(after, e.last_buttons);
      const FramePoint at = clamp_to_frame(mouse.x, mouse.y, *image, fw, fh);
      send_pointer(e, *image, mouse, at, after, *change);
      e.last_buttons = after;
    }
    if (pressed != 0 && (hovered || active)) {
      // A press on the black border maps to no pixel and leaves last_buttons as it was. The masks
      // keep differing, so if the button is still held when the pointer reaches the picture, the
      // press is sent there.
      if (auto at = map_to_frame(mouse.x, mouse.y, *image, fw, fh)) {
        auto change = button_change(mask, e.last_buttons);
        send_pointer(e, *image, mouse, *at, mask, *change);
        e.last_buttons = mask;
      }
    }
  }
  // Without a picture nothing can be mapped or sent. Buttons let go are dropped from the record
  // and new ones are not added: a record of 5 with 6 now held leaves 4.
  if (!image) e.last_buttons = mask & e.last_buttons;
  // Moves go out only once the endpoint has been told the current buttons, so a move never carries
  // a press that was not sent.
  if (mask == e.last_buttons && image && shown && (hovered || active)) {
    const ImVec2 mouse = ImGui::GetMousePos();
    if (auto at = map_to_frame(mouse.x, mouse.y, *image, e.frame_width, e.frame_height)) send_move(e, *at, mask);
  }

  // Keys while the view has keyboard focus; losing focus releases whatever is down.
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) ImGui::SetKeyboardFocusHere(-1);
  // An active view counts as focused, so keys also go through while a mouse button is held on it.
  // The application window itself must have focus in either case.
  const bool focused = (ImGui::IsItemFocused() || active) && frame.input.focused;
  if (focused) {
    handle_keys(frame.input, e);
  } else if (!e.held_keys.empty() || e.sent_modifiers != ModifierFlags{}) {
    release_all_keys(e);
  }
  // Runs with or without focus, so counts gathered earlier still get reported. The remaining time
  // is in seconds: 0.25 asks for a repaint in 251 ms, the extra millisecond making up for the
  // truncating cast.
  if (auto left = key_activity_frame(e.key_activity, frame.input.time, "qel-support: key activity",
                                     {{"endpoint_id", e.endpoint_id}, {"session_id", e.session_id}, {"join_id", e.join_id}})) {
    frame.request_repaint_after(std::chrono::milliseconds(static_cast<long>(*left * 1000.0) + 1));
  }
}

}  // namespace qm::native
