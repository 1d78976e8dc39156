/*
 * Shows the remote desktop in a borderless window over the central panel and gathers what the
 * mouse and keyboard do there for the session. session_view_panel opens the window and calls
 * session_view_frame, which refreshes the texture, may ask the server for another desktop size,
 * draws, and passes the collected interaction to view_input. Its paste and focus flags come back
 * to the panel, which decides whether to raise the file-paste request. fit_scale_controls edits
 * the same SessionViewState that the view reads to place its image, so a change shows the next
 * time the view is drawn.
 */
#include "client/core/link/session_links.hpp"
#include "client/core/rfb/rfb_handle.hpp"
#include "client/native/screens/session_screen.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <string>

#include "client/native/session/desktop_size.hpp"
#include "client/native/ui/textures.hpp"
#include "client/native/ui/theme.hpp"
#include "client/native/ui/desktop_texture.hpp"
#include "client/native/ui/widgets.hpp"
#include "client/native/platform/monitor_layout.hpp"

namespace qm::native {

namespace {

using input::Rect;
using input::Vec2;

ImVec2 im(Vec2 v) { return {v.x, v.y}; }
// Reads the item submitted last, so it has to be called before another ImGui item is added.
Rect item_rect() {
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  return {{a.x, a.y}, {b.x, b.y}};
}

// An InvisibleButton answers to the left button alone by default; with all three, a right or
// middle drag also keeps the item active.
constexpr ImGuiButtonFlags kViewSense =
    ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight | ImGuiButtonFlags_MouseButtonMiddle;

// A click on the panel must not raise it over other windows, and the wheel must not scroll it.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoFocusOnAppearing;

// Whether the session takes files from the local clipboard (paste-in and upload).
bool takes_clipboard_files(const SessionLinks& links) {
  // One lock covers the presence check and both ability reads, so the value cannot be replaced
  // between them.
  std::lock_guard<std::mutex> lock(links.upload.mutex);
  return links.upload.value && links.upload.value->abilities.clipboard_paste_in &&
         links.upload.value->abilities.file_upload;
}

}  // namespace

SessionViewOutcome session_view_frame(FrameContext& frame, ConnectedSession& session, TextureUploader& uploader,
                                      bool file_paste_possible, const std::vector<input::Key>& shortcut_keys) {
  SessionViewState& view = session.view;
  const rfb::RfbSessionHandle& rfb = *session.rfb;
  ImGuiIO& io = ImGui::GetIO();

  // 1. Texture.
  const FramebufferSize fb =
      update_view_texture(rfb.framebuffer, view.texture, uploader, *rfb.stats);

  // 2.-3. The available area and, for all screens, the monitor layout.
  const ImVec2 raw = ImGui::GetContentRegionAvail();
  const Vec2 available = available_area({raw.x, raw.y});
  const bool all_screens = session.screen_mode == ScreenMode::AllScreens;
  LayoutSnapshot layout_snapshot;
  // Points into layout_snapshot, which therefore lives outside the if: the pointer is still used
  // by the drawing and by view_input at the end. It stays null for other screen modes and when the
  // snapshot holds no layout.
  const MonitorLayout* layout = nullptr;
  if (all_screens) {
    layout_snapshot = monitor_layout_snapshot();
    if (layout_snapshot.layout) layout = &*layout_snapshot.layout;
  }

  // 4. Desktop size, once the window shows the session's mode: the panel's sizes on the
  // way there are not the one the desktop is shown at (the frame looks again until then).
  // While the monitor probe still runs, an all-screens session waits for it rather than
  // asking for the panel's size first, and looks again a frame later (the probe's thread
  // does not wake the window).
  const bool probing = all_screens && layout_snapshot.pending();
  if (probing) frame.request_repaint_after(ui::kFramePeriod);
  if (frame.window_in_mode && !probing) {
    DesktopSizeInputs in;
    in.available = available;
    in.pixels_per_point = io.DisplayFramebufferScale.x;
    in.fb_width = fb.width;
    in.fb_height = fb.height;
    in.screen_mode = session.screen_mode;
    in.layout = layout;
    in.server_takes_sizes = rfb.takes_desktop_size();
    // Runs ahead of the early returns below, so a size can be requested even while the framebuffer
    // is still empty and nothing can be drawn.
    if (auto req = desktop_size_step(view.last_size_request, in)) {
      rfb.send_desktop_size(req->width, req->height, std::move(req->screens));
    }
  }

  // 5. Draw.
  if (fb.width == 0 || fb.height == 0 || std::isinf(available.x) || std::isinf(available.y)) return {};
  ViewInteraction ia;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (!all_screens) {
    if (!view.texture) return {};
    const auto place = place_image(view.display_mode, available, fb, view.zoom, view.pan);
    if (!place) return {};
    const ImVec2 corner = ImGui::GetCursorScreenPos();
    // ImGui asserts on a zero-sized InvisibleButton, hence the minimum of 1 on each side.
    ImGui::InvisibleButton("##session_view", ImVec2(std::max(place->size.x, 1.0f), std::max(place->size.y, 1.0f)),
                           kViewSense);
    ia.rect = item_rect();
    // The image goes straight to the draw list, so its offset is added by hand. With the corner at
    // (10, 20), an offset of (5, 0) and a size of 800x600, it spans (15, 20) to (815, 620).
    const Vec2 min{corner.x + place->offset.x, corner.y + place->offset.y};
    ia.image = {min, {min.x + place->size.x, min.y + place->size.y}};
    dl->AddImage(imgui_texture_id(*view.texture), im(ia.image.min), im(ia.image.max));
  } else {
    ImGui::InvisibleButton("##session_view", im(available), kViewSense);
    ia.rect = item_rect();
    ia.image = ia.rect;
    if (!view.texture) return {};
    // Slices are cut at the view's edges; the last argument also keeps the clip already in force.
    // The pop below must stay paired with this.
    dl->PushClipRect(im(ia.rect.min), im(ia.rect.max), true);
    for (const ScreenSlice& s : screen_slices(ia.rect, available, layout, fb)) {
      dl->AddImage(imgui_texture_id(*view.texture), im(s.dest.min), im(s.dest.max), im(s.uv.min), im(s.uv.max));
    }
    dl->PopClipRect();
  }

  // 6. Input.
  const bool active = ImGui::IsItemActive();
  ia.hovered = ImGui::IsItemHovered();
  ia.clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
  ia.dragged = active;
  if (ia.hovered) ia.hover_pos = Vec2{io.MousePos.x, io.MousePos.y};
  // The release that ends a drag outside the view still reaches the workspace.
  if (active || ImGui::IsItemDeactivated()) ia.interact_pos = Vec2{io.MousePos.x, io.MousePos.y};
  // RFB's pointer mask has left, middle and right as bits 0, 1 and 2, while ImGui numbers them
  // left, right, middle, so each is mapped by name. Left and right held together give 1 + 4 = 5.
  ia.buttons = static_cast<std::uint8_t>((io.MouseDown[ImGuiMouseButton_Left] ? 1 : 0) |
                                         (io.MouseDown[ImGuiMouseButton_Middle] ? 2 : 0) |
                                         (io.MouseDown[ImGuiMouseButton_Right] ? 4 : 0));
  ia.other_widget_typing = io.WantTextInput;
  ia.file_paste_possible = file_paste_possible;
  ia.shortcut_keys = shortcut_keys;

  ViewGeometry geometry;
  geometry.screen_mode = session.screen_mode;
  geometry.available = available;
  geometry.fb = fb;
  geometry.layout = layout;
  ViewFrameResult result = view_input(rfb, view, geometry, ia, frame.input);
  for (auto& cmd : result.commands) frame.send_viewport_command(std::move(cmd));
  if (result.repaint) frame.request_repaint();
  if (result.repaint_after) frame.request_repaint_after(*result.repaint_after);
  return {result.paste_requested, result.focused};
}

void session_view_panel(FrameContext& frame, ConnectedSession& session, ImVec2 pos, ImVec2 size,
                        const std::vector<input::Key>& shortcut_keys) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  // Without padding the content region fills the whole panel. These four style variables and one
  // colour are matched by the pops after End, so a push added here needs its pop there.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::kBlack);
  ImGui::Begin("##central", nullptr, kPanelFlags);
  // Repeated every frame, so the other windows stay drawn above the desktop.
  ImGui::BringWindowToDisplayBack(ImGui::GetCurrentWindow());

