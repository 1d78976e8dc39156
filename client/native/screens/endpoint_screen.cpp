#include "client/native/screens/endpoint_screen.hpp"

#include <GL/gl.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "client/core/base/log.hpp"
#include "client/native/support/endpoint_input.hpp"
#include "client/native/support/endpoint_relay.hpp"
#include "client/native/ui/fonts.hpp"
#include "client/native/ui/gl_textures.hpp"
#include "client/native/ui/theme.hpp"

namespace qm::native {
namespace {

constexpr const char* kTarget = "quillmarsh";

GLint max_texture_size() {
  static GLint size = 0;  // asked once; the GL context lives as long as the window
  if (size == 0) {
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
    if (size <= 0) size = 4096;
  }
  return size;
}

// Uploads the frame's pixels straight from the shared frame: a texture of the same size is
// overwritten in place, any other size gets a new one.
bool upload(FrameContext& frame, std::optional<GpuTexture>& texture, const RelayFrame& f) {
  const auto w = static_cast<GLsizei>(f.width);
  const auto h = static_cast<GLsizei>(f.height);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (texture && texture->width() == f.width && texture->height() == f.height) {
    glBindTexture(GL_TEXTURE_2D, texture->name());
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, f.rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return true;
  }
  GLuint name = 0;
  glGenTextures(1, &name);
  if (name == 0) return false;
  glBindTexture(GL_TEXTURE_2D, name);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, f.rgba.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  texture.emplace(name, static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height), frame.textures.queue());
  return true;
}

std::uint16_t held_buttons() {
  std::uint16_t mask = 0;
  if (ImGui::IsMouseDown(ImGuiMouseButton_Left)) mask |= 1;
  if (ImGui::IsMouseDown(ImGuiMouseButton_Middle)) mask |= 2;
  if (ImGui::IsMouseDown(ImGuiMouseButton_Right)) mask |= 4;
  return mask;
}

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
  if (e.relay) queue_relay_payload(*e.relay, pointer_payload_json(at, mask, change));
}

}  // namespace

void endpoint_view(FrameContext& frame, QelEndpoint& e) {
  std::string status;
  std::optional<std::string> error;
  std::shared_ptr<const RelayFrame> shown;
  std::uint64_t serial = 0;
  if (e.relay) {
    std::lock_guard<std::mutex> lock(e.relay->mutex);
    status = e.relay->status;
    error = e.relay->error;
    shown = e.relay->frame;
    serial = e.relay->frame_serial;
  }

  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImVec2 avail = ImGui::GetContentRegionAvail();
  avail.x = std::max(avail.x, 1.0f);
  avail.y = std::max(avail.y, 1.0f);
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
    const auto limit = static_cast<std::uint64_t>(max_texture_size());
    if (shown->width > limit || shown->height > limit) {
      local_error = "Frame too large for this display: " + std::to_string(shown->width) + "x" + std::to_string(shown->height);
    } else if (upload(frame, e.frame_texture, *shown)) {
      e.shown_frame_id = serial;
    }
  }

  std::optional<ImageRect> image;
  if (shown && e.frame_texture && e.frame_texture->width() > 0 && e.frame_texture->height() > 0) {
    const float tw = static_cast<float>(e.frame_texture->width());
    const float th = static_cast<float>(e.frame_texture->height());
    const float scale = fit_scale(avail.x, avail.y, tw, th);
    const ImVec2 size(tw * scale, th * scale);
    const ImVec2 a(centre.x - size.x * 0.5f, centre.y - size.y * 0.5f);
    draw->AddImage(imgui_texture_id(*e.frame_texture), a, ImVec2(a.x + size.x, a.y + size.y), ImVec2(0, 0), ImVec2(1, 1),
                   IM_COL32_WHITE);
    image = ImageRect{a.x, a.y, size.x, size.y};
  }

  // Overlay: ids and the relay's state.
  const float box_w = std::max(std::min(avail.x, 760.0f) - 24.0f, 120.0f);
  draw->AddRectFilled(ImVec2(origin.x + 12, origin.y + 12), ImVec2(origin.x + 12 + box_w, origin.y + 12 + 56),
                      ui::rgba(15, 59, 42, 220), 6.0f);
  const std::string header =
      "Quillmarsh Qel  endpoint=" + e.endpoint_id + "  session=" + e.session_id + "  join=" + e.join_id;
  ImFont* body = ui::font(ui::kBodySize);
  draw->AddText(body, body->FontSize, ImVec2(origin.x + 24, origin.y + 22), IM_COL32_WHITE, header.c_str());
  const std::string line = local_error ? *local_error : error ? *error : !status.empty() ? status : std::string("Connecting");
  ImFont* small = ui::font(11.0f);
  draw->AddText(small, small->FontSize, ImVec2(origin.x + 24, origin.y + 44), ui::rgba(238, 245, 241), line.c_str());

  // Pointer buttons. A press counts only over the image; every release is sent, clamped
  // onto the image's edge when the pointer has left it, so no button stays down remotely.
  const std::uint16_t mask = held_buttons();
  if (mask != e.last_buttons && image && shown) {
    const ImVec2 mouse = ImGui::GetMousePos();
    const auto fw = static_cast<std::uint32_t>(std::min<std::uint64_t>(e.frame_texture->width(), UINT32_MAX));
    const auto fh = static_cast<std::uint32_t>(std::min<std::uint64_t>(e.frame_texture->height(), UINT32_MAX));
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
      if (auto at = map_to_frame(mouse.x, mouse.y, *image, fw, fh)) {
        auto change = button_change(mask, e.last_buttons);
        send_pointer(e, *image, mouse, *at, mask, *change);
        e.last_buttons = mask;
      }
    }
  }
  if (!image) e.last_buttons = mask & e.last_buttons;

  // Frames arrive from the relay task: keep drawing them without waiting for input.
  frame.request_repaint_after(std::chrono::milliseconds(33));
}

}  // namespace qm::native
