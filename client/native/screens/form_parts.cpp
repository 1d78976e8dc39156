/*
 * Small Dear ImGui building blocks for forms laid out in a centred column: a scroll area, a
 * heading with logo, buttons, links and messages. They draw at the current cursor position, so the
 * order of calls is the order on screen.
 */
#include "client/native/screens/form_parts.hpp"

#include <optional>

#include "client/core/base/text.hpp"
#include "client/native/ui/textures.hpp"

namespace qm::native::forms {

using namespace ui;

void begin_scroll(const char* id) {
  // Stays pushed until end_scroll, so the two calls must be paired.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  ImGui::BeginChild(id, ImGui::GetContentRegionAvail(), false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_HorizontalScrollbar);
}

void end_scroll() {
  // Needed whatever BeginChild returned; the colour pushed before the child is popped after it.
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

void logo(const Column& col, const GuiTexture* tex, float side) {
  // Without a texture the gap below is skipped too, so the title moves up.
  if (tex == nullptr) return;
  center_next(col, side);
  ImGui::Image(imgui_texture_id(*tex), ImVec2(side, side));
  add_space(8.0f);
}

void heading(const Column& col, const GuiTexture* tex, std::string_view title, std::string_view t,
             const HeadingSpaces& spaces) {
  ImGui::Dummy(ImVec2(col.width, 0.0f));
  add_space(spaces.above);
  logo(col, tex, 72.0f);
  centered_text(col, title, strong(28.0f, kDeep));
  add_space(spaces.after_title);
  centered_text(col, t, plain(spaces.text_size, kInk));
  add_space(spaces.below);
}

bool primary_button(const Column& col, const char* id, std::string_view text_label, float width, float height,
                    float text_size_pt, bool busy, bool is_strong) {
  center_next(col, width);
  // Disabling dims the button and blocks its clicks while work is under way.
  ImGui::BeginDisabled(busy);
  TextStyle style = is_strong ? strong(text_size_pt, kPaper) : plain(text_size_pt, kPaper);
  const bool clicked = filled_button(id, text_label, style, ImVec2(width, height), kDeep);
  ImGui::EndDisabled();
  return clicked && !busy;
}

void error_line(const Column& col, const std::optional<std::string>& error) {
  if (!error) return;
  add_space(12.0f);
  // Often a broker's text: its first few hundred characters, in lines inside the column.
  centered_text(col, shown_text(*error), plain(kBodySize, kAlert));
}

void label(std::string_view t) { text(t, plain(13.0f, kInk)); }

bool centered_link(const Column& col, const char* id, std::string_view t, ImU32 color) {
  TextStyle style = plain(12.0f, color);
  // Measured in the style it is drawn with; another size would put the link off centre.
  center_next(col, text_size(t, style).x);
  return link(id, t, style);
}

}  // namespace qm::native::forms
