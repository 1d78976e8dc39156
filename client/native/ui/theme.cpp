/*
 * Writes fixed spacing, rounding and border sizes, then the palette's colours, into the style of
 * the current ImGui context, which must exist by then. Every value is assigned outright and none
 * is derived from the old style, so calling it each frame gives the same result. Colour slots not
 * named here keep what they held.
 */
#include "client/native/ui/theme.hpp"

namespace qm::native::ui {

namespace {
// ImGui's style holds colours as floats from 0 to 1, the palette as packed bytes: an alpha of 90
// becomes 90/255, about 0.35.
ImVec4 v(ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); }
}  // namespace

void apply_theme() {
  ImGuiStyle& s = ImGui::GetStyle();
  s.WindowPadding = ImVec2(8, 8);
  s.WindowRounding = 6.0f;
  s.WindowBorderSize = 1.0f;
  s.ChildRounding = 0.0f;
  s.PopupRounding = 4.0f;
  s.PopupBorderSize = 1.0f;
  s.FramePadding = ImVec2(4, 3);
  s.FrameRounding = 2.0f;
  s.FrameBorderSize = 1.0f;
  s.ItemSpacing = ImVec2(8, 3);
  s.ItemInnerSpacing = ImVec2(4, 4);
  s.CellPadding = ImVec2(6, 3);
  s.ScrollbarSize = 10.0f;
  s.GrabRounding = 2.0f;
  s.WindowTitleAlign = ImVec2(0.5f, 0.5f);

  ImVec4* c = s.Colors;
  c[ImGuiCol_Text] = v(kInk);
  // The ink of kInk at alpha 140 (about 0.55), so disabled text takes on some of whatever lies
  // behind it.
  c[ImGuiCol_TextDisabled] = v(rgba(0x13, 0x21, 0x1c, 140));
  c[ImGuiCol_WindowBg] = v(kPaper);
  c[ImGuiCol_ChildBg] = v(rgba(0, 0, 0, 0));
  c[ImGuiCol_PopupBg] = v(kPaper);
  c[ImGuiCol_Border] = v(kLine);
  c[ImGuiCol_BorderShadow] = v(rgba(0, 0, 0, 0));
  c[ImGuiCol_FrameBg] = v(kPaper);  // text fields sit on the extreme background
  // Same as at rest: text_field shows hover and focus by its outline instead.
  c[ImGuiCol_FrameBgHovered] = v(kPaper);
  c[ImGuiCol_FrameBgActive] = v(kPaper);
  c[ImGuiCol_TitleBg] = v(kTint);
  c[ImGuiCol_TitleBgActive] = v(kTint);
  c[ImGuiCol_TitleBgCollapsed] = v(kTint);
  c[ImGuiCol_MenuBarBg] = v(kTint);
  c[ImGuiCol_ScrollbarBg] = v(kTint);
  c[ImGuiCol_ScrollbarGrab] = v(kLine);
  c[ImGuiCol_ScrollbarGrabHovered] = v(kAccent);
  c[ImGuiCol_ScrollbarGrabActive] = v(kDeep);
  c[ImGuiCol_CheckMark] = v(kInk);
  c[ImGuiCol_SliderGrab] = v(kAccent);
  c[ImGuiCol_SliderGrabActive] = v(kDeep);
  c[ImGuiCol_Button] = v(kTint);
  c[ImGuiCol_ButtonHovered] = v(kTint);
  c[ImGuiCol_ButtonActive] = v(kTint);
  // kDeep at a quarter strength (64/255), so a selected row's text stays readable through it.
  c[ImGuiCol_Header] = v(rgba(0x0f, 0x3b, 0x2a, 64));
  c[ImGuiCol_HeaderHovered] = v(kTint);
  c[ImGuiCol_HeaderActive] = v(rgba(0x0f, 0x3b, 0x2a, 64));
  c[ImGuiCol_Separator] = v(kLine);
  c[ImGuiCol_SeparatorHovered] = v(kAccent);
  c[ImGuiCol_SeparatorActive] = v(kDeep);
  c[ImGuiCol_ResizeGrip] = v(kLine);
  c[ImGuiCol_ResizeGripHovered] = v(kAccent);
  c[ImGuiCol_ResizeGripActive] = v(kDeep);
  c[ImGuiCol_TableHeaderBg] = v(kTint);
  c[ImGuiCol_TableBorderStrong] = v(kLine);
  c[ImGuiCol_TableBorderLight] = v(kLine);
  c[ImGuiCol_TableRowBg] = v(rgba(0, 0, 0, 0));
  c[ImGuiCol_TableRowBgAlt] = v(kTint);  // the faint background of striped rows
  c[ImGuiCol_TextSelectedBg] = v(rgba(0x0f, 0x3b, 0x2a, 64));
  c[ImGuiCol_NavHighlight] = v(kAccent);
  c[ImGuiCol_ModalWindowDimBg] = v(rgba(0, 0, 0, 90));
}

}  // namespace qm::native::ui