  const SessionViewOutcome out =
      session_view_frame(frame, session, frame.desktop_texture, session.links && takes_clipboard_files(*session.links),
                         shortcut_keys);
  // The abilities are asked for again because the lock was released after the first check and they
  // may have changed while the view ran. The gesture counts only when the view also has the focus.
  if (session.links && out.paste_requested && out.focused && takes_clipboard_files(*session.links)) {
    session.links->file_paste_requested->store(true);
  }

  // Drawn after the view into the same draw list, so the line lies over the last desktop image. It
  // is centred by halving the space left: text 300 wide in a panel 1000 wide starts 350 from the
  // panel's left edge.
  if (session.reconnect_attempt) {
    const std::string line = "Reconnecting\u2026 (attempt " + std::to_string(*session.reconnect_attempt) + "/3)";
    const ui::TextStyle style = ui::plain(20.0f, ui::kPaper);
    const ImVec2 ts = ui::text_size(line, style);
    ImFont* f = ui::font(style.size, style.weight);
    ImGui::GetWindowDrawList()->AddText(f, f->FontSize,
                                        ImVec2(pos.x + (size.x - ts.x) * 0.5f, pos.y + (size.y - ts.y) * 0.5f),
                                        style.color, line.c_str());
  }

  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(4);
}

bool fit_scale_controls(bool& open, SessionViewState& view) {
  bool repaint = false;
  const ImVec2 button(0.0f, 22.0f);
  // The area grows to the left from the window's right edge: the row wraps only when it
  // would no longer fit the window (not the area's own width, which follows the row).
  const float right = ImGui::GetIO().DisplaySize.x - 48.0f;
  // Call it between two controls with the width of the next one. With a window 800 wide the limit
  // is 752: a 24-wide button stays on the row at cursor 700 (724) but wraps at 740 (764).
  auto same_line_if_fits = [&](float next_width) {
    ImGui::SameLine();
    if (ImGui::GetCursorPosX() + next_width > right) ImGui::NewLine();
  };

  if (ui::filled_button("##fit_close", "Close", ui::plain(13.0f), button, ui::kTint)) {
    open = false;
    repaint = true;
  }
  for (DisplayMode mode : kDisplayModeButtons) {
    const std::string_view label = display_mode_label(mode);
    const bool current = mode == view.display_mode;
    const ui::TextStyle style = ui::plain(13.0f, current ? ui::kPaper : ui::kInk);
    same_line_if_fits(ui::text_size(label, style).x + 8.0f);
    // The label is passed separately, so the id comes from the mode's number, which keeps the
    // buttons distinct.
    const std::string id = "##mode" + std::to_string(static_cast<int>(mode));
    if (ui::filled_button(id.c_str(), label, style, button, current ? ui::kAmber : ui::kTint)) {
      // Choosing a mode drops the earlier zoom, and pressing the button of the current mode does
      // so too.
      view.display_mode = mode;
      reset_zoom(view);
      repaint = true;
    }
    ui::hover_tooltip(display_mode_description(mode));
  }
  same_line_if_fits(24.0f);
  if (ui::filled_button("##zoom_out", "-", ui::plain(16.0f), ImVec2(24.0f, 22.0f), ui::kTint)) {
    // A factor of 0.8, the inverse of the plus button's 1.25, so that one press of each cancels
    // out within step_zoom's limits.
    view.zoom = step_zoom(view.zoom, 1.0f / 1.25f);
    repaint = true;
  }
  // Rounded, not truncated: a zoom of 0.996 reads 100%, not 99%. The button's id is fixed, so it
  // keeps its identity while this text changes.
  const std::string percent = std::to_string(static_cast<unsigned>(std::lround(view.zoom * 100.0f))) + "%";
  same_line_if_fits(ui::text_size(percent, ui::plain(13.0f)).x + 8.0f);
  if (ui::filled_button("##zoom_reset", percent, ui::plain(13.0f), ImVec2(48.0f, 22.0f), ui::kTint)) {
    reset_zoom(view);
    repaint = true;
  }
  ui::hover_tooltip("Reset to the default fit scale");
  same_line_if_fits(24.0f);
  if (ui::filled_button("##zoom_in", "+", ui::plain(16.0f), ImVec2(24.0f, 22.0f), ui::kTint)) {
    view.zoom = step_zoom(view.zoom, 1.25f);
    repaint = true;
  }
  const std::string mode_line = "Mode: " + std::string(display_mode_label(view.display_mode)) + " - " +
                                std::string(display_mode_description(view.display_mode));
  // A fixed wrap width, so the line's length does not depend on the width of the area, which
  // follows its content.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420.0f);
  ui::text(mode_line, ui::plain(11.0f, ui::kPaper));
  ImGui::PopTextWrapPos();
  return repaint;
}

// Opens no window of its own: both lines land at the cursor of the window the caller has begun.
void drop_overlay(std::string_view title, std::string_view line) {
  ui::text(title, ui::strong(20.0f, ui::kPaper));
  ui::text(line, ui::plain(13.0f, ui::kPaper));
}

}  // namespace qm::native
